#pragma once
// `Engine`: the sync engine of one sign-in. It owns the local store, the journal state and ledger behind the
// state lock, the per-path transfer gates, the frozen set, the sending end of the scheduler's channel and
// the activity record, and borrows the async runtime on which its scheduler runs and its blocking faces block.
//
// The platform adapter builds one with `spin_up` and keeps it as a shared value until the sign-in ends. The
// scheduler task holds only a weak reference (every play and download holds a strong one), so dropping the
// adapter's reference ends the task once the running plays are done.
//
// Locks: the state lock, the frozen lock and the gate-map locks are blocking and held for short,
// non-suspending work only; no operation here holds two at once or holds one across a suspension point or a
// remote request. A lock found poisoned throws `Panic` for its next user.
//
// Safe from any thread, runtime workers and plain threads alike.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "ombrix-core/activity.hpp"
#include "ombrix-core/config/sync.hpp"
#include "ombrix-core/engine/gates.hpp"
#include "ombrix-core/engine/play.hpp"
#include "ombrix-core/engine/scheduler.hpp"
#include "ombrix-core/engine/state.hpp"
#include "ombrix-core/engine/transfer_port.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/port.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/locked.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core::engine {

class Engine : public std::enable_shared_from_this<Engine> {
  struct Private {};

 public:
  // Assembles the engine and starts its scheduler task on `rt`: opens the ledger the store names (recreated
  // when damaged, memory-only when unusable), removes the part files an earlier run left beside known files,
  // reads the ignore rules from the folder that holds it, makes the scheduler's channel, the empty gates,
  // frozen set and activity record. Never fails. The task is running
  // when this returns: a kick sent right after is received.
  static std::shared_ptr<Engine> spin_up(runtime::Runtime& rt, remote::Remote remote,
                                         std::unique_ptr<port::LocalStore> store,
                                         std::shared_ptr<TransferPort> transfers,
                                         std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

  Engine(Private, std::unique_ptr<port::LocalStore> store, remote::Remote remote,
         config::Ignore ignore, State state, scheduler::Handle handle, runtime::Runtime& rt,
         std::shared_ptr<TransferPort> transfers, std::shared_ptr<runtime::Clock> clock);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  port::LocalStore& store() const { return *store_; }
  const remote::Remote& remote() const { return remote_; }
  const config::Ignore& ignore() const { return ignore_; }
  gates::Transfers& transfers() { return transfers_; }
  const scheduler::Handle& scheduler() const { return scheduler_; }
  runtime::Runtime& runtime() const { return runtime_; }
  const std::shared_ptr<activity::Activity>& activity() const { return activity_; }
  const std::shared_ptr<runtime::Clock>& clock() const { return clock_; }

  // Journals a local change under the state lock, then kicks the scheduler (a kick after the scheduler ended
  // is dropped; the operation stays journaled).
  void record(model::Operation op);
  // A batch (one read of the platform's change records), its write marks stored in one transaction: once
  // this returns, every mark of the batch survives a crash. One kick for the whole batch.
  void record(std::span<const model::Operation> ops);
  // Runs `f` on the state, or on its ledger, under the state lock. `f` must not suspend or take another
  // engine lock.
  template <class F>
  auto with_state(F&& f) {
    return state_.with(std::forward<F>(f));
  }
  template <class F>
  auto with_ledger(F&& f) {
    return state_.with([&](State& s) { return std::forward<F>(f)(s.ledger()); });
  }

  // The subtree freeze: plays at or below the guard's paths are deferred until the guard is gone.
  gates::Frozen freeze(std::span<const RelPath> paths);
  bool is_frozen(const RelPath& path) const { return frozen_.contains(path); }
  Task<void> wait_uploads(RelPath dir, bool deep) { return transfers_.wait_uploads(std::move(dir), deep); }

  // The scheduler's view of the state (each under the state lock).
  void kick() const { scheduler_.kick(); }
  void rush();
  state::StepResult step(std::size_t budget, bool rush);
  // True only when the outcome is `Failed` and the plan was still pending.
  bool settle(const state::Ticket& ticket, play::Outcome outcome);
  std::size_t pending();
  // "{n} pending plans, none retired: [{first five plans}, ... {m} more]".
  std::string stall_report();

  // What the pending work will do on the server, per path (a snapshot).
  std::map<RelPath, model::Fate> fates();
  // Where the server content that a pending move brings to `path` is now; none without such a move.
  std::optional<RelPath> upstream_of(const RelPath& path);

  // Playback of one plan (see play.cpp). Never fails otherwise than through `Outcome::Failed`.
  Task<play::Outcome> replay(model::Plan plan);
  Task<play::Outcome> replay_move(RelPath path, RelPath dest, model::Observation expected);
  Task<play::Outcome> replay_remove(RelPath path, bool dir);
  // True exactly when the server answers that nothing is at the path.
  Task<bool> gone(RelPath path, bool dir);
  play::Outcome move_lost(const RelPath& dest, std::optional<model::Observation> source_observed) const;

  // The transfers (through the port).
  Task<play::Outcome> replay_save(RelPath path, std::optional<RelPath> base,
                                  std::optional<model::Observation> expected);
  Task<void> stream(StreamRequest request);
  Task<void> sweep_pins();

 private:
  // Declared in reverse so that they are destroyed in this order: the store, the remote, the ignore rules,
  // the state (closing the ledger), the gates, the frozen set, the scheduler handle (closing the channel),
  // the runtime reference, the activity record.
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<TransferPort> transfer_port_;
  std::shared_ptr<activity::Activity> activity_;
  runtime::Runtime& runtime_;
  scheduler::Handle scheduler_;
  gates::FrozenSet frozen_;
  gates::Transfers transfers_;
  runtime::Locked<State> state_;
  config::Ignore ignore_;
  remote::Remote remote_;
  std::unique_ptr<port::LocalStore> store_;
};

}  // namespace ombrix_core::engine
