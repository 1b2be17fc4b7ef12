/*
 * Serves the cloud-files calls by handing each to the filter of the sync root it concerns. Calls
 * that take a path resolve it with filter_of and fail with kNotUnderSyncRoot when no filter holds
 * it. Calls that take a connection key scan every filter for the one that owns the key. Calls that
 * take a protected handle go through on_handle, which also checks the handle's oplock and access.
 * Most calls first ask faults::check for an injected result for the operation and path, and return
 * that result instead of doing the work.
 */
#include "platform/cloud_files/cloud_files.hpp"

#include <algorithm>

#include "platform/faults/faults.hpp"
#include "platform/filter/filter.hpp"
#include "platform/host/host.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/lent_handles.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_platform::cloud_files {

namespace {

// Starts the host before every lookup, then finds the filter for the local form of the platform
// path and writes the path relative to its root into *rel; it yields null when no filter holds the
// path.
std::shared_ptr<filter::Filter> filter_of(std::u16string_view path, ombrix_core::RelPath* rel) {
  host::start();
  return filter::Filter::find(win32::local_path(path), rel);
}

// What a call made with a protected handle needs of it.
enum class Needs { Read, Write };

// Runs a call made with a protected handle on the file the handle stands for. A handle whose oplock was
// broken by another open fails every call; calls that change the placeholder need the handle's write access.
template <class Call>
Hresult on_handle(std::string_view operation, ProtectedHandle handle, Needs needs, Call call) {
  auto filter = filter::Filter::find_handle(handle);
  if (!filter) return win32::kInvalidHandle;
  auto open = filter->protected_handle(handle);
  if (!open) return win32::kInvalidHandle;
  // Injection runs only after the handle is known, on the file's platform path, so an injected
  // result takes precedence over a broken oplock or missing write access, while an unknown handle
  // never reaches it.
  if (auto injected = faults::check(operation, filter->platform_path_of(open->path))) return *injected;
  if (open->broken) return win32::kOplockHandleClosed;
  // Needs::Read calls run whatever flags the handle was opened with; only Needs::Write calls
  // require kWriteAccess.
  if (needs == Needs::Write && !(open->flags & open_flags::kWriteAccess)) return win32::kAccessDenied;
  return call(*filter, open->path);
}

// Whether the sync-root manager holds a registration of the current user whose root is `root`.
bool registered(const std::filesystem::path& root) {
  std::vector<sync_root::SyncRootInfo> roots;
  // A failed listing counts as not registered, so connect_sync_root then fails with
  // kNotUnderSyncRoot.
  if (win32::failed(sync_root::get_current_sync_roots(&roots))) return false;
  return std::any_of(roots.begin(), roots.end(), [&](const auto& info) { return win32::local_path(info.path) == root; });
}

}  // namespace

std::uint32_t placeholder_state_from_attribute_tag(std::uint32_t file_attributes, std::uint32_t reparse_tag) {
  namespace ps = placeholder_state;
  // The mask clears the variant bits 0x0000F000 before the comparison. For example, tag 0x9000101A
  // masks to 0x9000001A and matches, while a symlink tag of 0xA000000C does not and yields
  // kNoStates.
  if ((reparse_tag & kCloudReparseTagMask) != kCloudReparseTag) return ps::kNoStates;
  std::uint32_t state = ps::kPlaceholder;
  if (reparse_tag & kCloudReparseTagInSync) state |= ps::kInSync;
  // Continuing 0x9000101A: the in-sync bit gives 0x1|0x8, and kRecallOnDataAccess on a file that
  // is neither offline nor a directory adds 0x10|0x20, for 0x39 in all.
  if (file_attributes & (attribute::kRecallOnDataAccess | attribute::kRecallOnOpen)) {
    state |= ps::kPartial;
    if (!(file_attributes & attribute::kOffline) && !(file_attributes & attribute::kDirectory))
      state |= ps::kPartiallyOnDisk;
  }
  return state;
}

