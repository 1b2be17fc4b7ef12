#include "testing/engine_doubles.hpp"

#include <algorithm>

#include "testing/sqlite_peek.hpp"

namespace ombrix_testing {

namespace oc = ombrix_core;
using oc::Task;

namespace {
void raise_max(std::atomic<int>& max, int value) {
  int seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

std::string parent_dir(const std::string& path) {
  std::string p = path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "/" : p.substr(0, slash + 1);
}

std::string last_name(const std::string& path) {
  std::string p = path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.substr(p.rfind('/') + 1);
}
}  // namespace

// Latch ------------------------------------------------------------------------------------------------------

Latch::Latch() {
  auto [tx, rx] = oc::runtime::watch<bool>(false);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void Latch::open() { tx_.send(true); }

Task<void> Latch::wait() {
  ++arrived_;
  auto rx = rx_;
  while (!rx.borrow()) {
    if (!co_await rx.changed()) co_return;
  }
}

// FakeRemote -------------------------------------------------------------------------------------------------

void FakeRemote::put_file(const std::string& path, std::uint64_t size, std::uint64_t time) {
  for (std::string dir = parent_dir(path); dir != "/"; dir = parent_dir(dir)) put_dir(dir);
  std::lock_guard lock(mutex_);
  FileInfo info;
  info.name = last_name(path);
  info.size = size;
  info.mtime = oc::remote::SystemTime(std::chrono::seconds(time));
  tree_[path] = info;
}

void FakeRemote::put_dir(const std::string& dir) {
  std::lock_guard lock(mutex_);
  FileInfo info;
  info.name = last_name(dir);
  info.is_dir = true;
  tree_[dir] = info;
}

bool FakeRemote::exists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return tree_.contains(path);
}

void FakeRemote::fail(const std::string& op, const std::string& path, Error error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign({op, path}, std::move(error));
}

std::shared_ptr<Latch> FakeRemote::hold(const std::string& op, const std::string& path) {
  auto latch = std::make_shared<Latch>();
  std::lock_guard lock(mutex_);
  holds_[{op, path}] = latch;
  return latch;
}

std::vector<std::string> FakeRemote::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Task<std::optional<FakeRemote::Error>> FakeRemote::enter(std::string op, std::string path, std::string line) const {
  std::shared_ptr<Latch> latch;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    if (auto it = holds_.find({op, path}); it != holds_.end()) latch = it->second;
  }
  if (latch) co_await latch->wait();
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find({op, path}); it != failures_.end()) co_return it->second;
  co_return std::nullopt;
}

Task<FakeRemote::Result<std::string>> FakeRemote::probe() const { co_return std::unexpected(Error::unsupported()); }

Task<FakeRemote::Result<void>> FakeRemote::logout() const { co_return std::unexpected(Error::unsupported()); }

Task<FakeRemote::Result<oc::Bytes>> FakeRemote::cat_range(std::string, std::uint64_t, std::uint64_t) const {
  co_return std::unexpected(Error::unsupported());
}

Task<FakeRemote::Result<std::optional<oc::remote::SystemTime>>> FakeRemote::save(
    std::string, oc::ByteStream, std::optional<oc::remote::SystemTime>) const {
  co_return std::unexpected(Error::unsupported());
}

Task<FakeRemote::Result<std::vector<FakeRemote::FileInfo>>> FakeRemote::ls(std::string dir) const {
  if (auto e = co_await enter("ls", dir, "ls " + dir)) co_return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  if (dir != "/" && !tree_.contains(dir)) co_return std::unexpected(Error::not_found());
  std::vector<FileInfo> out;
  for (const auto& [path, info] : tree_) {
    if (path != dir && path.starts_with(dir) && parent_dir(path) == dir) out.push_back(info);
  }
  co_return out;
}

Task<FakeRemote::Result<FakeRemote::FileInfo>> FakeRemote::stat(std::string path) const {
  if (auto e = co_await enter("stat", path, "stat " + path)) co_return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  auto it = tree_.find(path);
  if (it == tree_.end()) co_return std::unexpected(Error::not_found());
  co_return it->second;
}

Task<FakeRemote::Result<std::pair<FakeRemote::FileInfo, oc::ByteStream>>> FakeRemote::cat(std::string path) const {
  if (auto e = co_await enter("cat", path, "cat " + path)) co_return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  auto it = tree_.find(path);
  if (it == tree_.end()) co_return std::unexpected(Error::not_found());
  co_return std::pair(it->second, oc::ByteStream::from_bytes(oc::Bytes(it->second.size.value_or(0), 'x')));
}

Task<FakeRemote::Result<void>> FakeRemote::mkdir(std::string dir) const {
  if (auto e = co_await enter("mkdir", dir, "mkdir " + dir)) co_return std::unexpected(*e);
  const_cast<FakeRemote*>(this)->put_dir(dir);
  co_return FakeRemote::Result<void>{};
}

