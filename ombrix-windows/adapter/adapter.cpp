#include "ombrix-windows/adapter/adapter.hpp"

#include <system_error>
#include <utility>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-core/engine/fs.hpp"
#include "ombrix-windows/adapter/fs.hpp"
#include "ombrix-windows/wire/pin.hpp"
#include "ombrix-windows/wire/placeholder.hpp"
#include "ombrix-windows/wire/platform_error.hpp"
#include "platform/win32/files.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_windows::adapter {

namespace log = ombrix_core::log;
namespace win32 = ombrix_platform::win32;

// --- Holds -------------------------------------------------------------------------------------------------------

Hold::Hold(PlaceholderTree& tree, RelPath path) : tree_(&tree), path_(std::move(path)) {
  std::lock_guard lock(tree_->holds_mutex_);
  ++tree_->holds_[path_];
}

Hold::Hold(Hold&& other) noexcept : tree_(std::exchange(other.tree_, nullptr)), path_(std::move(other.path_)) {}

Hold::~Hold() {
  if (tree_) tree_->release(path_);
}

void PlaceholderTree::release(const RelPath& path) {
  std::lock_guard lock(holds_mutex_);
  auto it = holds_.find(path);
  if (it == holds_.end()) return;
  if (--it->second == 0) holds_.erase(it);
}

bool PlaceholderTree::is_suppressed(const RelPath& path) const {
  std::lock_guard lock(holds_mutex_);
  for (const auto& [held, count] : holds_) {
    (void)count;
    if (held.is_root() || path == held || path.is_descendant_of(held)) return true;
  }
  return false;
}

std::uint64_t PlaceholderTree::holds(const RelPath& path) const {
  std::lock_guard lock(holds_mutex_);
  auto it = holds_.find(path);
  return it == holds_.end() ? 0 : it->second;
}

Look::Look(PlaceholderTree& tree, RelPath dir) : tree_(tree), dir_(std::move(dir)) {
  std::lock_guard lock(tree_.holds_mutex_);
  ++tree_.looks_[dir_];
}

Look::~Look() {
  std::lock_guard lock(tree_.holds_mutex_);
  if (auto it = tree_.looks_.find(dir_); it != tree_.looks_.end() && --it->second == 0) tree_.looks_.erase(it);
}

bool PlaceholderTree::is_own_look(const RelPath& dir) const {
  std::lock_guard lock(holds_mutex_);
  return looks_.contains(dir);
}

// --- The local store -----------------------------------------------------------------------------------------------

PlaceholderTree::PlaceholderTree(runtime::Runtime& rt, std::filesystem::path root, std::filesystem::path ledger)
    : rt_(rt),
      root_(std::move(root)),
      platform_root_(win32::platform_path(root_)),
      ledger_(std::move(ledger)) {}

std::filesystem::path PlaceholderTree::backing(const RelPath& path) const {
  return win32::local_path(abs(path));
}

void PlaceholderTree::settled(const RelPath& path, std::optional<std::filesystem::file_time_type> modified) {
  {
    // Unconverted until the job below has converted it: the ledger holds the server's time of the upload from
    // now on, so a refresh, a sweep or the change handling that met the plain file meanwhile would take it for
    // a local edit and upload it once more.
    std::lock_guard lock(unconverted_->mutex);
    unconverted_->paths[path] = modified;
  }
  rt_.blocking().submit([abs = abs(path), path, modified, unconverted = unconverted_] {
    auto marked = wire::mark_in_sync_if_unmodified(abs, path, modified);
    // Out of the unconverted files once it is a placeholder, and only then. A plain file that stays plain (a
    // program holds it open, so it cannot be converted now) is the server's all the same: its removal must
    // reach the server though no platform callback will tell it, and the next look at it sees to that (a
    // placeholder's removal is journaled anyway, and the look passes over a path whose removal is pending or
    // done). A state that cannot be read now (another look holds the file to convert it) is left to the next
    // look as well. One gone already may have gone before anyone else could see it among these files: its
    // removal is journaled here.
    bool converted = marked.has_value();
    bool gone = false;
    if (!converted) {
      auto state = wire::placeholder_state(abs);
      converted = state && state->placeholder;
      win32::FileMetadata meta;
      win32::Hresult hr = state ? win32::kOk : win32::get_file_metadata(abs, &meta);
      gone = wire::is_missing(hr);
    }
    std::shared_ptr<engine::Engine> engine;
    if (converted || gone) {
      std::lock_guard lock(unconverted->mutex);
      // Taken out by whoever comes first: this job, or a look that found it gone and journaled its removal.
      bool taken = unconverted->paths.erase(path) > 0;
      if (taken && gone) engine = unconverted->engine.lock();
    }
    if (engine) engine::Fs(*engine).went(path, false, true);
    if (!marked) {
      log::debug(kTarget, "mark in sync {}: {}", path, marked.error().text);
      return;
    }
    wire::pin::notify(abs);
  });
}