std::string_view callback_type_name(CallbackType type) {
  switch (type) {
    case CallbackType::FetchData: return "FETCH_DATA";
    case CallbackType::ValidateData: return "VALIDATE_DATA";
    case CallbackType::CancelFetchData: return "CANCEL_FETCH_DATA";
    case CallbackType::FetchPlaceholders: return "FETCH_PLACEHOLDERS";
    case CallbackType::CancelFetchPlaceholders: return "CANCEL_FETCH_PLACEHOLDERS";
    case CallbackType::NotifyFileOpenCompletion: return "NOTIFY_FILE_OPEN_COMPLETION";
    case CallbackType::NotifyFileCloseCompletion: return "NOTIFY_FILE_CLOSE_COMPLETION";
    case CallbackType::NotifyDehydrate: return "NOTIFY_DEHYDRATE";
    case CallbackType::NotifyDehydrateCompletion: return "NOTIFY_DEHYDRATE_COMPLETION";
    case CallbackType::NotifyDelete: return "NOTIFY_DELETE";
    case CallbackType::NotifyDeleteCompletion: return "NOTIFY_DELETE_COMPLETION";
    case CallbackType::NotifyRename: return "NOTIFY_RENAME";
    case CallbackType::NotifyRenameCompletion: return "NOTIFY_RENAME_COMPLETION";
    case CallbackType::None: return "NONE";
  }
  // This is reached only by a value outside the enumerators, such as a CallbackType cast from 13.
  return "UNKNOWN";
}

std::string_view operation_type_name(OperationType type) {
  switch (type) {
    case OperationType::TransferData: return "TRANSFER_DATA";
    case OperationType::RetrieveData: return "RETRIEVE_DATA";
    case OperationType::AckData: return "ACK_DATA";
    case OperationType::RestartHydration: return "RESTART_HYDRATION";
    case OperationType::TransferPlaceholders: return "TRANSFER_PLACEHOLDERS";
    case OperationType::AckDehydrate: return "ACK_DEHYDRATE";
    case OperationType::AckDelete: return "ACK_DELETE";
    case OperationType::AckRename: return "ACK_RENAME";
  }
  // This is reached only by a value outside the enumerators, such as an OperationType cast from 8.
  return "UNKNOWN";
}

Hresult connect_sync_root(std::u16string_view sync_root_path, std::span<const CallbackRegistration> table,
                          void* callback_context, std::uint32_t flags, ConnectionKey* connection_key) {
  // The fault is checked on the path as given, before any lookup, so it applies even to a path
  // under no sync root.
  if (auto injected = faults::check("connect_sync_root", sync_root_path)) return *injected;
  ombrix_core::RelPath rel;
  auto filter = filter_of(sync_root_path, &rel);
  if (!filter) return win32::kNotUnderSyncRoot;
  // The path must be the root itself; a folder below the root is refused with kInvalidArg.
  if (!rel.is_root()) return win32::kInvalidArg;
  // Only a registered root can be connected.
  if (!registered(filter->options().root)) return win32::kNotUnderSyncRoot;
  return filter->connect(table, callback_context, flags, connection_key);
}

Hresult disconnect_sync_root(ConnectionKey connection_key) {
  // Keys are unique across filters: only the filter that issued the key accepts it.
  for (auto& filter : filter::all_filters()) {
    if (!filter->owns_connection(connection_key)) continue;
    // The fault path is the root's own platform path (the empty relative path), so faults set on
    // the root apply to its connections.
    if (auto injected = faults::check("disconnect_sync_root", filter->platform_path_of({}))) return *injected;
    return filter->disconnect(connection_key);
  }
  // When no filter owns the key, only a fault given without a path can apply, and the call then
  // fails with kInvalidArg.
  if (auto injected = faults::check("disconnect_sync_root")) return *injected;
  return win32::kInvalidArg;
}

Hresult unregister_sync_root(std::u16string_view sync_root_path) {
  if (auto injected = faults::check("unregister_sync_root", sync_root_path)) return *injected;
  // No filter is looked up here, so unregistering does not depend on an open filter for the
  // folder.
  return sync_root::unregister_path(sync_root_path);
}

Hresult execute(const OperationInfo& info, OperationParameters& parameters) {
  for (auto& filter : filter::all_filters()) {
    if (!filter->owns_connection(info.connection_key)) continue;
    // A fault for a path applies to the answers of that path's requests.
    std::u16string path;
    // A request key the filter no longer knows leaves the path empty, so faults::check sees an
    // empty path.
    if (auto rel = filter->request_path(info.request_key)) path = filter->platform_path_of(*rel);
    if (auto injected = faults::check("execute", path)) return *injected;
    return filter->execute(info, parameters);
  }
  // When no filter owns the connection key, only a fault without a path can apply, and the answer
  // then fails with kInvalidRequest.
  if (auto injected = faults::check("execute")) return *injected;
  return win32::kInvalidRequest;
}

