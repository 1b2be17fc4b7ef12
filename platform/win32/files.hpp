#pragma once
// File handles as the platform's file functions use them: open with access, sharing and flags, read a file's
// attribute-tag information, mark it for deletion when its handle closes, and read the change records of a
// folder tree.
//
// Paths under a served sync root go through its filter, as a program's do: a name in a folder that
// populates on demand is asked of the provider first, a deletion through a handle asks the provider when it
// is asked for, and the attribute-tag information carries the placeholder state; other paths are plain local
// files. Every call returns an `Hresult` and fills its out-parameters on success only. Handles are
// process-wide numbers; safe from any thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::win32 {

using Handle = std::int64_t;

namespace access {
constexpr std::uint32_t kFileReadData = 0x1;
constexpr std::uint32_t kFileListDirectory = 0x1;
constexpr std::uint32_t kFileWriteData = 0x2;
constexpr std::uint32_t kFileAppendData = 0x4;
constexpr std::uint32_t kFileExecute = 0x20;
constexpr std::uint32_t kFileReadAttributes = 0x80;
constexpr std::uint32_t kFileWriteAttributes = 0x100;
constexpr std::uint32_t kDelete = 0x10000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericRead = 0x80000000;
}  // namespace access

namespace share {
constexpr std::uint32_t kRead = 0x1;
constexpr std::uint32_t kWrite = 0x2;
constexpr std::uint32_t kDelete = 0x4;
}  // namespace share

enum class Disposition : std::uint32_t { CreateNew = 1, CreateAlways = 2, OpenExisting = 3, OpenAlways = 4 };

namespace file_flag {
constexpr std::uint32_t kOpenReparsePoint = 0x00200000;
constexpr std::uint32_t kBackupSemantics = 0x02000000;
}  // namespace file_flag

// Opens an existing file or (with kBackupSemantics) folder; only OpenExisting is supported. A folder (or a
// link to one) without kBackupSemantics is kAccessDenied; a missing path kFileNotFound (kPathNotFound when
// its folder is missing). A link is followed unless kOpenReparsePoint asks for the link itself.
// Under a sync root the platform's sharing rules hold: a handle that asks to read, write or delete the file
// fails with kSharingViolation when it and an open handle or a program holding the file open exclude each
// other (share mode 0 excludes every other such open), and while it is open it refuses programs the access
// it does not share. It also breaks the oplocks of protected handles on the file (cloud_files.hpp). A handle
// that asks only for attributes takes no part in sharing.
// A handle of the sync root's own folder opened with kFileListDirectory gathers the root's directory changes
// from its opening on (read_directory_changes).
Hresult create_file(std::u16string_view path, std::uint32_t desired_access, std::uint32_t share_mode,
                    Disposition disposition, std::uint32_t flags, Handle* handle);
// Closes the handle; a file marked for deletion is deleted now (a failure of that is returned). A read of
// directory changes blocked on the handle ends with kOperationAborted.
Hresult close_handle(Handle handle);

// What the platform tells of an entry without opening it for its data: what a directory enumeration delivers
// for each entry, and what reading a path's metadata without following a reparse point gives.
struct FileMetadata {
  std::u16string name;  // the entry's own name
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;   // set with the reparse-point attribute only
  std::int64_t creation_time = 0;  // FILETIMEs, at full 100-nanosecond precision
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::uint64_t file_size = 0;  // 0 for a directory
  // The file's change number under a sync root: it changes with every change of the file's data or
  // last-write time (cloud_files::set_in_sync_state can make the marking depend on it); 0 elsewhere.
  std::int64_t usn = 0;
};
// The metadata of the entry at `path` itself (a link is not followed). kFileNotFound, or kPathNotFound when
// its folder is missing.
Hresult get_file_metadata(std::u16string_view path, FileMetadata* out);
// The same for the file of an open handle (also one from cloud_files::get_win32_handle_from_protected_handle).
Hresult get_file_information_by_handle(Handle handle, FileMetadata* out);
// The entries of the folder at `path`, without "." and "..". A folder under a sync root that populates on
// demand asks its provider first, as every enumeration of it does, and fails when the provider fails.
// kPathNotFound for a missing folder, kDirectoryInvalid for a file.
Hresult list_directory(std::u16string_view path, std::vector<FileMetadata>* entries);

// Deleting, moving and making entries by path, as a program (or the provider itself) does it. Under a sync
// root they go through its filter: deleting or moving a placeholder asks the provider first (a veto is
// kAccessDenied), an entry held by a handle that does not share deletion is kSharingViolation, and the
// watcher sees the change. `move_file` moves inside one sync root, out of one (to a path under none), into
// one from a path under none (the entry arrives as a plain file or folder, and the provider is not asked),
// or between plain paths; it replaces an existing file only with `replace_existing` (else kAlreadyExists).
Hresult delete_file(std::u16string_view path);
Hresult remove_directory(std::u16string_view path);
Hresult create_directory(std::u16string_view path);
Hresult move_file(std::u16string_view from, std::u16string_view to, bool replace_existing);

struct AttributeTagInfo {
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;
};
Hresult get_attribute_tag_info(Handle handle, AttributeTagInfo* out);
// Marks the file for deletion when its handle is closed; needs kDelete access. Under a sync root the provider
// is asked about a placeholder now: its veto is kAccessDenied here, and so is the deletion of a folder that
// is not empty (kDirNotEmpty).
Hresult set_delete_disposition(Handle handle, bool delete_file);

namespace notify_action {
constexpr std::uint32_t kAdded = 1;
constexpr std::uint32_t kRemoved = 2;
constexpr std::uint32_t kModified = 3;
constexpr std::uint32_t kRenamedOldName = 4;
constexpr std::uint32_t kRenamedNewName = 5;
}  // namespace notify_action

// Which changes a watcher asks for.
namespace notify_filter {
constexpr std::uint32_t kFileName = 0x1;
constexpr std::uint32_t kDirName = 0x2;
constexpr std::uint32_t kAttributes = 0x4;
constexpr std::uint32_t kSize = 0x8;
constexpr std::uint32_t kLastWrite = 0x10;
constexpr std::uint32_t kLastAccess = 0x20;
constexpr std::uint32_t kCreation = 0x40;
constexpr std::uint32_t kSecurity = 0x100;
}  // namespace notify_filter

// Waits (synchronously) for changes of the kinds in `filter` in the folder of `handle` (the root of a sync
// root, opened with kFileListDirectory; with `watch_subtree` also everything below it), and writes them into
// `buffer` as records of {next entry offset, action, name length in bytes, UTF-16 name relative to the
// folder}, each aligned to 4 bytes, the last with next entry offset 0; `*bytes_returned` is their length.
// Changes accumulate for each handle, from its opening on, in a buffer of the size of its first call's; when
// more changed than fits, the batch is lost and the call returns with 0 bytes. Errors: kInvalidHandle;
// kAccessDenied without kFileListDirectory access or when the sync root went away; kOperationAborted when
// the handle is closed while the call waits; kInvalidArg for a file or an empty filter; kNotUnderSyncRoot for
// a folder that is not a sync root's root (not modelled here).
Hresult read_directory_changes(Handle handle, std::span<std::uint8_t> buffer, bool watch_subtree, std::uint32_t filter,
                               std::uint32_t* bytes_returned);

}  // namespace ombrix_platform::win32
