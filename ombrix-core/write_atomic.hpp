#pragma once
// `write_atomic`: replaces a file's whole content so that a reader sees either the old file or the new one.
//
// The bytes go to a temporary file beside the target (the target's full name plus ".tmp"), which is flushed
// to disk (data and metadata) and then renamed over the target; the folder is flushed after the rename.
//
// What holds after a crash of the program or of the system (on a local file system that honours fsync on
// files and folders, as ext4, XFS and btrfs do):
// - once the call has returned success, the target holds the new bytes and keeps them;
// - a crash at any point of the call leaves the target whole: the old bytes, or the new bytes in full, never
//   a mix or an empty file (the data is on disk before the rename makes it the target);
// - before the rename has completed the target holds its old bytes; a temporary file may be left beside it.
// Not guaranteed: which of two concurrent writers of one target wins (the last rename), nor anything on file
// systems that reorder a rename before the data it names (some network and FUSE file systems).
//
// Blocking; takes no lock. Safe from any thread.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "ombrix-core/io_error.hpp"

namespace ombrix_core {

// Steps, in order: remove whatever holds the temporary name (a file left by an earlier failure, with
// whatever mode it had, or a link someone placed there: it is removed, never opened or followed); create the
// temporary file afresh, exclusively, with mode 0600 whatever the umask (the configuration it serves holds a
// bearer token); write every byte; flush data and metadata; close; rename over the target; flush the folder.
// The first failing step ends the call with its error unchanged; a failed close is not reported. An error
// from the last step means the new bytes are in place but may not survive a system crash. The temporary file
// is closed on every path but not removed after a failure; the next call replaces it. The target's folder
// must exist; it is not created here.
IoResult<void> write_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes);
IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ombrix_core
