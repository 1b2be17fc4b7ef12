#pragma once
// `Engine`: the sync engine of one sign-in. It owns the local store, the journal state and ledger behind the
// state lock, the per-path transfer gates, the frozen set, the sending end of the scheduler's channel and
// the activity record, and borrows the async runtime on which its scheduler runs and its blocking faces block.
//
// The platform adapter builds one with `spin_up` and keeps it as a shared value until the sign-in ends; then
// `release_engine` lets it go and waits for its end. The scheduler task holds only a weak reference (every
// play and download holds a strong one), so dropping the adapter's reference ends the task once the running
// plays are done.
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
#include "ombrix-core/engine/feed.hpp"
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
  // --- For the platform side: the adapter, its reconciler and the shell --------------------------------------
  // Beside these, the platform reaches the engine through its faces, each made on the spot over `Engine&`:
  // `Fs` and `System` (fs.hpp, system.hpp), `View` (view.hpp) and `cache::Cache` (cache.hpp). Defined in
  // engine.cpp.

  // Assembles the engine and starts its scheduler task on `rt`: opens the ledger the store names (recreated
  // when damaged, memory-only when unusable), removes the part files an earlier run left beside known files,
  // reads the ignore rules from the folder that holds it, makes the scheduler's channel, the empty gates,
  // frozen set and activity record. Never fails. The task is running when this returns: a kick sent right
  // after is received. It plans but plays nothing until `System::release` (system.hpp). The engine ends with
  // `release_engine` (below).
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
  runtime::Runtime& runtime() const { return runtime_; }
  const std::shared_ptr<activity::Activity>& activity() const { return activity_; }
  // The scheduler's handle: its upload status (for the tray), `flush` (for the shell's disconnect), `sweep`.
  const scheduler::Handle& scheduler() const { return scheduler_; }

  // Journals a local change under the state lock, then kicks the scheduler (a kick after the scheduler ended
  // is dropped; the operation stays journaled). Once this returns, the change survives a crash (see
  // `State::record`).
  void record(model::Operation op);
  // A batch (one read of the platform's change records), stored in one transaction: once this returns, every
  // change of the batch survives a crash. One kick for the whole batch.
  void record(std::span<const model::Operation> ops);
  // Runs `f` on the state's ledger under the state lock. `f` must not suspend, take another engine lock or
  // read a local file (see `port::LocalStore::metadata`).
  template <class F>
  auto with_ledger(F&& f) {
    return state_.with([&](State& s) { return std::forward<F>(f)(s.ledger()); });
  }
  void kick() const { scheduler_.kick(); }

  // --- For the engine's own modules ---------------------------------------------------------------------------
  // The faces, the scheduler, playback and the transfers, which use the members above as well.

  const remote::Remote& remote() const { return remote_; }
  const config::Ignore& ignore() const { return ignore_; }
  gates::Transfers& transfers() { return transfers_; }
  const std::shared_ptr<runtime::Clock>& clock() const { return clock_; }
  // What the change feed reported and no listing has shown since: heard by the feed, covered by the refresh,
  // consulted by an upload.
  const std::shared_ptr<feed::Reports>& reports() const { return reports_; }

  // Runs `f` on the state under the state lock, with the rules of `with_ledger`.
  template <class F>
  auto with_state(F&& f) {
    return state_.with(std::forward<F>(f));
  }

  // The subtree freeze: plays at or below the guard's paths are deferred until the guard is gone (engine.cpp,
  // with the gates of gates.hpp).
  gates::Frozen freeze(std::span<const RelPath> paths);
  bool is_frozen(const RelPath& path) const { return frozen_.contains(path); }
  Task<void> wait_uploads(RelPath dir, bool deep) { return transfers_.wait_uploads(std::move(dir), deep); }

  // The scheduler's view of the state, each under the state lock (engine.cpp).
  void rush();
  state::StepResult step(std::size_t budget, bool rush);
  // True only when the outcome is `Failed` and the plan was still pending.
  bool settle(const state::Ticket& ticket, play::Outcome outcome);
  std::size_t pending();
  // "{n} pending plans, none retired: [{first five plans}, ... {m} more]".
  std::string stall_report();

  // What the pending work will do on the server, per path (a snapshot; engine.cpp).
  std::map<RelPath, model::Fate> fates();
  // Where the server content that a pending move brings to `path` is now; none without such a move.
  std::optional<RelPath> upstream_of(const RelPath& path);

  // Playback of one plan (play.cpp). Never fails otherwise than through `Outcome::Failed`.
  Task<play::Outcome> replay(model::Plan plan);
  Task<play::Outcome> replay_move(RelPath path, RelPath dest, model::Observation expected);
  Task<play::Outcome> replay_remove(RelPath path, bool dir);
  // True exactly when the server answers that nothing is at the path.
  Task<bool> gone(RelPath path, bool dir);
  play::Outcome move_lost(const RelPath& dest, std::optional<model::Observation> source_observed) const;

  // The transfers, through the port (engine.cpp).
  Task<play::Outcome> replay_save(RelPath path, std::optional<RelPath> base,
                                  std::optional<model::Observation> expected);
  Task<void> stream(StreamRequest request);
  Task<void> sweep_pins();

 private:
  // Declared in reverse so that they are destroyed in this order: the store, the remote, the ignore rules,
  // the state (closing the ledger), the gates, the frozen set, the scheduler handle (closing the channel),
  // the runtime reference, the activity record.
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<feed::Reports> reports_ = std::make_shared<feed::Reports>();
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

// The end of an engine, for the shell's sign-out and Quit: drops the caller's reference and blocks until the
// scheduler task has ended. The task ends once the engine is gone (its ledger closed), and first waits for
// the plays, downloads and sweeps it started: when this returns, none of the engine's tasks runs any more.
// References held elsewhere (a face in use on another thread) keep the engine, and this call waiting, until
// they go. From a plain thread: on a runtime worker it throws `Panic` (it would deadlock). `engine` is null
// afterwards; a null `engine` is left as it is.
void release_engine(std::shared_ptr<Engine>& engine);

}  // namespace ombrix_core::engine
