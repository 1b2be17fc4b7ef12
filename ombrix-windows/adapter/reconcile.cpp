#include "ombrix-windows/adapter/reconcile.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "ombrix-core/engine/cache.hpp"
#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/engine/view.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/file_time.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/adapter/pin.hpp"
#include "ombrix-windows/wire/pin.hpp"
#include "ombrix-windows/wire/placeholder.hpp"
#include "ombrix-windows/wire/platform_error.hpp"
#include "platform/cloud_files/cloud_files.hpp"

namespace ombrix_windows::adapter {

namespace log = ombrix_core::log;
namespace text = ombrix_core::text;
namespace cf = ombrix_platform::cloud_files;
using ombrix_core::IoKind;
using ombrix_core::model::Operation;
using ombrix_core::remote::ErrorKind;

// --- Names and attributes ------------------------------------------------------------------------------------------

Pin pin_of(std::uint32_t file_attributes) {
  if (file_attributes & cf::attribute::kPinned) return Pin::Pinned;
  if (file_attributes & cf::attribute::kUnpinned) return Pin::Unpinned;
  return Pin::Unspecified;
}

bool is_part_name(std::string_view path) {
  constexpr std::string_view kSuffix = ".part";
  if (!path.ends_with(kSuffix)) return false;
  std::string_view stem = path.substr(0, path.size() - kSuffix.size());
  std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view number = stem.substr(dot + 1);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.front() < '0' || number.front() > '9') return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc() && end == number.data() + number.size();
}

bool names_a_child(const RelPath& dir, std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && dir.join(name).parent_or_root() == dir;
}