Hresult create_placeholders(std::u16string_view base_directory, std::span<PlaceholderCreateInfo> entries,
                            std::uint32_t flags, std::uint32_t* entries_processed) {
  if (auto injected = faults::check("create_placeholders", base_directory)) return *injected;
  ombrix_core::RelPath rel;
  auto filter = filter_of(base_directory, &rel);
  if (!filter) return win32::kNotUnderSyncRoot;
  // The entries are created in the directory that rel names inside the root; the filter fills each
  // entry's result.
  return filter->create_placeholders(rel, entries, flags, entries_processed);
}

Hresult open_file_with_oplock(std::u16string_view path, std::uint32_t flags, ProtectedHandle* handle) {
  if (auto injected = faults::check("open_file_with_oplock", path)) return *injected;
  ombrix_core::RelPath rel;
  auto filter = filter_of(path, &rel);
  if (!filter) return win32::kNotUnderSyncRoot;
  return filter->open_handle(rel, flags, handle);
}

void close_handle(ProtectedHandle handle) {
  // Any file handle lent for this handle is given back before the filter closes it; a handle no
  // filter knows is only passed to return_protected, and nothing is reported.
  win32::return_protected(handle);
  if (auto filter = filter::Filter::find_handle(handle)) filter->close_handle(handle);
}

Hresult get_win32_handle_from_protected_handle(ProtectedHandle handle, std::int64_t* win32_handle) {
  auto filter = filter::Filter::find_handle(handle);
  // The handle must be found both across filters and in its filter's own table.
  if (!filter || !filter->protected_handle(handle)) return win32::kInvalidHandle;
  // With a null out-pointer the validity check still runs, and the call returns kOk without
  // lending anything.
  if (win32_handle) *win32_handle = win32::lend_protected(filter, handle);
  return win32::kOk;
}

Hresult set_in_sync_state(ProtectedHandle handle, InSyncState state, std::uint32_t flags, Usn* usn) {
  return on_handle("set_in_sync_state", handle, Needs::Write,
                   [&](filter::Filter& f, const ombrix_core::RelPath& rel) { return f.set_in_sync(rel, state, usn); });
}

Hresult set_pin_state(ProtectedHandle handle, PinState state, std::uint32_t flags) {
  // Changing the pin state needs only read access, unlike changing the in-sync state.
  return on_handle("set_pin_state", handle, Needs::Read,
                   [&](filter::Filter& f, const ombrix_core::RelPath& rel) { return f.set_pin(rel, state, flags); });
}

Hresult convert_to_placeholder(ProtectedHandle handle, std::span<const std::uint8_t> file_identity,
                               std::uint32_t flags, Usn* usn) {
  return on_handle(
      "convert_to_placeholder", handle, Needs::Read,
      [&](filter::Filter& f, const ombrix_core::RelPath& rel) { return f.convert(rel, file_identity, flags); });
}

Hresult update_placeholder(ProtectedHandle handle, const FsMetadata* metadata,
                           std::span<const std::uint8_t> file_identity, std::span<const FileRange> dehydrate_ranges,
                           std::uint32_t flags, Usn* usn) {
  return on_handle("update_placeholder", handle, Needs::Write, [&](filter::Filter& f, const ombrix_core::RelPath& rel) {
    return f.update(rel, metadata, file_identity, dehydrate_ranges, flags);
  });
}

Hresult hydrate_placeholder(ProtectedHandle handle, std::int64_t offset, std::int64_t length, std::uint32_t flags) {
  // Hydrating needs only read access, while dehydrating below needs kWriteAccess.
  return on_handle("hydrate_placeholder", handle, Needs::Read,
                   [&](filter::Filter& f, const ombrix_core::RelPath& rel) { return f.hydrate(rel, offset, length); });
}

Hresult dehydrate_placeholder(ProtectedHandle handle, std::int64_t offset, std::int64_t length, std::uint32_t flags) {
  return on_handle(
      "dehydrate_placeholder", handle, Needs::Write,
      [&](filter::Filter& f, const ombrix_core::RelPath& rel) { return f.dehydrate(rel, offset, length); });
}

// Works from a path rather than a handle; its result fits placeholder_state_from_attribute_tag.
Hresult attribute_tag_of(std::u16string_view path, AttributeTag* out) {
  if (auto injected = faults::check("attribute_tag_of", path)) return *injected;
  ombrix_core::RelPath rel;
  auto filter = filter_of(path, &rel);
  if (!filter) return win32::kNotUnderSyncRoot;
  return filter->attribute_tag(rel, out);
}

}  // namespace ombrix_platform::cloud_files
