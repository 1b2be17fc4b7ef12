/*
 * Creates cloud-files placeholders under a root and reads and changes their state. A placeholder
 * is created in its parent folder with its `RelPath` text as file identity, its times clamped,
 * names starting with '.' hidden, and marked in sync from the start. Reads and deletion open a
 * plain handle; the other changes go through with_oplock, which opens a protected handle, runs the
 * given operation and closes the handle. The "if clean" and "if unmodified" variants check state,
 * write time or change number before changing anything, so a local edit made meanwhile is not
 * overwritten. Errors are other-kind IoErrors naming the call and the path.
 */
#include "ombrix-windows/wire/placeholder.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/file_time.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/platform_error.hpp"

namespace ombrix_windows::wire {

namespace {

namespace cf = ombrix_platform::cloud_files;
namespace log = ombrix_core::log;
namespace os = ombrix_core::os;
namespace text = ombrix_core::text;
namespace win32 = ombrix_platform::win32;

// Log target of this file's debug records.
constexpr std::string_view kPlaceholderTarget = "ombrix_windows::wire";

std::unexpected<IoError> failure(std::string what) { return std::unexpected(IoError::other(std::move(what))); }
// Paths are shown as UTF-8 in error texts.
std::string shown(std::u16string_view path) { return text::utf8_from_utf16(path); }

// The identity stored with a placeholder is the bytes of its `RelPath` text, '/' separated, so
// each placeholder carries the path it was made for.
std::span<const std::uint8_t> identity_of(const RelPath& rel) {
  return {reinterpret_cast<const std::uint8_t*>(rel.str().data()), rel.str().size()};
}

}  // namespace

// partial takes both the partial and the partially-on-disk bits, so a file with any data missing
// counts as partial.
PlaceholderState PlaceholderState::of(std::uint32_t bits) {
  return PlaceholderState{
      .placeholder = (bits & cf::placeholder_state::kPlaceholder) != 0,
      .in_sync = (bits & cf::placeholder_state::kInSync) != 0,
      .partial = (bits & (cf::placeholder_state::kPartial | cf::placeholder_state::kPartiallyOnDisk)) != 0,
  };
}

// A time before SystemTime{} is clamped to it before conversion.
std::int64_t placeholder_time(SystemTime time) { return os::filetime_of(std::max(time, SystemTime{})); }

// A name starting with '.' gets the hidden attribute after the given attributes are masked; every
// other name keeps its attributes unchanged.
std::uint32_t placeholder_attributes(std::string_view name, std::uint32_t attributes) {
  if (!name.starts_with('.')) return attributes;
  return (attributes & 0x7D) | cf::attribute::kHidden;
}


namespace {

// relative_file_name holds only the last component, because the platform creates the entry inside
// the folder passed to the call. All four times are set to the same modified time.
cf::PlaceholderCreateInfo create_info(const RelPath& rel, std::uint32_t attributes, std::uint64_t size,
                                      SystemTime modified) {
  std::int64_t time = placeholder_time(modified);
  cf::PlaceholderCreateInfo entry;
  entry.relative_file_name = text::utf16_from_utf8(rel.name());
  entry.fs_metadata.basic_info = {time, time, time, time, placeholder_attributes(rel.name(), attributes)};
  entry.fs_metadata.file_size = static_cast<std::int64_t>(size);
  auto identity = identity_of(rel);
  entry.file_identity.assign(identity.begin(), identity.end());
  // Created already in sync, so a new placeholder is not taken as a local change waiting for
  // upload.
  entry.flags = cf::placeholder_create_flags::kMarkInSync;
  return entry;
}

}  // namespace

IoResult<void> place(std::u16string_view root, const RelPath& rel, std::uint32_t attributes, std::uint64_t size,
                     SystemTime modified) {
  cf::PlaceholderCreateInfo entry = create_info(rel, attributes, size, modified);
  // The entry is created in rel's parent folder, or in the root for a top-level name.
  win32::Hresult hr =
      cf::create_placeholders(abs_of(root, rel.parent_or_root()), std::span(&entry, 1), cf::create_flags::kNone, nullptr);
  if (win32::failed(hr)) return platform_error(fmt::format("CfCreatePlaceholders {}", rel), hr);
  return {};
}

std::vector<IoResult<void>> place_in(std::u16string_view root, const RelPath& dir,
                                     std::span<const Placement> entries) {
  std::vector<cf::PlaceholderCreateInfo> infos;
  infos.reserve(entries.size());
  for (const auto& e : entries) {
    // Each entry is logged before the batch call, folders without a size.
    if (e.attributes & cf::attribute::kDirectory) log::debug(kPlaceholderTarget, "place dir path={}", e.rel);
    else log::debug(kPlaceholderTarget, "place path={} size={}", e.rel, e.size);
    infos.push_back(create_info(e.rel, e.attributes, e.size, e.modified));
  }
  std::vector<IoResult<void>> results;
  results.reserve(entries.size());
  // No entries means no platform call and an empty result.
  if (entries.empty()) return results;
  // Each entry carries its own result; the call's own answer adds nothing but a folder that is not there.
  std::uint32_t processed = 0;
  // `processed` is set by the platform to how many entries it went through.
  win32::Hresult hr = cf::create_placeholders(abs_of(root, dir), infos, cf::create_flags::kNone, &processed);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entries the platform went through carry their own result; later ones take the call's answer.
    // Example: 3 entries, processed 2 and a failing hr give the third entry hr's error. With
    // processed 0, for a missing folder, every entry gets hr.
    win32::Hresult each = i < processed ? infos[i].result : hr;
    if (win32::failed(each))
      results.push_back(platform_error(fmt::format("CfCreatePlaceholders {}", entries[i].rel), each));
    else
      results.emplace_back();
  }
  return results;
}

