#pragma once
// Pinning and hydration of one placeholder, and telling Explorer that an item changed, for the pin walker and
// the handling of local changes.
//
// Each of the first four opens the path with a protected handle for writing, makes one platform call and
// closes the handle whatever the call returned. They run synchronously and keep nothing between calls; errors
// are of kind other with the texts given. Safe from any thread.

#include "ombrix-windows/wire/paths.hpp"

namespace ombrix_windows::wire::pin {

// Pins the file or folder itself (not its children: the walker spreads pins). There is no unpin here.
// Errors: "CfOpenFileWithOplock: {}", "CfSetPinState: {}".
IoResult<void> set_pinned(std::u16string_view path);
// Brings all of a file's data onto the disk; the platform fetches it through the fetch callback and returns
// when it is there. Error: "CfHydratePlaceholder: {}".
IoResult<void> hydrate(std::u16string_view path);
// Frees a file's data. Error: "CfDehydratePlaceholder: {}".
IoResult<void> dehydrate(std::u16string_view path);
// Marks the path not in sync (a pin walk is running below it). Error: "CfSetInSyncState: {}".
IoResult<void> pending(std::u16string_view path);
// Tells Explorer to redraw the item and its folder view (its state icon). Cannot fail.
void notify(std::u16string_view path);

}  // namespace ombrix_windows::wire::pin
