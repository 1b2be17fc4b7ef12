#pragma once
// The viewer thread "ombrix-viewer": every 2 seconds, reports which folders under the sync root are open in
// Explorer windows, each with whether it was not shown at the previous poll, so that the main loop refreshes
// what the user looks at.
//
// It is never joined and ends by itself within one poll once the receiving end of its channel is gone. Its COM
// objects live on its own single-threaded apartment and are made anew at every poll; nothing is held across
// the sleep. Records have the target ombrix_windows::wire::viewer.

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-windows/wire/paths.hpp"

namespace ombrix_windows::wire::viewer {

using Sender = ombrix_core::runtime::Sender<std::pair<RelPath, bool>>;

inline constexpr std::chrono::milliseconds kPollInterval{2000};

// Starts the detached thread; its start failure is returned. `interval` is the time between polls.
IoResult<void> spawn(PlatformPath root, Sender sender, std::chrono::milliseconds interval = kPollInterval);
// The thread's body: enters a single-threaded apartment (a failure is logged "viewer CoInitializeEx: {}" and
// ends the thread), then polls while the receiver is there.
void view_loop(PlatformPath root, Sender sender, std::chrono::milliseconds interval);

// One poll: the folders under `root` that Explorer windows show now (`location_folder` of each window's
// location), or none when the window collection or its count cannot be had (a window whose location cannot be
// read is passed over).
std::optional<std::set<RelPath>> shown_folders(std::u16string_view root);
// Sends every folder of `shown` in ascending order, newly shown when `previous` lacks it, then makes `shown`
// the previous set. False when the receiver is gone.
bool report(std::set<RelPath> shown, std::set<RelPath>& previous, const Sender& sender);

}  // namespace ombrix_windows::wire::viewer