IoResult<void> create_placeholder(std::u16string_view root, const RelPath& rel, std::uint64_t size,
                                  SystemTime modified) {
  log::debug(kPlaceholderTarget, "place path={} size={}", rel, size);
  // A file placeholder with normal attributes.
  return place(root, rel, cf::attribute::kNormal, size, modified);
}

IoResult<void> create_dir_placeholder(std::u16string_view root, const RelPath& rel, SystemTime modified) {
  log::debug(kPlaceholderTarget, "place dir path={}", rel);
  // A folder placeholder always has size 0.
  return place(root, rel, cf::attribute::kDirectory, 0, modified);
}

IoResult<PlaceholderState> placeholder_state(std::u16string_view path) {
  win32::Handle handle = 0;
  // Opened with no access rights and full sharing, so other programs' opens are not disturbed.
  // Backup semantics let folders open, and open-reparse-point reads the placeholder itself.
  win32::Hresult hr = win32::create_file(path, 0, win32::share::kRead | win32::share::kWrite | win32::share::kDelete,
                                         win32::Disposition::OpenExisting,
                                         win32::file_flag::kBackupSemantics | win32::file_flag::kOpenReparsePoint, &handle);
  if (win32::failed(hr)) return platform_error(fmt::format("open {}", shown(path)), hr);
  auto state = state_of_handle(handle);
  // The handle is closed before the result is checked, so it is closed on both paths.
  win32::close_handle(handle);
  // A read failure is reported again with the path in front of its text.
  if (!state) return failure(fmt::format("{}: {}", shown(path), state.error().text));
  return state;
}

IoResult<PlaceholderState> state_of_handle(win32::Handle handle) {
  win32::AttributeTagInfo tag;
  if (win32::Hresult hr = win32::get_attribute_tag_info(handle, &tag); win32::failed(hr))
    return platform_error("attributes", hr);
  // The attributes and reparse tag are turned into state bits by the platform, then into the three
  // flags.
  return PlaceholderState::of(cf::placeholder_state_from_attribute_tag(tag.file_attributes, tag.reparse_tag));
}

