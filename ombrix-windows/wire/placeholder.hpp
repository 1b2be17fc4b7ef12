#pragma once
// Operations on one local file or folder under the sync root: create a placeholder, read a path's placeholder
// state, mark a file in sync (making a plain file a placeholder), switch a folder's population on demand, and
// delete a clean placeholder. The adapter composes them into reconciliation, sweeps, pinning and the handling
// of local changes.
//
// Each takes the path in the platform's form (`abs_of`) and, where the platform stores or the text names it,
// the `RelPath`. Each runs synchronously on the calling thread, opens its own handle and closes it before it
// returns, also on failure; nothing is retried and only the creation and conversion steps write records
// (debug, target ombrix_windows::wire). Errors are of kind other, with the texts given at each function and a
// platform failure written as win32::hresult_text does, except the not-found of `delete_if_clean`.
// Safe from any thread; calls on different paths run side by side.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ombrix-windows/wire/paths.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/win32/files.hpp"

namespace ombrix_windows::wire {

using SystemTime = std::chrono::system_clock::time_point;

// What the platform's placeholder-state bits say of a path.
struct PlaceholderState {
  bool placeholder = false;  // a cloud file at all
  bool in_sync = false;      // the platform holds it as the server has it
  bool partial = false;      // not all of its data is on disk (a folder: still populated on demand)
  static PlaceholderState of(std::uint32_t state_bits);
  friend bool operator==(const PlaceholderState&, const PlaceholderState&) = default;
};

// The FILETIME a placeholder is given for the modification time `time` (`os::filetime_of`, truncated to
// 100 ns), except that a time before 1970 is 1970 itself.
std::int64_t placeholder_time(SystemTime time);
// The attributes a placeholder named `name` is created with: a name that begins with '.' is hidden and loses
// FILE_ATTRIBUTE_NORMAL, as such names are hidden where they come from.
std::uint32_t placeholder_attributes(std::string_view name, std::uint32_t attributes);

// Creates the placeholder of `rel` in its parent folder under `root`, in sync, with `size` and `modified` as
// its size and all four times, and the `RelPath`'s UTF-8 bytes as its identity. An entry of that name already
// there makes it fail and stays as it is. Error: "CfCreatePlaceholders {rel}: {platform error}".
IoResult<void> place(std::u16string_view root, const RelPath& rel, std::uint32_t attributes, std::uint64_t size,
                     SystemTime modified);
// `place` of a file (FILE_ATTRIBUTE_NORMAL), logged "place path={} size={}".
IoResult<void> create_placeholder(std::u16string_view root, const RelPath& rel, std::uint64_t size,
                                  SystemTime modified);
// `place` of a folder (FILE_ATTRIBUTE_DIRECTORY, size 0), logged "place dir path={}".
IoResult<void> create_dir_placeholder(std::u16string_view root, const RelPath& rel, SystemTime modified);

// One entry of `place_in`.
struct Placement {
  RelPath rel;
  std::uint32_t attributes = 0;  // FILE_ATTRIBUTE_NORMAL for a file, FILE_ATTRIBUTE_DIRECTORY for a folder
  std::uint64_t size = 0;
  SystemTime modified;
};
// `place` of several entries of the folder `dir`, all in one call to the platform, each logged as
// `create_placeholder` and `create_dir_placeholder` log theirs: the result of each, in order. A listing's
// entries go in together, so that the platform takes the folder once for all of them.
std::vector<IoResult<void>> place_in(std::u16string_view root, const RelPath& dir,
                                     std::span<const Placement> entries);

// The placeholder state of a file or folder, read through a handle that asks for no access and does not
// follow a link. Errors: "open {path}: {platform error}", "{path}: {state_of_handle's error}". A plain file
// or folder has all three flags false.
IoResult<PlaceholderState> placeholder_state(std::u16string_view path);
// The state from an open handle's attribute-tag information. Error: "attributes: {platform error}".
IoResult<PlaceholderState> state_of_handle(ombrix_platform::win32::Handle handle);

// Runs `operation` with a protected handle of `path` opened with `open_flags`, and closes the handle after it,
// whatever it returned. Error of the open: "CfOpenFileWithOplock: {platform error}".
IoResult<void> with_oplock(std::u16string_view path, std::uint32_t open_flags,
                           const std::function<IoResult<void>(ombrix_platform::cloud_files::ProtectedHandle)>& operation);

// Marks a placeholder in sync ("CfSetInSyncState {rel}: {}"), or makes a plain file or folder a placeholder
// in sync with the `RelPath` as its identity, logged "convert to placeholder path={}"
// ("CfConvertToPlaceholder {rel}: {}"; a file that anyone holds open cannot be converted).
IoResult<void> mark_in_sync(std::u16string_view path, const RelPath& rel);
// `mark_in_sync` after an upload that read the file when its last-write time was `expected`: when the time now
// differs, at full 100-ns precision, "{rel} modified since; leaving it out of sync" and nothing changes. The
// time is read through the protected handle that the mark then uses, together with the file's change number,
// and the mark passes that number, so that a write landing between the check and the mark fails the mark
// instead of being marked in sync unseen. Without `expected` it is `mark_in_sync`.
IoResult<void> mark_in_sync_if_unmodified(std::u16string_view path, const RelPath& rel,
                                          std::optional<std::filesystem::file_time_type> expected);
// Stops (true) or restarts (false) the platform's population on demand of a folder placeholder.
// Errors: "CfOpenFileWithOplock: {}", "CfUpdatePlaceholder: {}".
IoResult<void> mark_populated(std::u16string_view path, bool populated);

// Deletes a file only when it is a placeholder in sync, through a handle that shares nothing, so that no
// program holds the file meanwhile. A path already gone is an error of kind not-found without text.
// Errors: "open for delete {path}: {}" (a folder, a file held open), "delete {path}: {}", and
// "{path} is no longer a clean placeholder; not deleting".
IoResult<void> delete_if_clean(std::u16string_view path);
// Gives a file that is a placeholder in sync the size `size` and the time `modified` (all four times) in place,
// its data freed, and keeps it in sync: through a handle that shares nothing, so that no program holds the file
// meanwhile, and without a moment in which the name is missing. A path already gone is an error of kind
// not-found without text. Errors: "CfOpenFileWithOplock: {}" (a file held open), "{path} is no longer a clean
// placeholder; not updating", "CfUpdatePlaceholder: {}".
IoResult<void> update_if_clean(std::u16string_view path, std::uint64_t size, SystemTime modified);

}  // namespace ombrix_windows::wire
