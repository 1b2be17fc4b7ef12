#pragma once
// File handles as the platform's file functions use them: open with access, sharing and flags, read a file's
// attribute-tag information, mark it for deletion when its handle closes, and read the change records of a
// folder tree.
//
// Paths under an open sync root go through its filter, so a deletion through a handle asks the provider
// first, and the attribute-tag information carries the placeholder state; other paths are plain local files.
// Handles are process-wide numbers; safe from any thread.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::win32 {

using Handle = std::int64_t;

namespace access {
constexpr std::uint32_t kFileListDirectory = 0x1;
constexpr std::uint32_t kFileReadAttributes = 0x80;
constexpr std::uint32_t kDelete = 0x10000;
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

// Opens an existing file or (with kBackupSemantics) folder; only OpenExisting is supported. A folder without
// kBackupSemantics is kAccessDenied; a missing path kFileNotFound (kPathNotFound when its folder is missing).
std::expected<Handle, Hresult> create_file(std::u16string_view path, std::uint32_t desired_access,
                                           std::uint32_t share_mode, Disposition disposition,
                                           std::uint32_t flags);
// Closes the handle; a file marked for deletion is deleted now (a failure of that is returned).
Hresult close_handle(Handle handle);

struct AttributeTagInfo {
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;
};
Hresult get_attribute_tag_info(Handle handle, AttributeTagInfo* out);
// Marks the file for deletion when its handle is closed; needs kDelete access.
Hresult set_delete_disposition(Handle handle, bool delete_file);

namespace notify_action {
constexpr std::uint32_t kAdded = 1;
constexpr std::uint32_t kRemoved = 2;
constexpr std::uint32_t kModified = 3;
constexpr std::uint32_t kRenamedOldName = 4;
constexpr std::uint32_t kRenamedNewName = 5;
}  // namespace notify_action

// Waits for changes below the folder of `handle` (the root of a sync root) and returns them as records of
// {next entry offset, action, name length in bytes, UTF-16 name relative to the folder}, each aligned to
// 4 bytes, in at most `buffer_length` bytes. When more changed than fits, the batch is lost and the result is
// empty. A folder that is not a sync root's root is kNotUnderSyncRoot.
std::expected<std::vector<std::uint8_t>, Hresult> read_directory_changes(Handle handle, std::size_t buffer_length);

}  // namespace ombrix_platform::win32
