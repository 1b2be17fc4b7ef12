#pragma once
// The watcher thread "ombrix-watcher": reports every path under the sync root that changes on disk, as the
// platform's directory-change records name it, to the session's main loop (local-change handling).
//
// It owns its handle of the root and a 64 KiB record buffer, is never joined, and ends by itself once the
// receiving end of its channel is gone: it notices at the next change under the root. A failed read stops it
// for good (local changes then go unnoticed until the next sign-in), an error unless the receiver is already
// gone (the session ended and unmounted its root). Records have the target
// ombrix_windows::wire::watcher.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-windows/wire/paths.hpp"
#include "platform/win32/files.hpp"

namespace ombrix_windows::wire::watcher {

using Sender = ombrix_core::runtime::Sender<RelPath>;
// Told of each path on the watcher thread right before it is sent: whoever handles the paths learns that one
// is on its way before the receiving end can have it.
using Reporting = std::function<void(const RelPath&)>;

inline constexpr std::size_t kBufferSize = 64 * 1024;

// Opens the root for listing (shared for reading, writing and deletion) and starts the detached thread.
// Errors: "watch {root}: {platform error}", or the thread's start failure; the sender is dropped with them.
IoResult<void> spawn(std::u16string_view root, Sender sender, Reporting reporting = {});
// The thread's body: reads batches of changes (names, attributes, size, last write; the whole subtree) and
// sends each `changed_paths` path (told to `reporting` first) until the read fails or the receiver is gone,
// then closes the handle.
void watch_loop(ombrix_platform::win32::Handle handle, Sender sender, Reporting reporting = {});

}  // namespace ombrix_windows::wire::watcher