void PlaceholderTree::attach(std::weak_ptr<engine::Engine> engine) {
  std::lock_guard lock(unconverted_->mutex);
  unconverted_->engine = std::move(engine);
}

void PlaceholderTree::attach(std::weak_ptr<Adapter> adapter) {
  std::lock_guard lock(unconverted_->mutex);
  unconverted_->adapter = std::move(adapter);
}

std::shared_ptr<Adapter> PlaceholderTree::adapter() const {
  std::lock_guard lock(unconverted_->mutex);
  return unconverted_->adapter.lock();
}

void PlaceholderTree::work_settled(const RelPath& path) {
  if (auto held = adapter()) held->work_settled(path);
}

void PlaceholderTree::relist(const RelPath& dir) {
  if (auto held = adapter()) held->relist(dir);
}

std::map<RelPath, std::optional<std::filesystem::file_time_type>> PlaceholderTree::unconverted() const {
  std::lock_guard lock(unconverted_->mutex);
  return unconverted_->paths;
}

bool PlaceholderTree::is_unconverted(const RelPath& path) const {
  std::lock_guard lock(unconverted_->mutex);
  return unconverted_->paths.contains(path);
}

bool PlaceholderTree::forget_unconverted(const RelPath& path) {
  std::lock_guard lock(unconverted_->mutex);
  return unconverted_->paths.erase(path) > 0;
}

IoResult<void> PlaceholderTree::relocate(const RelPath& from, const RelPath& to) {
  // The engine moves the file itself: neither name is a plain file left behind by a settled upload now.
  forget_unconverted(from);
  forget_unconverted(to);
  return suppress(from, [&]() -> IoResult<void> {
    if (win32::Hresult hr = win32::move_file(abs(from), abs(to), true); win32::failed(hr))
      return std::unexpected(IoError::other(fmt::format("rename {} to {}: {}", from, to, win32::hresult_text(hr))));
    return {};
  });
}

// --- The adapter ---------------------------------------------------------------------------------------------------

namespace {
// A folder whose listing arrived ahead, populated on the blocking pool while the adapter lives.
Task<void> place_ahead(std::weak_ptr<Adapter> weak, RelPath dir) {
  auto adapter = weak.lock();
  if (!adapter) co_return;
  auto& rt = adapter->runtime();
  auto place = [adapter = std::move(adapter), dir = std::move(dir)] { Fs(*adapter).populate_ahead(dir); };
  (void)co_await runtime::spawn_blocking(rt, std::move(place));
}

// The names in a local folder, in the order the platform lists them.
std::vector<std::string> local_order(const std::weak_ptr<Adapter>& weak, const RelPath& dir) {
  std::vector<std::string> names;
  auto adapter = weak.lock();
  std::vector<win32::FileMetadata> entries;
  if (!adapter || win32::failed(win32::list_directory(adapter->abs(dir), &entries))) return names;
  for (const auto& e : entries)
    if (auto name = ombrix_core::text::utf8_from_utf16_strict(e.name)) names.push_back(std::move(*name));
  return names;
}

// A listing asked ahead, by the engine's remote while the engine lives (its end is not held up by one).
Task<ListingsAhead::Listing> list_ahead(std::weak_ptr<engine::Engine> weak, RelPath dir) {
  auto engine = weak.lock();
  if (!engine) co_return std::unexpected(ombrix_core::remote::Error::api("the session has ended"));
  auto remote = engine->remote();
  engine.reset();
  co_return co_await remote->ls(dir.as_dir());
}
}  // namespace

IoResult<std::shared_ptr<Adapter>> Adapter::create(ombrix_core::remote::Remote remote, runtime::Runtime& rt,
                                                   std::filesystem::path root, std::filesystem::path data,
                                                   Options options) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  auto tree = std::make_unique<PlaceholderTree>(rt, root, data / "ombrix.db");
  auto transfers = options.transfers ? options.transfers : engine::live_transfers();
  auto clock = options.clock ? options.clock : runtime::system_clock();
  PlaceholderTree& placeholders = *tree;
  auto engine = engine::Engine::spin_up(rt, std::move(remote), std::move(tree), std::move(transfers), std::move(clock));
  placeholders.attach(engine);
  auto adapter = std::make_shared<Adapter>(Private{}, std::move(root), std::move(engine));
  std::weak_ptr<Adapter> weak = adapter;
  placeholders.attach(weak);
  adapter->ahead_->set_placer([weak](RelPath dir) { return place_ahead(weak, std::move(dir)); });
  adapter->ahead_->set_order([weak](const RelPath& dir) { return local_order(weak, dir); });
  return adapter;
}

Adapter::Adapter(Private, std::filesystem::path root, std::shared_ptr<engine::Engine> engine)
    : root_(std::move(root)), engine_(std::move(engine)) {
  ahead_ = std::make_unique<ListingsAhead>(
      engine_->runtime(), engine_->clock(),
      [weak = std::weak_ptr<engine::Engine>(engine_)](RelPath dir) { return list_ahead(weak, std::move(dir)); });
}