IoResult<void> with_oplock(std::u16string_view path, std::uint32_t open_flags,
                           const std::function<IoResult<void>(cf::ProtectedHandle)>& operation) {
  cf::ProtectedHandle handle = cf::kInvalidHandle;
  if (win32::Hresult hr = cf::open_file_with_oplock(path, open_flags, &handle); win32::failed(hr))
    return platform_error("CfOpenFileWithOplock", hr);
  // The operation must not keep the handle, since it is closed as soon as the operation returns.
  auto result = operation(handle);
  cf::close_handle(handle);
  return result;
}

namespace {

// Marks the file of `handle` in sync, or converts it; with `usn`, only while its change number is still that.
IoResult<void> mark_with(cf::ProtectedHandle handle, const RelPath& rel, bool placeholder, cf::Usn* usn) {
  if (placeholder) {
    // With a change number, the platform sets in-sync only while the file's number is still that
    // one.
    win32::Hresult hr = cf::set_in_sync_state(handle, cf::InSyncState::InSync, cf::in_sync_flags::kNone, usn);
    if (win32::failed(hr)) return platform_error(fmt::format("CfSetInSyncState {}", rel), hr);
    return {};
  }
  log::debug(kPlaceholderTarget, "convert to placeholder path={}", rel);
  // A plain file becomes a placeholder with the same identity that created ones carry, marked in
  // sync at once.
  win32::Hresult hr = cf::convert_to_placeholder(handle, identity_of(rel), cf::convert_flags::kMarkInSync, nullptr);
  if (win32::failed(hr)) return platform_error(fmt::format("CfConvertToPlaceholder {}", rel), hr);
  return {};
}

// A placeholder is marked through a handle that lets programs go on; a plain file is converted through one that
// shares nothing, so that nobody writes it meanwhile.
std::uint32_t mark_access(const PlaceholderState& state) {
  return state.placeholder ? cf::open_flags::kWriteAccess : cf::open_flags::kExclusive;
}

}  // namespace

IoResult<void> mark_in_sync(std::u16string_view path, const RelPath& rel) {
  // The state is read first because it decides whether the handle shares access (placeholder) or
  // is exclusive (plain file).
  auto state = placeholder_state(path);
  if (!state) return std::unexpected(state.error());
  return with_oplock(path, mark_access(*state),
                     [&](cf::ProtectedHandle handle) { return mark_with(handle, rel, state->placeholder, nullptr); });
}

IoResult<void> mark_in_sync_if_unmodified(std::u16string_view path, const RelPath& rel,
                                          std::optional<std::filesystem::file_time_type> expected) {
  // Without an expected time, the file is marked with no check.
  if (!expected) return mark_in_sync(path, rel);
  auto state = placeholder_state(path);
  if (!state) return std::unexpected(state.error());
  return with_oplock(path, mark_access(*state), [&](cf::ProtectedHandle handle) -> IoResult<void> {
    std::int64_t file = 0;
    // The plain handle behind the protected one is needed to read the write time and change
    // number.
    if (win32::Hresult hr = cf::get_win32_handle_from_protected_handle(handle, &file); win32::failed(hr))
      return platform_error("CfGetWin32HandleFromProtectedHandle", hr);
    win32::FileMetadata now;
    if (win32::Hresult hr = win32::get_file_information_by_handle(file, &now); win32::failed(hr))
      return platform_error(hr);
    // A write time that differs from the one expected means the file changed after the upload, so
    // it is left out of sync.
    if (!os::same_write_time(os::file_time_of(now.last_write_time), *expected))
      return failure(fmt::format("{} modified since; leaving it out of sync", rel));
    // Passing the change number just read makes the platform refuse the mark if another write
    // lands before it.
    cf::Usn usn = now.usn;
    return mark_with(handle, rel, state->placeholder, &usn);
  });
}