bool windows_can_hold(std::string_view name) {
  if (!text::is_utf8(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || std::strchr("\\:<>\"|?*", c) != nullptr) return false;
  return true;
}

bool placeable_name(const RelPath& dir, std::string_view name) {
  return windows_can_hold(name) && names_a_child(dir, name);
}

namespace {

// Why `place` passes a server entry over.
enum class Refusal { None, CannotHold, Hostile, DotOrSpace, TooLarge };

Refusal refusal_of(const RelPath& dir, const FileInfo& entry) {
  if (!windows_can_hold(entry.name)) return Refusal::CannotHold;
  if (!names_a_child(dir, entry.name)) return Refusal::Hostile;
  if (entry.name.back() == ' ' || entry.name.back() == '.') return Refusal::DotOrSpace;
  // A placeholder's size is a signed 64-bit number.
  if (!entry.is_dir && entry.size.value_or(0) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Refusal::TooLarge;
  return Refusal::None;
}

}  // namespace

bool placeable(const RelPath& dir, const FileInfo& entry) { return refusal_of(dir, entry) == Refusal::None; }

std::set<std::string> second_spellings(const RelPath& dir, const std::vector<FileInfo>& listing,
                                       const std::vector<std::string>& present) {
  std::map<std::string, std::string> first;  // folded name -> the spelling that holds it
  for (const auto& name : present) first.emplace(text::unicode_lower(name), name);
  std::set<std::string> second;
  for (const auto& e : listing) {
    std::string folded = text::unicode_lower(e.name);
    if (auto it = first.find(folded); it != first.end()) {
      if (it->second != e.name) second.insert(e.name);
    } else if (placeable(dir, e)) {
      first.emplace(std::move(folded), e.name);
    }
  }
  return second;
}

bool is_directory(const win32::FileMetadata& entry) {
  bool link = (entry.file_attributes & cf::attribute::kReparsePoint) && (entry.reparse_tag & cf::kNameSurrogateBit);
  return (entry.file_attributes & cf::attribute::kDirectory) && !link;
}

namespace {

Observation local_observation(const win32::FileMetadata& m) {
  return Observation::of_local(m.file_size, ombrix_core::os::file_time_of(m.last_write_time));
}

std::string shown(const PlatformPath& abs) { return text::utf8_from_utf16(abs); }

IoResult<std::vector<win32::FileMetadata>> list_dir(const PlatformPath& abs) {
  std::vector<win32::FileMetadata> entries;
  if (win32::Hresult hr = win32::list_directory(abs, &entries); win32::failed(hr)) {
    IoKind kind = wire::is_missing(hr) ? IoKind::NotFound : IoKind::Other;
    return std::unexpected(IoError{kind, fmt::format("list {}: {}", shown(abs), win32::hresult_text(hr))});
  }
  return entries;
}

IoResult<win32::FileMetadata> metadata(const PlatformPath& abs) {
  win32::FileMetadata m;
  if (win32::Hresult hr = win32::get_file_metadata(abs, &m); win32::failed(hr)) {
    IoKind kind = wire::is_missing(hr) ? IoKind::NotFound : IoKind::Other;
    return std::unexpected(IoError{kind, fmt::format("{}: {}", shown(abs), win32::hresult_text(hr))});
  }
  return m;
}

// A folder removed through the platform once it is empty; a folder already gone is not-found.
IoResult<void> remove_dir(const PlatformPath& abs) {
  win32::Hresult hr = win32::remove_directory(abs);
  if (win32::succeeded(hr)) return {};
  if (wire::is_missing(hr)) return std::unexpected(IoError::of_kind(IoKind::NotFound));
  return std::unexpected(IoError::other(fmt::format("remove {}: {}", shown(abs), win32::hresult_text(hr))));
}

bool not_found(const ombrix_core::remote::Error& e) { return e.is(ErrorKind::NotFound); }

void log_mkdir(const RelPath& path, const ombrix_core::remote::Result<void>& made) {
  if (made) {
    log::info(Reconcile::kTarget, "mkdir {}", path);
  } else {
    log::debug(Reconcile::kTarget, "mkdir {}: {}", path, made.error().display());
  }
}

}  // namespace

// --- One file --------------------------------------------------------------------------------------------------------

IoResult<FileState> Reconcile::classify(const PlatformPath& abs, const RelPath& path) const {
  auto meta = metadata(abs);
  if (!meta) return std::unexpected(meta.error());
  return classify(path, *meta);
}

FileState Reconcile::classify(const RelPath& path, const win32::FileMetadata& metadata) const {
  auto state = wire::PlaceholderState::of(
      cf::placeholder_state_from_attribute_tag(metadata.file_attributes, metadata.reparse_tag));
  if (!state.placeholder)
    return engine::View(adapter_.engine()).seen(path) ? FileState::tracked() : FileState::untracked();
  if (!state.in_sync) return FileState::modified();
  bool present = !state.partial && !(metadata.file_attributes & cf::attribute::kRecallOnDataAccess);
  return FileState::in_sync(present, pin_of(metadata.file_attributes));
}

void Reconcile::place(const RelPath& dir, const FileInfo& entry) const {
  switch (refusal_of(dir, entry)) {
    case Refusal::CannotHold:
      log::warn(kTarget, "skipping {} from the server in {}: a name Windows cannot hold", entry.name, dir);
      return;
    case Refusal::Hostile:
      log::warn(kTarget, "skipping hostile name from the server in {}", dir);
      return;
    case Refusal::DotOrSpace:
      log::debug(kTarget, "skipping {}: Windows cannot open a name ending in a dot or a space", dir.join(entry.name));
      return;
    case Refusal::TooLarge:
      log::debug(kTarget, "skipping {}: no placeholder holds {} bytes", dir.join(entry.name), *entry.size);
      return;
    case Refusal::None:
      break;
  }
  RelPath child = dir.join(entry.name);
  SystemTime time = entry.mtime.value_or(std::chrono::system_clock::now());
  const PlatformPath& root = adapter_.tree().platform_root();
  bool adopt = false;
  adapter_.placing([&] {
    auto placed = entry.is_dir ? wire::create_dir_placeholder(root, child, time)
                               : wire::create_placeholder(root, child, entry.size.value_or(0), time);
    if (!placed) {
      log::debug(kTarget, "place {}: {}", child, placed.error().text);
      adopt = entry.is_dir;
      return;
    }
    if (!entry.is_dir)
      adapter_.engine().with_ledger([&](auto& l) { l.observe(child, Observation::of(entry)); });
  });
  // Taken in outside the placing: it makes folders on the server.
  if (adopt) adopt_dir(child, adapter_.abs(child));
}

bool Reconcile::place_all(const RelPath& dir, const std::vector<FileInfo>& listing) const {
  std::vector<wire::Placement> batch;
  std::vector<const FileInfo*> placed;
  std::set<std::string> second = second_spellings(dir, listing, {});
  for (const auto& entry : listing) {
    if (!placeable(dir, entry)) {
      place(dir, entry);  // passes it over, saying why
      continue;
    }
    if (second.contains(entry.name)) {
      log::debug(kTarget, "skipping {}: a second name differing only in case", dir.join(entry.name));
      continue;
    }
    batch.push_back(wire::Placement{dir.join(entry.name), entry.is_dir ? cf::attribute::kDirectory : cf::attribute::kNormal,
                                    entry.is_dir ? 0 : entry.size.value_or(0),
                                    entry.mtime.value_or(std::chrono::system_clock::now())});
    placed.push_back(&entry);
  }
  std::vector<IoResult<void>> results;
  auto place_batch = [&] { results = wire::place_in(adapter_.tree().platform_root(), dir, batch); };
  if (!adapter_.placing(place_batch)) return false;
  // A folder is placed once its listing is: the server's entries in a merged folder show from now on.
  engine::Fs(adapter_.engine()).listed(dir);
  adapter_.engine().with_ledger([&](auto& l) {
    l.transaction([&] {
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (results[i] && !placed[i]->is_dir) l.observe(batch[i].rel, Observation::of(*placed[i]));
    });
  });
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (!results[i]) log::debug(kTarget, "place {}: {}", batch[i].rel, results[i].error().text);
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (!results[i] && placed[i]->is_dir) adopt_dir(batch[i].rel, adapter_.abs(batch[i].rel));
  return true;
}

// --- A local folder the server did not show ---------------------------------------------------------------------

void Reconcile::adopt_dir(const RelPath& path, const PlatformPath& abs) const {
  win32::FileMetadata meta;
  if (win32::failed(win32::get_file_metadata(abs, &meta)) || !is_directory(meta)) return;
  auto state = wire::placeholder_state(abs);
  if (!state || state->placeholder) return;
  if (adapter_.unheard(path) || adapter_.within_taking_in(path)) return;
  take_in_folder(path, abs, Meeting::Listed);
}

void Reconcile::take_in_folder(const RelPath& path, const PlatformPath& abs, Meeting how,
                               std::optional<Adapter::TakingIn> taking) const {
  // Held while it runs: the caller's hold, or one taken here (none when another taking in has the folder).
  std::optional<Adapter::TakingIn> held = taking ? std::move(taking) : adapter_.taking_in(path);
  if (held) take_in(path, abs, how, false);
}

void Reconcile::take_in(const RelPath& path, const PlatformPath& abs, Meeting how, bool listed_above) const {
  // The session is ending: its work still under way stops here.
  if (adapter_.placing_stopped()) return;
  engine::Engine& engine = adapter_.engine();
  engine::Fs fs(engine);
  bool on_server = how == Meeting::Made;
  bool on_demand = how == Meeting::Listed;
  if (how == Meeting::Refused) {
    auto there = fs.stat(path);
    if (there && there->is_dir) {
      if (listed_above) {
        on_demand = true;
      } else {
        fs.merged(path);
      }
    } else if (there) {
      if (!replace_file_by_folder(path)) return;
      on_server = true;
    }
  }
  std::vector<win32::FileMetadata> entries;
  if (win32::succeeded(win32::list_directory(abs, &entries))) {
    for (const auto& e : entries) {
      if (adapter_.placing_stopped()) return;
      auto name = text::utf8_from_utf16_strict(e.name);
      if (!name) continue;
      RelPath child = path.join(*name);
      if (child.parent_or_root() != path || is_part_name(child.view())) continue;
      PlatformPath child_abs = adapter_.abs(child);
      auto state = wire::placeholder_state(child_abs);
      if (!state || state->placeholder) continue;
      if (is_directory(e)) {
        auto created = runtime::block_on(engine.runtime(), fs.mkdir(child));
        log_mkdir(child, created);
        if (auto taking = adapter_.taking_in(child))
          take_in(child, child_abs, created ? Meeting::Made : Meeting::Refused, on_demand);
        continue;
      }
      auto file = classify(child, e);
      if (file.kind() == FileState::Kind::Untracked) {
        fs.modified(child);
      } else if (file.kind() == FileState::Kind::Tracked) {
        take_plain(child, child_abs);
      }
    }
  }
  if (adapter_.placing_stopped()) return;
  auto marked = wire::mark_in_sync(abs, path);
  if (marked && on_demand) marked = wire::mark_populated(abs, false);
  if (marked) {
    if (how == Meeting::Listed) log::info(kTarget, "re-adopted directory {}", path);
    return;
  }
  log::debug(kTarget, "convert dir {}: {}", path, marked.error().text);
  win32::FileMetadata meta;
  win32::Hresult hr = win32::get_file_metadata(abs, &meta);
  if (wire::is_missing(hr)) fs.went(path, true, on_server);
}

bool Reconcile::replace_file_by_folder(const RelPath& path) const {
  engine::Engine& engine = adapter_.engine();
  engine::Fs fs(engine);
  if (!engine.with_state([&](const engine::State& s) { return s.taken_away(path); })) {
    log::warn(kTarget, "{} is a file on the server; the local folder stays as it is", path);
    return false;
  }
  // The file's removal plays before the folder is made, as everything pending does before a folder's rename.
  runtime::block_on(engine.runtime(), engine.scheduler().flush(engine::kRenameFlushLimit));
  auto created = runtime::block_on(engine.runtime(), fs.mkdir(path));
  log_mkdir(path, created);
  if (created) return true;
  // Made meanwhile by an upload into it, which makes the folders it needs.
  auto there = fs.stat(path);
  if (there && there->is_dir) return true;
  log::warn(kTarget, "{} is a file on the server; the local folder stays as it is", path);
  return false;
}

IoResult<void> Reconcile::rebuild(const RelPath& path, std::uint64_t size, SystemTime mtime) const {
  PlatformPath abs = adapter_.abs(path);
  IoResult<void> rebuilt;
  bool ran = adapter_.placing([&] {
    rebuilt = adapter_.tree().suppress(path, [&] { return wire::update_if_clean(abs, size, mtime); });
  });
  if (!ran) return std::unexpected(IoError::other("the session is ending"));
  if (!rebuilt) return rebuilt;
  adapter_.engine().with_ledger([&](auto& l) { l.unobserve(path); });
  log::info(kTarget, "rebuilt placeholder {} ({} bytes)", path, size);
  return rebuilt;
}

bool Reconcile::holds_synced_content(const RelPath& path, const win32::FileMetadata& meta,
                                     const Observation& seen) const {
  if (meta.file_size != seen.size) return false;
  // Nothing to compare in an empty file, which the platform never fetches either.
  if (seen.size == 0) return true;
  auto [digest, sig] = adapter_.engine().with_ledger([&](auto& l) {
    std::optional<ombrix_core::Bytes> d = l.digest_get(path);
    return std::pair(d, d ? std::nullopt : l.sign_get(path));
  });
  const auto file = adapter_.tree().backing(path);
  if (digest) {
    auto now = engine::rsync::sha256_of_file(file);
    return now && std::equal(now->begin(), now->end(), digest->begin(), digest->end());
  }
  // A ledger kept before digests were: a signature stands for the content of the observed version only while
  // the file has that version's whole-second time as well (a later version stores no signature when short).
  if (!sig || local_observation(meta) != seen) return false;
  auto now = engine::rsync::signature(file);
  return now && *now == *sig;
}

void Reconcile::take_plain(const RelPath& path, const PlatformPath& abs, bool reported) const {
  // A download under way writes its part file beside the file: it is the engine's own, never the user's.
  if (is_part_name(path.view())) return;
  // What the engine says of the path is read first. An upload settles its file in this order: the file joins
  // the unconverted files, the ledger takes the server's time of the upload and the path stops being pending,
  // the file is converted, and only then does it leave the unconverted files. Looked at in the other order, a
  // file met in the middle could be taken for a local edit and uploaded twice.
  engine::View view(adapter_.engine());
  if (view.dirty(path)) return;
  std::optional<Observation> seen = view.seen(path);
  // An upload's own file not converted yet is settled as its upload meant to, not taken for an edit.
  auto unconverted = adapter_.tree().unconverted();
  if (auto it = unconverted.find(path); it != unconverted.end()) {
    look_after_unconverted(path, it->second);
    return;
  }
  win32::FileMetadata meta;
  if (win32::failed(win32::get_file_metadata(abs, &meta)) || is_directory(meta)) return;
  if (FileState now = classify(path, meta); now.kind() != FileState::Kind::Tracked && now.kind() != FileState::Kind::Untracked)
    return;
  if (seen) {
    if (holds_synced_content(path, meta, *seen)) {
      auto marked = wire::mark_in_sync_if_unmodified(abs, path, ombrix_core::os::file_time_of(meta.last_write_time));
      if (marked) {
        log::info(kTarget, "re-adopted {}", path);
      } else {
        log::debug(kTarget, "adopt {}: {}", path, marked.error().text);
      }
      return;
    }
    if (!reported && seen->size != 0 && meta.file_size == 0) {
      log::debug(kTarget, "{} is an empty husk of {} observed bytes; leaving it untouched", path, seen->size);
      return;
    }
    log::info(kTarget, "adopting local edit {}", path);
  }
  adapter_.engine().record(Operation::write(path));
}

// --- One directory ---------------------------------------------------------------------------------------------------

IoResult<void> Reconcile::dir(const RelPath& dir, const PlatformPath& abs_dir, std::vector<FileInfo> listing) const {
  engine::Engine& engine = adapter_.engine();
  engine::View view(engine);
  engine::Fs fs(engine);
  // A name Windows cannot hold, or one that names something else than a child of `dir`, is not the server's
  // word on any entry here: passed over before anything is noted, merged or placed for it.
  std::erase_if(listing, [&](const FileInfo& e) { return !placeable_name(dir, e.name); });
  view.note(dir, listing);
  std::set<std::string> listed;
  for (const auto& e : listing) listed.insert(e.name);
  std::vector<FileInfo> merged = view.merge(dir, std::move(listing));
  // What pending work takes away from the listing is shown as the server holds it once that work has settled
  // (a move that found the server's copy changed leaves it there).
  std::set<std::string> kept_by_merge;
  for (const auto& e : merged) kept_by_merge.insert(e.name);
  for (const auto& name : listed)
    if (!kept_by_merge.contains(name)) adapter_.defer_refresh(dir.join(name));

  auto scanned = list_dir(abs_dir);
  if (!scanned) return std::unexpected(scanned.error());
  // The pending work as it stands once the folder was read: a program's move or removal of a placeholder is
  // journaled before it happens, so whatever the scan shows was moved or removed has its fate here, though
  // the listing and the merge predate it. What is acted on below is checked against this.
  auto fates = engine.fates();
  auto unconverted = adapter_.tree().unconverted();
  std::map<std::string, win32::FileMetadata> local;
  for (auto& entry : *scanned) {
    auto name = text::utf8_from_utf16_strict(entry.name);
    if (name) local.emplace(std::move(*name), std::move(entry));
  }

  std::vector<std::string> present;
  for (const auto& [name, meta] : local) present.push_back(name);
  std::set<std::string> second = second_spellings(dir, merged, present);
  for (const auto& e : merged) {
    RelPath child = dir.join(e.name);
    PlatformPath abs = adapter_.abs(child);
    auto found = local.find(e.name);
    if (found == local.end()) {
      if (!listed.contains(e.name)) continue;
      // A file this client uploaded that went before it became a placeholder is not the server's to place back:
      // its removal is journaled. One whose local work is pending is the pending save's to settle, which meets
      // the file gone as well, and one the watcher reported lately is the handling of that report's.
      if (auto it = unconverted.find(child); it != unconverted.end()) {
        look_after_unconverted(child, it->second);
        continue;
      }
      if (adapter_.unheard(child)) continue;
      if (view.dirty(child) || fates.contains(child)) {
        adapter_.defer_refresh(child);  // shown once that work has settled
        continue;
      }
      if (second.contains(e.name) && placeable(dir, e)) {  // else `place` says why it has no place
        log::debug(kTarget, "skipping {}: a second name differing only in case", child);
        continue;
      }
      place(dir, e);
      continue;
    }
    win32::FileMetadata meta = std::move(found->second);
    local.erase(found);
    if (adapter_.within_taking_in(child)) continue;  // that taking in's
    bool local_dir = is_directory(meta);
    if (e.is_dir && local_dir) {
      adopt_dir(child, abs);
      continue;
    }
    if (e.is_dir || local_dir) continue;
    auto state = classify(child, meta);
    switch (state.kind()) {
      case FileState::Kind::Untracked:
      case FileState::Kind::Tracked:
        take_plain(child, abs);
        continue;
      case FileState::Kind::Modified:
        continue;  // the pending edit wins
      case FileState::Kind::InSync:
        break;
    }
    // Judged to the millisecond where both sides tell it: a server move onto a file of the same size within
    // the same second changes nothing else.
    Observation remote = Observation::of(e);
    auto seen = view.seen(child);
    if (seen ? *seen == remote : local_observation(meta) == remote) continue;
    // Pending work on the path (a move bringing it here, its own removal): the ledger takes the server's word
    // once the play settles, not the refresh; the folder is refreshed again then.
    if (view.dirty(child) || fates.contains(child)) {
      adapter_.defer_refresh(child);
      continue;
    }
    auto stat = fs.stat(child);
    if (!stat) continue;
    // A stat tells whole seconds: when it agrees with the listing, the listing's time is the precise one.
    Observation now = Observation::of(*stat).refined(remote);
    if (view.seen(child) == now) {
      // The server's own answer is the synced version: the listing that showed another is out of date.
      engine.with_ledger([&](auto& l) { l.unsupersede(child); });
      continue;
    }
    auto again = classify(abs, child);
    if (again && again->kind() == FileState::Kind::InSync && again->present() && again->pin == Pin::Pinned) {
      runtime::spawn(engine.runtime(), freshen(adapter_.shared_engine(), child, now));
      continue;
    }
    auto mtime = now.millis != 0 && e.mtime ? e.mtime : stat->mtime;
    auto rebuilt = rebuild(child, stat->size.value_or(0), mtime.value_or(std::chrono::system_clock::now()));
    if (!rebuilt) {
      log::debug(kTarget, "update {}: {}", child, rebuilt.error().text);
      continue;
    }
    engine.with_ledger([&](auto& l) { l.observe(child, now); });
  }

  for (const auto& [name, meta] : local) {
    RelPath child = dir.join(name);
    if (child.parent_or_root() != dir || is_part_name(child.view())) continue;
    if (adapter_.within_taking_in(child)) continue;
    PlatformPath abs = adapter_.abs(child);
    if (is_directory(meta)) {
      if (!tree_clean(abs, child, true)) {
        if (adapter_.keep(child)) log::info(kTarget, "{} gone remotely but holds local edits; keeping", child);
        continue;
      }
      auto listed_again = fs.ls(child);
      if (listed_again || !not_found(listed_again.error())) continue;
      note_gone(child, abs, true);
      continue;
    }
    if (view.dirty(child) || fates.contains(child)) continue;
    auto state = classify(child, meta);
    if (state.kind() == FileState::Kind::Untracked) {
      log::info(kTarget, "found new local file {}", child);
      engine.record(Operation::write(child));
      continue;
    }
    if (state.kind() != FileState::Kind::InSync) continue;
    auto stat = fs.stat(child);
    if (stat || !not_found(stat.error())) continue;
    note_gone(child, abs, false);
  }
  fs.listed(dir);
  return {};
}

void Reconcile::note_gone(const RelPath& child, const PlatformPath& abs, bool is_dir) const {
  auto forget = [&] { adapter_.engine().with_ledger([&](auto& l) { l.forget(child); }); };
  auto dropped = discard(child, abs, is_dir);
  if (dropped) {
    log::info(kTarget, "dropped {} (gone remotely)", child);
    forget();
  } else if (dropped.error().kind == IoKind::NotFound) {
    forget();
  } else if (dropped.error().kind == IoKind::AlreadyExists) {
    // Something below was edited meanwhile (or lies in a folder never listed): it stays, and so does the folder.
    if (adapter_.keep(child)) log::info(kTarget, "{} gone remotely but holds local edits; keeping", child);
    return;
  } else {
    log::warn(kTarget, "drop {}: {}", child, dropped.error().text);
  }
  adapter_.unkeep(child);
}

bool Reconcile::tree_clean(const PlatformPath& abs, const RelPath& path, bool require_placeholder) const {
  auto state = wire::placeholder_state(abs);
  if (!state) return false;
  if (require_placeholder && !state->placeholder) return false;
  if (state->placeholder && state->partial) return true;
  auto entries = list_dir(abs);
  if (!entries) return false;
  engine::View view(adapter_.engine());
  for (const auto& e : *entries) {
    auto name = text::utf8_from_utf16_strict(e.name);
    if (!name) return false;
    RelPath child = path.join(*name);
    PlatformPath child_abs = adapter_.abs(child);
    if (is_directory(e)) {
      if (!tree_clean(child_abs, child, false)) return false;
      continue;
    }
    if (view.dirty(child)) return false;
    auto file = classify(child_abs, child);
    if (!file || file->kind() != FileState::Kind::InSync) return false;
  }
  return true;
}

IoResult<void> Reconcile::discard(const RelPath& path, const PlatformPath& abs, bool is_dir) const {
  return adapter_.tree().suppress(path, [&]() -> IoResult<void> {
    if (!is_dir) return wire::delete_if_clean(abs);
    auto emptied = empty_out(path, abs);
    if (!emptied) return std::unexpected(emptied.error());
    if (!*emptied) {
      (void)wire::mark_populated(abs, false);
      return std::unexpected(IoError{IoKind::AlreadyExists, fmt::format("{} holds local edits", path)});
    }
    return remove_dir(abs);
  });
}

// --- The whole tree --------------------------------------------------------------------------------------------------

// The end of a vacuum's time, and whether it has come.
struct Reconcile::Until {
  runtime::Instant deadline;
  const runtime::Clock& clock;
  bool passed = false;
  bool now_passed() {
    if (!passed && clock.now() >= deadline) {
      passed = true;
      log::warn(kTarget, "vacuum: out of time; the rest stays for the next session");
    }
    return passed;
  }
};

IoResult<bool> Reconcile::vacuum(const RelPath& dir, std::optional<runtime::Instant> until) const {
  PlatformPath abs = adapter_.abs(dir);
  std::optional<Until> time;
  if (until) time.emplace(*until, *adapter_.engine().clock());
  auto emptied = empty_out(dir, abs, time ? &*time : nullptr);
  // What was removed must come back when the folder is listed next (the next session's first look): as for
  // the folders below it, the platform populates it again, placing what is missing beside what was kept.
  if (emptied && !*emptied) (void)wire::mark_populated(abs, false);
  return emptied;
}

// Folders the platform never listed are looked into like the others: a program may have created a file in one
// by its path, and the vacuum of an earlier session leaves a folder that kept an edit to be listed again. The
// look asks the platform to populate the folder, which places nothing for the adapter's own look
// (`Fs::populate`).
IoResult<bool> Reconcile::empty_out(const RelPath& dir, const PlatformPath& abs, Until* until) const {
  auto entries = [&] {
    Look looking = adapter_.tree().look(dir);
    return list_dir(abs);
  }();
  if (!entries) return std::unexpected(entries.error());
  engine::View view(adapter_.engine());
  bool emptied = true;
  for (const auto& e : *entries) {
    if (until && until->now_passed()) return false;
    auto name = text::utf8_from_utf16_strict(e.name);
    if (!name) {
      emptied = false;
      continue;
    }
    RelPath child = dir.join(*name);
    PlatformPath child_abs = adapter_.abs(child);
    if (is_directory(e)) {
      auto state = wire::placeholder_state(child_abs);
      if (!state || !state->placeholder) {
        (void)empty_out(child, child_abs, until);
        log::warn(kTarget, "vacuum {}: not a placeholder; keeping", child);
        emptied = false;
        continue;
      }
      auto sub = empty_out(child, child_abs, until);
      if (sub && *sub) {
        auto removed = remove_dir(child_abs);
        if (removed || removed.error().kind == IoKind::NotFound) continue;
        // Emptied but still there (a program holds it open): it populates again rather than show nothing.
        log::warn(kTarget, "vacuum {}: {}", child, removed.error().text);
      }
      (void)wire::mark_populated(child_abs, false);
      emptied = false;
      continue;
    }
    // The listing's state is enough to pass a file over; `delete_if_clean` looks again through a handle that
    // shares nothing before it deletes.
    bool clean = !view.dirty(child) && classify(child, e).kind() == FileState::Kind::InSync;
    if (!clean) {
      log::info(kTarget, "vacuum {}: local edits; keeping", child);
      emptied = false;
      continue;
    }
    if (auto deleted = wire::delete_if_clean(child_abs); !deleted && deleted.error().kind != IoKind::NotFound) {
      log::warn(kTarget, "vacuum {}: {}", child, deleted.error().text);
      emptied = false;
    }
  }
  return emptied;
}

std::vector<RelPath> Reconcile::sweep() const {
  engine::Engine& engine = adapter_.engine();
  engine::View view(engine);
  std::vector<std::pair<RelPath, bool>> work{{RelPath(), false}};
  std::vector<RelPath> released;
  std::vector<pin::WorkItem> hydration;
  while (!work.empty()) {
    auto [dir, pinned] = std::move(work.back());
    work.pop_back();
    auto entries = list_dir(adapter_.abs(dir));
    if (!entries) continue;
    for (const auto& e : *entries) {
      auto name = text::utf8_from_utf16_strict(e.name);
      if (!name) continue;
      RelPath child = dir.join(*name);
      PlatformPath abs = adapter_.abs(child);
      Pin pin = pin_of(e.file_attributes);
      if (pin == Pin::Unspecified && pinned) {
        if (auto set = wire::pin::set_pinned(abs); set) {
          pin = Pin::Pinned;
        } else {
          log::debug(kTarget, "pin {}: {}", child, set.error().text);
        }
      }
      if (is_directory(e)) {
        auto state = wire::placeholder_state(abs);
        bool never_listed = state && state->placeholder && state->partial;
        if (!never_listed || pin == Pin::Pinned) work.emplace_back(child, pin == Pin::Pinned);
        continue;
      }
      FileState file = classify(child, e);
      file.pin = pin;  // the listing predates a pin spread just now
      if (file.kind() == FileState::Kind::Tracked) {
        take_plain(child, abs);
        continue;
      }
      if (file.kind() == FileState::Kind::Untracked) continue;
      if (file.kind() == FileState::Kind::Modified) {
        if (!view.dirty(child)) {
          engine.record(Operation::write(child));
          released.push_back(child);
        }
        continue;
      }
      if (file.pin == Pin::Pinned && !file.present()) {
        if (!adapter_.below_walk(child)) hydration.push_back({std::move(abs), child, file});
        continue;
      }
      pin::enforce(abs, child, file);
    }
  }
  pin::fetch(std::move(hydration));
  for (const auto& [path, uploaded] : adapter_.tree().unconverted()) look_after_unconverted(path, uploaded);
  return released;
}

void Reconcile::look_after_unconverted(const RelPath& path,
                                       std::optional<std::filesystem::file_time_type> uploaded) const {
  PlaceholderTree& tree = adapter_.tree();
  PlatformPath abs = adapter_.abs(path);
  win32::FileMetadata meta;
  win32::Hresult hr = win32::get_file_metadata(abs, &meta);
  if (wire::is_missing(hr)) {
    went(path);
    return;
  }
  if (win32::failed(hr)) return;
  auto state = wire::placeholder_state(abs);
  if (!state) return;
  if (state->placeholder) {
    tree.forget_unconverted(path);
  } else if (uploaded &&
             !ombrix_core::os::same_write_time(ombrix_core::os::file_time_of(meta.last_write_time), *uploaded)) {
    if (!engine::View(adapter_.engine()).dirty(path)) {
      log::info(kTarget, "adopting local edit {}", path);
      adapter_.engine().record(Operation::write(path));
    }
  } else if (auto marked = wire::mark_in_sync_if_unmodified(abs, path, uploaded); marked) {
    tree.forget_unconverted(path);
    wire::pin::notify(abs);
  } else {
    log::debug(kTarget, "convert {}: {}", path, marked.error().text);
  }
}

void Reconcile::went(const RelPath& path) const {
  // Whoever takes an unconverted file out of the table speaks for the server's copy of it, which this client's
  // upload put there; every other gone path is the server's only as far as the ledger observed it.
  bool uploaded = adapter_.tree().forget_unconverted(path);
  engine::Fs(adapter_.engine()).went(path, false, uploaded);
}

// --- A pinned file's refresh -----------------------------------------------------------------------------------------

Task<void> Reconcile::freshen(std::shared_ptr<engine::Engine> engine, RelPath path, Observation now) {
  auto& tree = static_cast<PlaceholderTree&>(engine->store());
  Hold held = tree.hold(path);
  PlatformPath abs = tree.abs(path);
  auto done = co_await engine::cache::Cache(*engine).hydrate(path, now, std::nullopt);
  if (done) done = co_await pin::repin(engine->runtime(), abs, path);
  if (done) {
    log::info(kTarget, "refreshed pinned {}", path);
  } else {
    log::warn(kTarget, "refresh pinned {}: {}", path, done.error().text);
  }
}

}  // namespace ombrix_windows::adapter