PlaceholderTree& Adapter::tree() const { return static_cast<PlaceholderTree&>(engine_->store()); }

engine::scheduler::UploadStatus Adapter::upload_status() const { return engine_->scheduler().status().borrow(); }

std::shared_ptr<runtime::AsyncMutex> Adapter::dir_lock(const RelPath& dir) {
  std::lock_guard lock(dir_locks_mutex_);
  auto& entry = dir_locks_[dir];
  if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
  return entry;
}

void Adapter::add_watched(const RelPath& dir) {
  std::lock_guard lock(watched_mutex_);
  watched_.insert(dir);
}

std::set<RelPath> Adapter::watched() const {
  std::lock_guard lock(watched_mutex_);
  return watched_;
}

bool Adapter::keep(const RelPath& path) {
  std::lock_guard lock(kept_mutex_);
  return kept_.insert(path).second;
}

void Adapter::unkeep(const RelPath& path) {
  std::lock_guard lock(kept_mutex_);
  kept_.erase(path);
}

bool Adapter::kept(const RelPath& path) const {
  std::lock_guard lock(kept_mutex_);
  return kept_.contains(path);
}

void Adapter::reported(const RelPath& path) {
  std::lock_guard lock(unheard_mutex_);
  ++unheard_[path];
}

void Adapter::heard(const RelPath& path) {
  std::lock_guard lock(unheard_mutex_);
  auto it = unheard_.find(path);
  if (it != unheard_.end() && --it->second == 0) unheard_.erase(it);
}

bool Adapter::unheard(const RelPath& path) const {
  std::lock_guard lock(unheard_mutex_);
  return unheard_.contains(path);
}

void Adapter::stop_placing() {
  std::unique_lock lock(placing_mutex_);
  placing_stopped_ = true;
}

bool Adapter::placing_stopped() const {
  std::shared_lock lock(placing_mutex_);
  return placing_stopped_;
}

Adapter::TakingIn::~TakingIn() {
  if (!adapter_) return;
  std::lock_guard lock(adapter_->taking_in_mutex_);
  adapter_->taking_in_.erase(dir_);
}

std::optional<Adapter::TakingIn> Adapter::taking_in(const RelPath& dir) {
  std::lock_guard lock(taking_in_mutex_);
  if (!taking_in_.insert(dir).second) return std::nullopt;
  return std::optional<TakingIn>(std::in_place, *this, dir);
}

bool Adapter::within_taking_in(const RelPath& path) const {
  std::lock_guard lock(taking_in_mutex_);
  for (const auto& dir : taking_in_)
    if (path.is_within(dir)) return true;
  return false;
}

void Adapter::defer_refresh(const RelPath& path) {
  std::lock_guard lock(deferred_mutex_);
  deferred_[path.parent_or_root()].insert(path);
}

void Adapter::work_settled(const RelPath& path) {
  std::lock_guard lock(deferred_mutex_);
  auto dir = deferred_.find(path.parent_or_root());
  if (dir == deferred_.end() || !dir->second.contains(path)) return;
  // One refresh for the folder: it passes over, and defers again, what is still pending then.
  if (refreshes_) refreshes_->send(engine::feed::RemoteChanges{.dirs = {dir->first}});
  deferred_.erase(dir);
}

void Adapter::relist(const RelPath& dir) {
  std::lock_guard lock(deferred_mutex_);
  if (refreshes_) refreshes_->send(engine::feed::RemoteChanges{.dirs = {dir}});
}

bool Adapter::begin_walk(const RelPath& root) {
  std::lock_guard lock(walking_mutex_);
  for (const auto& r : walking_)
    if (root == r || root.is_descendant_of(r)) return false;
  walking_.insert(root);
  return true;
}

void Adapter::end_walk(const RelPath& root) {
  std::lock_guard lock(walking_mutex_);
  walking_.erase(root);
}

bool Adapter::walking(const RelPath& dir) const {
  std::lock_guard lock(walking_mutex_);
  return walking_.contains(dir);
}

bool Adapter::below_walk(const RelPath& path) const {
  std::lock_guard lock(walking_mutex_);
  for (const auto& r : walking_)
    if (path.is_descendant_of(r)) return true;
  return false;
}

bool Adapter::walk_at_or_below(const RelPath& dir, const RelPath& except) const {
  std::lock_guard lock(walking_mutex_);
  for (const auto& r : walking_)
    if (r != except && (r == dir || r.is_descendant_of(dir))) return true;
  return false;
}

void release_adapter(std::shared_ptr<Adapter>& adapter) {
  if (!adapter) return;
  std::shared_ptr<engine::Engine> engine = adapter->shared_engine();
  adapter.reset();
  engine::release_engine(engine);
}

}  // namespace ombrix_windows::adapter
