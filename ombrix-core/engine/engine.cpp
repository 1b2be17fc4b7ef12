/*
 * Builds and runs the sync engine: `spin_up` opens the ledger the store names, clears leftover
 * part files and only then starts the scheduler driver over the new engine. State-touching methods
 * take the state lock through `state_.with` for short work; `step` and `settle` split theirs so
 * that local size reads and store calls happen outside it. Transfers go through the injected
 * `TransferPort`, and `release_engine` drops the caller's reference, then waits for the
 * scheduler's status channel to close.
 */
#include "ombrix-core/engine/engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ombrix-core/engine/download.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"

namespace ombrix_core::engine {

std::shared_ptr<Engine> Engine::spin_up(runtime::Runtime& rt, remote::Remote remote,
                                        std::unique_ptr<port::LocalStore> store,
                                        std::shared_ptr<TransferPort> transfers,
                                        std::shared_ptr<runtime::Clock> clock) {
  os::Path ledger_file = store->ledger();
  config::Ignore ignore = config::ignore(ledger_file.parent_path());
  State state = State::open(ledger_file, clock);
  // Part files are left only by a run that ended during its downloads; none runs yet.
  download::remove_leftover_parts(*store, state.ledger().observations());
  auto [handle, driver] = scheduler::prepare(clock);
  auto engine = std::make_shared<Engine>(Private{}, std::move(store), std::move(remote), std::move(ignore),
                                         std::move(state), std::move(handle), rt, std::move(transfers), clock);
  // Spawned only after the shared engine exists, because the driver is handed that engine.
  scheduler::Driver::spawn(std::move(driver), engine, rt.executor(), clock);
  return engine;
}

Engine::Engine(Private, std::unique_ptr<port::LocalStore> store, remote::Remote remote,
               config::Ignore ignore, State state, scheduler::Handle handle, runtime::Runtime& rt,
               std::shared_ptr<TransferPort> transfers, std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)),
      transfer_port_(std::move(transfers)),
      activity_(std::make_shared<activity::Activity>()),
      runtime_(rt),
      scheduler_(std::move(handle)),
      state_(std::move(state)),
      ignore_(std::move(ignore)),
      remote_(std::move(remote)),
      store_(std::move(store)) {}

void Engine::record(model::Operation op) {
  state_.with([&](State& s) { s.record(std::move(op)); });
  // The kick comes after the lock is released, so a scheduler woken by it finds the operation
  // already journaled.
  scheduler_.kick();
}

void Engine::record(std::span<const model::Operation> ops) {
  state_.with([&](State& s) { s.record(ops); });
  scheduler_.kick();
}

gates::Frozen Engine::freeze(std::span<const RelPath> paths) {
  return gates::Frozen(frozen_, std::vector<RelPath>(paths.begin(), paths.end()));
}

void Engine::rush() {
  state_.with([](State& s) { s.rush(); });
}

state::StepResult Engine::step(std::size_t budget, bool rush) {
  // The local sizes the step needs are read between two takings of the lock, never under it.
  std::vector<RelPath> wanted = state_.with([&](const State& s) { return s.sizes_wanted(rush); });
  // No lock is held here; `s.step` then works with the sizes read for the list taken in the first
  // locked call.
  state::LocalSizes sizes = State::read_sizes(wanted, *store_);
  return state_.with([&](State& s) { return s.step(budget, rush, ignore_, sizes); });
}

bool Engine::settle(const state::Ticket& ticket, play::Outcome outcome) {
  // The paths whose work ended with the plan, for the store; a removal that kept the server's copy leaves its
  // folder to be shown again.
  const auto* removed = std::get_if<play::Outcome::Removed>(&outcome.value);
  // Read before `outcome` is moved into `s.settle`, which would leave the variant unusable here.
  const bool relist = removed && removed->kept;
  std::vector<RelPath> done;
  bool failed = state_.with([&](State& s) {
    auto entry = s.journal().entries.find(ticket.seq);
    // A ticket from an older generation, or one whose entry is gone, names no paths: it settles
    // without telling the store.
    if (ticket.generation == s.generation() && entry != s.journal().entries.end()) {
      for (const RelPath* p : entry->second.plan.paths()) done.push_back(*p);
    }
    bool f = s.settle(ticket, std::move(outcome));
    // An entry still journaled after settling will be retried, so none of its paths count as
    // finished.
    if (s.journal().entries.contains(ticket.seq)) done.clear();  // retried later
    return f;
  });
  for (const RelPath& path : done) store_->work_settled(path);
  // E.g. a kept removal of "a/b" relists "a"; only the first path's folder is relisted.
  if (relist && !done.empty()) store_->relist(done.front().parent_or_root());
  return failed;
}

std::size_t Engine::pending() {
  return state_.with([](const State& s) { return s.pending_plans(); });
}

std::string Engine::stall_report() {
  constexpr std::size_t kShown = 5;
  auto [texts, count] = state_.with([](const State& s) { return std::pair(s.pending_sample(kShown), s.pending_plans()); });
  // E.g. 8 pending and 5 samples gives "8 pending plans, none retired: [p1, p2, p3, p4, p5, ... 3
  // more]".
  if (texts.size() < count) texts.push_back(fmt::format("... {} more", count - texts.size()));
  return fmt::format("{} pending plans, none retired: [{}]", count, fmt::join(texts, ", "));
}

std::map<RelPath, model::Fate> Engine::fates() {
  return state_.with([](const State& s) { return s.view().fates; });
}

std::optional<RelPath> Engine::upstream_of(const RelPath& path) {
  // Copies the whole fates map out of the lock before the lookup.
  auto all = fates();
  auto it = all.find(path);
  if (it == all.end()) return std::nullopt;
  if (const auto* incoming = it->second.incoming()) return incoming->upstream;
  return std::nullopt;
}

Task<play::Outcome> Engine::replay_save(RelPath path, std::optional<RelPath> base,
                                        std::optional<model::Observation> expected) {
  return transfer_port_->replay_save(*this, std::move(path), std::move(base), std::move(expected));
}

Task<void> Engine::stream(StreamRequest request) {
  // `shared_from_this` lets the port's task keep the engine alive; the engine must be owned by a
  // `shared_ptr`, as `spin_up` makes it.
  return transfer_port_->stream(shared_from_this(), std::move(request));
}

Task<void> Engine::sweep_pins() { return transfer_port_->sweep_pins(shared_from_this()); }

namespace {

Task<void> until_closed(runtime::WatchReceiver<scheduler::UploadStatus> status) {
  for (;;) {
    // Status values are ignored; the loop only waits for `changed` to report the sender gone.
    bool alive = co_await status.changed();
    if (!alive) co_return;
  }
}

}  // namespace

void release_engine(std::shared_ptr<Engine>& engine) {
  if (!engine) return;
  runtime::Runtime& rt = engine->runtime();
  // Blocking on a worker would wait for a task that may need that same worker.
  if (rt.on_worker_thread()) throw Panic("release_engine called on a runtime worker thread");
  // The scheduler task drops the status sender last, once everything it started has ended.
  auto status = engine->scheduler().status();
  engine.reset();
  runtime::block_on(rt, until_closed(std::move(status)));
}

}  // namespace ombrix_core::engine