Task<FakeRemote::Result<void>> FakeRemote::rm(std::string path) const {
  if (auto e = co_await enter("rm", path, "rm " + path)) co_return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  auto self = const_cast<FakeRemote*>(this);
  if (!tree_.contains(path)) co_return std::unexpected(Error::not_found());
  std::erase_if(self->tree_, [&](const auto& entry) { return entry.first.starts_with(path) && (entry.first == path || path.back() == '/'); });
  co_return FakeRemote::Result<void>{};
}

Task<FakeRemote::Result<void>> FakeRemote::mv(std::string from, std::string to) const {
  if (auto e = co_await enter("mv", from, "mv " + from + " " + to)) co_return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  auto self = const_cast<FakeRemote*>(this);
  if (!tree_.contains(from)) co_return std::unexpected(Error::not_found());
  std::map<std::string, FileInfo> moved;
  for (auto it = self->tree_.begin(); it != self->tree_.end();) {
    if (it->first == from || (from.back() == '/' && it->first.starts_with(from))) {
      FileInfo info = it->second;
      std::string dest = to + it->first.substr(from.size());
      if (it->first == from) info.name = last_name(to);
      moved[dest] = info;
      it = self->tree_.erase(it);
    } else {
      ++it;
    }
  }
  self->tree_.merge(moved);
  co_return FakeRemote::Result<void>{};
}

// FakeTransfers ----------------------------------------------------------------------------------------------

std::shared_ptr<Latch> FakeTransfers::hold_save(const std::string& path) {
  auto latch = std::make_shared<Latch>();
  std::lock_guard lock(mutex_);
  save_holds_[path] = latch;
  return latch;
}

void FakeTransfers::script_save(const std::string& path, Outcome outcome) {
  std::lock_guard lock(mutex_);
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

std::shared_ptr<Latch> FakeTransfers::hold_streams() {
  auto latch = std::make_shared<Latch>();
  std::lock_guard lock(mutex_);
  stream_hold_ = latch;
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
  auto gate = engine.transfers().upload_gate(path);
  auto guard = co_await gate->lock();
  if (engine.is_frozen(path)) co_return Outcome::Deferred{};
  std::shared_ptr<Latch> latch;
  std::optional<Outcome> outcome;
  bool panic = false;
  {
    std::lock_guard lock(mutex_);
    saves_.push_back(path.str());
    if (auto it = save_holds_.find(path.str()); it != save_holds_.end()) latch = it->second;
    if (auto it = save_outcomes_.find(path.str()); it != save_outcomes_.end()) outcome = it->second;
    panic = save_panics_.contains(path.str());
  }
  raise_max(max_saves_, ++saves_running_);
  if (latch) co_await latch->wait();
  --saves_running_;
  if (panic) throw oc::Panic("save of " + path.str() + " blew up");
  co_return outcome.value_or(Outcome::Saved{oc::model::Observation{1, 1}, std::nullopt, false});
}

Task<void> FakeTransfers::stream(std::shared_ptr<oc::engine::Engine> engine, oc::engine::StreamRequest request) {
  std::shared_ptr<Latch> latch;
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(request.path.str());
    latch = stream_hold_;
  }
  raise_max(max_streams_, ++streams_running_);
  if (latch) co_await latch->wait();
  --streams_running_;
  request.status.send({0, oc::engine::DownloadStatus::done(request.expected)});
}

Task<void> FakeTransfers::sweep_pins(std::shared_ptr<oc::engine::Engine> engine) {
  ++sweeps_;
  co_return;
}

// EngineHarness ----------------------------------------------------------------------------------------------

EngineHarness::EngineHarness() {
  auto local = std::make_unique<FakeLocalStore>(dir / "root", dir / "ombrix.db");
  std::filesystem::create_directories(dir / "root");
  store = local.get();
  engine = oc::engine::Engine::spin_up(rt, oc::remote::Remote(remote), std::move(local), transfers, clock);
}

namespace {
Task<void> until_closed(oc::runtime::WatchReceiver<oc::engine::scheduler::UploadStatus> status) {
  for (;;) {
    bool alive = co_await status.changed();
    if (!alive) co_return;
  }
}
}  // namespace

EngineHarness::~EngineHarness() {
  // The scheduler task ends once the engine is gone; it drops the status sender last. Tasks still suspended
  // when the runtime shuts down would never be freed.
  if (engine) {
    auto status = engine->scheduler().status();
    engine.reset();
    oc::runtime::block_on(rt, until_closed(std::move(status)));
  }
  rt.shutdown();
}

void EngineHarness::flush(oc::runtime::Duration limit) {
  oc::runtime::block_on(rt, engine->scheduler().flush(limit));
}

std::vector<std::string> EngineHarness::journal() const {
  return SqlitePeek(dir / "ombrix.db").rows("SELECT op, path FROM journal ORDER BY seq");
}

}  // namespace ombrix_testing
