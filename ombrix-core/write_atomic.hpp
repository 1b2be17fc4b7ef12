#pragma once
// `write_atomic`: replaces a file's whole content so that a reader sees either the old file or the new one.
//
// The bytes go to a temporary file beside the target (the target's full name plus ".tmp"), which is flushed
// to disk (data and metadata) and then renamed over the target. A crash or a full disk before the rename
// leaves the target untouched. Blocking; takes no lock: two writers of one target race on the one temporary
// name and the last rename wins. Safe from any thread.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "ombrix-core/io_error.hpp"

namespace ombrix_core {

// Steps, in order: create or truncate the temporary file (a new one gets mode 0600: the configuration it
// serves holds a bearer token), write every byte, flush data and metadata, close, rename over the target.
// The first failing step ends the call with its error unchanged; a failed close is not reported. The
// temporary file is closed on every path but not removed after a failure: the next call truncates and
// reuses it. The target's folder must exist; it is not created here.
IoResult<void> write_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes);
IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ombrix_core
