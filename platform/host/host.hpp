#pragma once
// The platform's side of this process on this machine: its home folder, the machine's registry, and the sync
// roots it serves.
//
// A registered sync root is served as on Windows, where the cloud filter is always there: registering a root
// (sync_root.hpp), and starting the platform for each root registered for the current user, opens the root's
// filter and mounts its FUSE front over the root folder itself, so that every program meets placeholders
// there; unregistering it and the end of the process unmount it again (a `std::quick_exit` too, which only
// detaches the mounts). The filter's data lives in a backing folder of the platform's own, one per sync-root
// id, under the home folder: while no process serves the root, its folder is an empty mount point, and no
// program can read a placeholder's missing data as zeros. What the
// folder itself holds when it is attached is moved into the backing folder first (a name the backing folder
// has already gets a free one), so that nothing is hidden under the mount or lost.
//
// The platform starts once per process, at the first call that meets the machine's state (the registry, a
// sync root, a file under one): it clears the mounts of ours that a process which ended without unmounting
// left behind (programs see them as "transport endpoint is not connected"), then serves every root registered
// for the current user, and the automation socket (with the sync root's commands while a root is served). A
// served root answers its callbacks within `Settings::callback_timeout`.
//
// Internal to the platform; the program never calls it (the tests choose their machine through
// testing/platform/machine.hpp). Safe from any thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::registry {
class Registry;
}
namespace ombrix_platform::filter {
class Filter;
}

namespace ombrix_platform::host {

// How long a served root waits for its provider's answer to a callback: longer than the sync engine's
// directory rename, which may flush pending work for 60 s before it moves the folder on the server, so that a
// slow flush never cancels the user's rename while the server's move goes ahead.
inline constexpr std::chrono::milliseconds kCallbackTimeout{180'000};

struct Settings {
  std::optional<std::filesystem::path> home;          // none: nothing can be served
  std::shared_ptr<registry::Registry> registry;       // the machine's registry
  bool mount = true;  // false: served in process only, the root folder being its own backing folder (tests)
  std::chrono::milliseconds callback_timeout = kCallbackTimeout;
  bool automation = true;  // serve the automation socket (automation/control.hpp) from the start
  // Where the current user's Run values show as XDG autostart entries (registry/autostart.hpp); none: nowhere.
  std::optional<std::filesystem::path> autostart;
};

// The platform's home folder: $OMBRIX_PLATFORM_HOME, else ".ombrix-platform" in the user's home folder ($HOME,
// else the user database's); none when none of them names one.
std::optional<std::filesystem::path> default_home();

// The folder a Linux desktop reads its log-in programs from: "autostart" in $XDG_CONFIG_HOME when that is an
// absolute path, else in ".config" of the user's home folder; none when there is no home folder.
std::optional<std::filesystem::path> default_autostart();

// Starts the platform in this process (once; later calls return at once).
void start();

// The home folder of the settings in force.
std::optional<std::filesystem::path> home();
// The machine's registry: kept under {home}/registry; in memory alone (and said so) without a home.
std::shared_ptr<registry::Registry> registry();
// The autostart folder of the settings in force.
std::optional<std::filesystem::path> autostart();

// Serves the root folder `root` of the registration `id`. Serving it again under the same id does nothing.
// kPathNotFound without a home; kFail when the mount fails or the folder's entries cannot be moved (logged).
win32::Hresult serve(std::u16string_view id, const std::filesystem::path& root);
// Stops serving `root`: unmounts it and closes its filter. With `unregistered`, the backing folder goes too:
// files with all their data move back into the root folder as plain files, placeholders without it go (their
// data is the provider's), and what cannot move stays in the backing folder, said so in the log.
void unserve(const std::filesystem::path& root, bool unregistered);
// The filter serving `root`, or null.
std::shared_ptr<filter::Filter> served(const std::filesystem::path& root);
// The served roots, in the order they were served.
std::vector<std::filesystem::path> served_roots();

// Replaces the settings for the whole process, after unserving what was served: for tests, which choose their
// machine before any call. Nothing registered under the new settings is served until registered again, and no
// stale mount is looked for: `start` has nothing left to do.
void install(Settings settings);
// Unserves every root (what the end of the process does).
void stop();

// Whether the process serves an automation socket now (someone may answer the headless windows' boxes).
bool automation_served();

}  // namespace ombrix_platform::host
