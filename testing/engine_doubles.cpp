/*
 * Implements the engine test doubles. FakeTransfers records each save and download in start order
 * under one mutex, counts how many run at once, and lets a test hold them on a latch, script a
 * save's outcome or make it throw. A save or download reads these settings once, when it starts,
 * so a test must set them before the work begins. HydratingTransfers defers every save and hands
 * downloads and pin sweeps to the engine's own download and cache code. EngineHarness builds an
 * engine over a FakeLocalStore in a scratch folder, and reads back the fake back-end's calls and
 * the ledger's journal as strings.
 */
#include "testing/engine_doubles.hpp"

#include <algorithm>

#include <stdexcept>

#include "ombrix-core/engine/cache.hpp"
#include "ombrix-core/engine/download.hpp"
#include "ombrix-core/engine/system.hpp"
#include "testing/process.hpp"
#include "testing/sqlite_peek.hpp"

namespace ombrix_testing {

namespace oc = ombrix_core;
using oc::Task;

namespace {
// On failure, compare_exchange_weak reloads `seen` with the current maximum, so the loop ends once
// the maximum is at least `value`. Example: max is 3 and we want 5 while another thread stores 4.
// The swap fails, `seen` becomes 4, and the retry stores 5. Spurious weak failures simply retry.
void raise_max(std::atomic<int>& max, int value) {
  int seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

std::string sqlite3_shell(const std::filesystem::path& file, std::vector<std::string> args) {
  // The shell's own arguments and the database file come first, then the caller's. For example,
  // {"SELECT 1;"} runs `sqlite3 -batch FILE "SELECT 1;"`.
  args.insert(args.begin(), {"sqlite3", "-batch", file.string()});
  auto shell = Process::spawn(std::move(args), {.capture_stdout = true});
  std::string out;
  while (auto line = shell.read_line()) out += *line + "\n";
  // The output is read to its end before waiting. A non-zero exit throws, and the output gathered
  // so far is dropped.
  if (int code = shell.wait(); code != 0) {
    throw std::runtime_error("sqlite3 exited with " + std::to_string(code) + " on " + file.string());
  }
  return out;
}

// FakeTransfers ----------------------------------------------------------------------------------------------

std::shared_ptr<Latch> FakeTransfers::hold_save(const std::string& path) {
  auto latch = std::make_shared<Latch>();
  std::lock_guard lock(mutex_);
  // A later hold for the same path replaces the map entry, but saves already waiting keep the
  // latch they copied. The hold is never removed, not even by clear_save, so every later save of
  // the path waits on it too.
  save_holds_[path] = latch;
  return latch;
}

void FakeTransfers::script_save(const std::string& path, Outcome outcome) {
  std::lock_guard lock(mutex_);
  // The outcome stays for every later save of the path until clear_save or another script_save
  // replaces it.
  save_outcomes_.insert_or_assign(path, std::move(outcome));
}

void FakeTransfers::panic_save(const std::string& path) {
  std::lock_guard lock(mutex_);
  save_panics_[path] = true;
}

void FakeTransfers::clear_save(const std::string& path) {
  std::lock_guard lock(mutex_);
  save_panics_.erase(path);
  save_outcomes_.erase(path);
}

// Per-path holds from hold_stream take precedence over this shared latch; see stream.
std::shared_ptr<Latch> FakeTransfers::hold_streams() {
  auto latch = std::make_shared<Latch>();
  std::lock_guard lock(mutex_);
  stream_hold_ = latch;
  return latch;
}

std::shared_ptr<Latch> FakeTransfers::hold_stream(const std::string& path) {
  auto latch = std::make_shared<Latch>();
  std::lock_guard lock(mutex_);
  stream_holds_[path] = latch;
  return latch;
}

std::vector<std::string> FakeTransfers::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

std::vector<std::string> FakeTransfers::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

Task<FakeTransfers::Outcome> FakeTransfers::replay_save(oc::engine::Engine& engine, oc::RelPath path,
                                                        std::optional<oc::RelPath> base,
                                                        std::optional<oc::model::Observation> expected) {
  // The gate is taken before the frozen check and before the save is recorded. A frozen path
  // therefore returns Deferred without being listed or counted. The guard stays held until the
  // coroutine ends, including while it waits on a hold latch.
  auto gate = engine.transfers().upload_gate(path);
  auto guard = co_await gate->lock();
  if (engine.is_frozen(path)) co_return Outcome::Deferred{};
  std::shared_ptr<Latch> latch;
  std::optional<Outcome> outcome;
  bool panic = false;
  {
    // Counted as running in the step that lists it: a test that sees the save listed sees it counted.
    std::lock_guard lock(mutex_);
    saves_.push_back(path.str());
    // The running count rises before any hold wait, so saves held together show up in
    // max_saves_at_once.
    raise_max(max_saves_, ++saves_running_);
    if (auto it = save_holds_.find(path.str()); it != save_holds_.end()) latch = it->second;
    if (auto it = save_outcomes_.find(path.str()); it != save_outcomes_.end()) outcome = it->second;
    panic = save_panics_.contains(path.str());
  }
  if (latch) co_await latch->wait();
  // The count drops before the panic throw, so a save that throws does not leave the running count
  // raised.
  --saves_running_;
  if (panic) throw oc::Panic("save of " + path.str() + " blew up");
  // With no scripted outcome, the save is Saved with Observation{1, 1}.
  co_return outcome.value_or(Outcome::Saved{oc::model::Observation{1, 1}, std::nullopt, false});
}

Task<void> FakeTransfers::stream(std::shared_ptr<oc::engine::Engine> engine, oc::engine::StreamRequest request) {
  std::shared_ptr<Latch> latch;
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(request.path.str());
    raise_max(max_streams_, ++streams_running_);
    auto held = stream_holds_.find(request.path.str());
    // A path's own latch wins over the shared one. With neither, latch is null and the download
    // reports done at once.
    latch = held != stream_holds_.end() ? held->second : stream_hold_;
  }
  if (latch) co_await latch->wait();
  --streams_running_;
  // Done is reported with the request's own expected observation.
  request.status.send({0, oc::engine::DownloadStatus::done(request.expected)});
}

Task<void> FakeTransfers::sweep_pins(std::shared_ptr<oc::engine::Engine> engine) {
  // Only counts the sweeps; no pins are touched.
  ++sweeps_;
  co_return;
}

// HydratingTransfers -----------------------------------------------------------------------------------------

Task<FakeTransfers::Outcome> HydratingTransfers::replay_save(oc::engine::Engine&, oc::RelPath,
                                                             std::optional<oc::RelPath>,
                                                             std::optional<oc::model::Observation>) {
  // Every save is deferred, so the journal keeps the local writes.
  co_return FakeTransfers::Outcome::Deferred{};
}

Task<void> HydratingTransfers::stream(std::shared_ptr<oc::engine::Engine> engine,
                                      oc::engine::StreamRequest request) {
  return oc::engine::download::stream(std::move(engine), std::move(request));
}

Task<void> HydratingTransfers::sweep_pins(std::shared_ptr<oc::engine::Engine> engine) {
  return oc::engine::cache::sweep_pins(std::move(engine));
}

// EngineHarness ----------------------------------------------------------------------------------------------

EngineHarness::EngineHarness() {
  auto local = std::make_unique<FakeLocalStore>(dir / "root", dir / "ombrix.db");
  std::filesystem::create_directories(dir / "root");
  // The engine owns the store after spin_up. This raw pointer stays valid only while the engine
  // lives.
  store = local.get();
  engine = oc::engine::Engine::spin_up(rt, oc::remote::Remote(remote), std::move(local), transfers, clock);
  // Releases the engine's plays at once, so queued work can start without a separate release step
  // in each test.
  oc::engine::System(*engine).release();
}

EngineHarness::EngineHarness(oc::remote::Remote remote, std::shared_ptr<oc::engine::TransferPort> transfers) {
  auto local = std::make_unique<FakeLocalStore>(dir / "root", dir / "ombrix.db");
  std::filesystem::create_directories(dir / "root");
  store = local.get();
  engine = oc::engine::Engine::spin_up(rt, std::move(remote), std::move(local), std::move(transfers), clock);
  oc::engine::System(*engine).release();
}

EngineHarness::~EngineHarness() {
  // The engine is released before the runtime shuts down, because its tasks run on the runtime's
  // executors.
  oc::engine::release_engine(engine);
  rt.shutdown();
}

void EngineHarness::flush(oc::runtime::Duration limit) {
  // Blocks the calling thread until the scheduler's flush completes or `limit` passes.
  oc::runtime::block_on(rt, engine->scheduler().flush(limit));
}

std::vector<std::string> EngineHarness::calls() const {
  std::vector<std::string> out;
  for (const FakeBackend::Call& call : remote->calls()) {
    std::string line = call.op;
    // Op and arguments are joined by single spaces; a mv call becomes "mv /a/ /b/".
    for (const std::string& arg : call.args) line += " " + arg;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> EngineHarness::journal() const {
  return SqlitePeek(dir / "ombrix.db").rows("SELECT op, path FROM journal ORDER BY seq");
}

}  // namespace ombrix_testing