IoResult<void> mark_populated(std::u16string_view path, bool populated) {
  return with_oplock(path, cf::open_flags::kWriteAccess, [&](cf::ProtectedHandle handle) -> IoResult<void> {
    // Populated turns on-demand population off, so the platform stops asking the provider to list
    // the folder.
    std::uint32_t flags =
        populated ? cf::update_flags::kDisableOnDemandPopulation : cf::update_flags::kEnableOnDemandPopulation;
    if (win32::Hresult hr = cf::update_placeholder(handle, nullptr, {}, {}, flags, nullptr); win32::failed(hr))
      return platform_error("CfUpdatePlaceholder", hr);
    return {};
  });
}

IoResult<void> delete_if_clean(std::u16string_view path) {
  win32::Handle handle = 0;
  // Share mode 0 allows no other open to coexist while the state is checked and deletion is set.
  win32::Hresult hr = win32::create_file(path, win32::access::kDelete | win32::access::kFileReadAttributes, 0,
                                         win32::Disposition::OpenExisting, win32::file_flag::kOpenReparsePoint, &handle);
  // A missing file is reported as the NotFound kind, so callers can tell a file that is gone from
  // a failure.
  if (is_missing(hr))
    return std::unexpected(IoError::of_kind(ombrix_core::IoKind::NotFound));
  if (win32::failed(hr)) return platform_error(fmt::format("open for delete {}", shown(path)), hr);
  IoResult<void> result;
  if (auto state = state_of_handle(handle); !state) {
    result = std::unexpected(state.error());
  } else if (!state->placeholder || !state->in_sync) {
    result = failure(fmt::format("{} is no longer a clean placeholder; not deleting", shown(path)));
  } else if (hr = win32::set_delete_disposition(handle, true); win32::failed(hr)) {
    result = platform_error(fmt::format("delete {}", shown(path)), hr);
  }
  // The deletion takes effect here; the platform asked the provider when the disposition was set.
  win32::close_handle(handle);
  return result;
}

IoResult<void> update_if_clean(std::u16string_view path, std::uint64_t size, SystemTime modified) {
  cf::ProtectedHandle handle = cf::kInvalidHandle;
  // Exclusive with write access, so no program holds the file while its state is checked and
  // updated.
  win32::Hresult hr =
      cf::open_file_with_oplock(path, cf::open_flags::kExclusive | cf::open_flags::kWriteAccess, &handle);
  if (is_missing(hr))
    return std::unexpected(IoError::of_kind(ombrix_core::IoKind::NotFound));
  if (win32::failed(hr)) return platform_error("CfOpenFileWithOplock", hr);
  IoResult<void> result = [&]() -> IoResult<void> {
    std::int64_t file = 0;
    if (hr = cf::get_win32_handle_from_protected_handle(handle, &file); win32::failed(hr))
      return platform_error("CfGetWin32HandleFromProtectedHandle", hr);
    // State is read through the plain handle, as in delete_if_clean.
    auto state = state_of_handle(file);
    if (!state) return std::unexpected(state.error());
    if (!state->placeholder || !state->in_sync)
      return failure(fmt::format("{} is no longer a clean placeholder; not updating", shown(path)));
    std::int64_t time = placeholder_time(modified);
    cf::FsMetadata metadata;
    // Every time becomes the new modified time; the size becomes the server's.
    metadata.basic_info = {time, time, time, time, 0};
    metadata.file_size = static_cast<std::int64_t>(size);
    namespace uf = cf::update_flags;
    // Checked in sync once more by the platform itself, at the update: a write that came after the look above
    // fails it rather than be thrown away.
    hr = cf::update_placeholder(handle, &metadata, {}, {}, uf::kVerifyInSync | uf::kDehydrate | uf::kMarkInSync,
                                nullptr);
    if (win32::failed(hr)) return platform_error("CfUpdatePlaceholder", hr);
    return {};
  }();
  // The handle is closed after the lambda on every path, whether it failed or not.
  cf::close_handle(handle);
  return result;
}

}  // namespace ombrix_windows::wire
