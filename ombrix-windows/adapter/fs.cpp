#include "ombrix-windows/adapter/fs.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/engine/view.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/adapter/pin.hpp"
#include "ombrix-windows/adapter/reconcile.hpp"
#include "ombrix-windows/wire/placeholder.hpp"
#include "ombrix-windows/wire/platform_error.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/win32/files.hpp"

namespace ombrix_windows::adapter {

namespace log = ombrix_core::log;
namespace cf = ombrix_platform::cloud_files;
using ombrix_core::remote::ErrorKind;

namespace {

// Runs `job` on the adapter's blocking pool, nobody waiting; a panic inside it is reported by the runtime.
template <class F>
void detach_blocking(Adapter& adapter, F job) {
  auto run = [](runtime::Runtime* rt, F job) -> Task<void> { (void)co_await runtime::spawn_blocking(*rt, std::move(job)); };
  runtime::spawn(adapter.runtime(), run(&adapter.runtime(), std::move(job)));
}

// Whether the path's final name is the one its full resolution gives (links followed): a link, or a name the
// platform knows under another spelling, is not the path the watcher meant.
bool resolves_to_itself(const PlatformPath& abs) {
  win32::Handle handle = 0;
  if (win32::failed(win32::create_file(abs, 0, win32::share::kRead | win32::share::kWrite | win32::share::kDelete,
                                       win32::Disposition::OpenExisting, win32::file_flag::kBackupSemantics, &handle)))
    return false;
  win32::FileMetadata resolved;
  win32::Hresult hr = win32::get_file_information_by_handle(handle, &resolved);
  win32::close_handle(handle);
  if (win32::failed(hr)) return false;
  std::size_t slash = abs.find_last_of(u"\\/");
  std::u16string_view name = slash == PlatformPath::npos ? std::u16string_view(abs) : std::u16string_view(abs).substr(slash + 1);
  return !name.empty() && !resolved.name.empty() && resolved.name == name;
}

// A folder as one look at its metadata sees it: its placeholder state and its pin.
struct FolderLook {
  wire::PlaceholderState state;
  bool pinned = false;
  bool populated() const { return state.placeholder && !state.partial; }
};
std::optional<FolderLook> look_at_folder(const PlatformPath& abs) {
  win32::FileMetadata meta;
  if (win32::failed(win32::get_file_metadata(abs, &meta))) return std::nullopt;
  auto bits = cf::placeholder_state_from_attribute_tag(meta.file_attributes, meta.reparse_tag);
  return FolderLook{wire::PlaceholderState::of(bits), (meta.file_attributes & cf::attribute::kPinned) != 0};
}

// What a reported path calls for, decided on the blocking pool.
struct Decision {
  enum class Kind { Nothing, NewFolder, Journal } kind = Kind::Nothing;
};

}  // namespace

IoResult<void> Fs::populate(const RelPath& dir) const {
  // The adapter's own look into a folder it holds (a vacuum, a discard) must not bring the server's tree in:
  // the folder lists what it holds, and the look then removes it or makes it populate again.
  if (adapter_.tree().is_own_look(dir)) return {};
  // A program's look at the end of the session (while the vacuum holds the root) fails too, rather than leave
  // the folder marked populated with nothing in it for the next session: a vacuum out of time never comes
  // back to it.
  if (adapter_.placing_stopped()) return std::unexpected(IoError::other("the session is ending"));
  // During a session, a program's look into a folder the adapter holds (a discard's) is passed over alike.
  if (adapter_.tree().is_suppressed(dir)) return {};
  auto lock = adapter_.dir_lock(dir);
  // Free most of the time: taken at once, without a trip through the runtime.
  auto taken = lock->try_lock();
  runtime::AsyncMutex::Guard guard = taken ? std::move(*taken) : runtime::block_on(adapter_.runtime(), lock->lock());
  auto folder = look_at_folder(adapter_.abs(dir));
  // Populated since the platform asked: by the population that held the lock, or from a listing asked ahead
  // (a walk opened the folder while its entries were being placed).
  if (folder && folder->populated()) return {};
  adapter_.add_watched(dir);
  auto ahead = adapter_.ahead().take(dir);
  if (!ahead) adapter_.ahead().listing_asked(dir);
  auto listing = ahead ? std::move(*ahead) : engine::Fs(adapter_.engine()).ls(dir);
  if (!listing) {
    if (listing.error().is(ErrorKind::NotFound)) return {};
    return std::unexpected(ombrix_core::remote::to_io_error(std::move(listing.error())));
  }
  // Before placing: what a walk asks for next is on its way while this folder's entries are placed. Pinned
  // folders are the pin walker's and the sweep's to enter: their populations ask nothing ahead.
  if (!(folder && folder->pinned)) adapter_.ahead().populated(dir, *listing);
  // The session is ending: the folder stays to be populated in the next one rather than marked populated
  // with nothing in it.
  if (!Reconcile(adapter_).place_all(dir, *listing)) return std::unexpected(IoError::other("the session is ending"));
  return {};
}

void Fs::populate_ahead(const RelPath& dir) const {
  Adapter::InFlight counted = adapter_.in_flight();
  if (adapter_.tree().is_suppressed(dir)) return;
  auto taken = adapter_.dir_lock(dir)->try_lock();
  if (!taken) return;
  PlatformPath abs = adapter_.abs(dir);
  auto folder = look_at_folder(abs);
  if (!folder || folder->pinned || !folder->state.placeholder || folder->populated()) return;
  auto listing = adapter_.ahead().take(dir);
  if (!listing) return;
  adapter_.add_watched(dir);
  adapter_.ahead().populated(dir, **listing);
  if (!Reconcile(adapter_).place_all(dir, **listing)) return;
  if (auto marked = wire::mark_populated(abs, true); !marked)
    log::debug(kTarget, "populate ahead {}: {}", dir, marked.error().text);
}

IoResult<void> Fs::on_delete(const RelPath& path, bool is_directory) const {
  if (adapter_.tree().is_suppressed(path)) return {};
  return engine::Fs(adapter_.engine()).delete_(path, is_directory);
}

IoResult<void> Fs::on_rename(const RelPath& from, const RelPath& to, bool is_directory) const {
  if (adapter_.tree().is_suppressed(from)) return {};
  return engine::Fs(adapter_.engine()).rename(from, to, is_directory);
}

Task<IoResult<void>> Fs::refresh_inner(std::shared_ptr<Adapter> adapter, RelPath dir, bool wait) {
  Adapter::InFlight counted = adapter->in_flight();
  // A local folder that the change handling has yet to take in is that handling's.
  if (adapter->unheard(dir) || adapter->within_taking_in(dir)) co_return IoResult<void>{};
  // Shown right after its population: what the server would list is what the population placed.
  if (!wait && adapter->ahead().listed_lately(dir)) co_return IoResult<void>{};
  // Whatever the server now holds there, a listing asked ahead may predate it.
  adapter->ahead().forget(dir);
  auto lock = adapter->dir_lock(dir);
  runtime::AsyncMutex::Guard guard;
  if (wait) {
    guard = co_await lock->lock();
  } else if (auto taken = lock->try_lock()) {
    guard = std::move(*taken);
  } else {
    co_return IoResult<void>{};
  }
  // The feed's reports heard so far are shown by what follows: the listing asked for below, once noted, or a
  // folder that holds nothing observed of the server's.
  const auto& reports = adapter->engine().reports();
  const std::uint64_t heard = reports->last();
  PlatformPath abs = adapter->abs(dir);
  // Opening the folder may ask the platform to populate one above it, which needs the runtime: never on a
  // worker of it.
  auto read_state = [abs] { return wire::placeholder_state(abs); };
  auto state = co_await runtime::spawn_blocking(adapter->runtime(), std::move(read_state));
  // Never populated (the root too, when its first population failed): populated when it is opened. Listing
  // it here would populate it under its own lock.
  if (!state || !*state || ((*state)->placeholder && (*state)->partial)) {
    reports->shown(dir, heard);
    co_return IoResult<void>{};
  }
  adapter->add_watched(dir);
  auto listing = co_await adapter->engine().remote()->ls(dir.as_dir());
  if (!listing) {
    if (listing.error().is(ErrorKind::NotFound)) reports->shown(dir, heard);
    co_return std::unexpected(ombrix_core::remote::to_io_error(std::move(listing.error())));
  }
  auto reconcile = [adapter, dir, abs, entries = std::move(*listing)]() mutable {
    return Reconcile(*adapter).dir(dir, abs, std::move(entries));
  };
  auto reconciled = co_await runtime::spawn_blocking(adapter->runtime(), std::move(reconcile));
  if (!reconciled) co_return std::unexpected(IoError::other(reconciled.error().text));
  if (*reconciled) reports->shown(dir, heard);
  co_return std::move(*reconciled);
}

std::function<void(const RelPath&)> Fs::reporting(std::weak_ptr<Adapter> adapter) {
  return [adapter = std::move(adapter)](const RelPath& path) {
    if (auto held = adapter.lock()) held->reported(path);
  };
}

Task<void> Fs::on_change(std::shared_ptr<Adapter> adapter, RelPath path) {
  // This report of the path is handled whichever way the handling ends.
  struct Heard {
    Adapter& adapter;
    const RelPath& path;
    ~Heard() { adapter.heard(path); }
  } heard{*adapter, path};
  if (is_part_name(path.view())) co_return;
  if (adapter->tree().is_suppressed(path)) co_return;
  PlatformPath abs = adapter->abs(path);
  auto examine = [adapter, path, abs]() -> Decision {
    win32::FileMetadata meta;
    if (win32::Hresult hr = win32::get_file_metadata(abs, &meta); win32::failed(hr)) {
      // Gone: the platform's delete or rename callback journaled it if it was a placeholder; a plain file's
      // removal or move reaches nobody else.
      if (wire::is_missing(hr)) Reconcile(*adapter).went(path);
      return {};
    }
    if (!resolves_to_itself(abs)) return {};
    if (is_directory(meta)) {
      auto state = wire::placeholder_state(abs);
      if (!state) return {};
      if (!state->placeholder) return {Decision::Kind::NewFolder};
      if (meta.file_attributes & cf::attribute::kPinned)
        detach_blocking(*adapter, [adapter, path] { pin::walk(adapter, path); });
      return {};
    }
    Reconcile reconcile(*adapter);
    FileState state = reconcile.classify(path, meta);
    switch (state.kind()) {
      case FileState::Kind::Modified:
      case FileState::Kind::Untracked:
        return {Decision::Kind::Journal};
      case FileState::Kind::Tracked:
        // A plain file where a known file was: most often a program's save that renamed a new file over the
        // placeholder, which no platform callback reports. Taken as a refresh takes it, now, as the user's save.
        reconcile.take_plain(path, abs, true);
        return {};
      case FileState::Kind::InSync:
        break;
    }
    bool fetch = !state.present() && state.pin == Pin::Pinned;
    bool free = state.present() && state.pin == Pin::Unpinned;
    if (fetch || free) detach_blocking(*adapter, [abs, path, state] { pin::enforce(abs, path, state); });
    return {};
  };
  auto decided = co_await runtime::spawn_blocking(adapter->runtime(), std::move(examine));
  if (!decided) co_return;
  engine::Fs fs(adapter->engine());
  switch (decided->kind) {
    case Decision::Kind::Nothing:
      break;
    case Decision::Kind::Journal:
      fs.modified(path);
      break;
    case Decision::Kind::NewFolder: {
      // From now on the refreshes leave the folder to its taking in.
      auto taking = adapter->taking_in(path);
      if (!taking) break;
      auto created = co_await fs.mkdir(path);
      if (created) {
        log::info(kTarget, "mkdir {}", path);
      } else {
        log::debug(kTarget, "mkdir {}: {}", path, created.error().display());
      }
      // Counted in `busy` from now on, the time it waits for a thread of the pool included: it creates folders
      // on the server and may journal what the folder holds.
      struct Counted {
        Counted(std::shared_ptr<Adapter> a, Adapter::TakingIn t)
            : adapter(std::move(a)), in_flight(*adapter), taking(std::move(t)) {}
        std::shared_ptr<Adapter> adapter;
        Adapter::InFlight in_flight;  // goes before the adapter it counts in
        std::optional<Adapter::TakingIn> taking;
      };
      auto counted = std::make_shared<Counted>(adapter, std::move(*taking));
      auto how = created ? Reconcile::Meeting::Made : Reconcile::Meeting::Refused;
      detach_blocking(*adapter, [counted, path, abs, how] {
        Reconcile(*counted->adapter).take_in_folder(path, abs, how, std::move(counted->taking));
      });
      break;
    }
  }
}

}  // namespace ombrix_windows::adapter
