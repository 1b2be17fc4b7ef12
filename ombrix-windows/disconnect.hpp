#pragma once
// Ending a session: `disconnect` takes apart what `login` (session.hpp) built, in one of two ways.
//
// Keeping (Quit): the engine gets up to 30 s to upload what is pending, the clean placeholders are removed,
// and only when that emptied the sync-root folder is the root unregistered (through the sync-root manager,
// else from Cloud Files); the saved sign-in stays for the next start. An upload still under way after the 30 s
// is cancelled, never finished on the server, and stays journaled: the next start plays it.
//
// Forgetting (Logout, and a Login while signed in): the engine also gets up to 30 s to upload what is
// pending, then its pending work is forgotten, the root is disconnected (it stays registered), the saved
// token forgotten, and the sync-root folder emptied; the server session is closed and the web view's cookies
// for the server deleted, so that no credential of that sign-in stays on disk. Nothing the server does not
// have is deleted: every entry that is not a placeholder in sync with the server (new files and folders,
// edited files, links) is first moved into a dated folder beside the data folder, and the user is told once
// where it is. When an entry cannot be moved, nothing is deleted. An emptied folder is populated again at the
// next sign-in's first look.
//
// Both ways log "disconnecting", show "syncing" with the rates and the click action cleared while they run,
// and stop the change feed, the probe and a sweep under way first; after the flush the engine's scheduler
// ends and nothing places a placeholder any more, so that the folder stays as the end leaves it. `disconnect` never fails: each failure is
// logged and passed over. It runs in the main task; the platform's file calls run on the blocking pool, and
// they reach the folder only through the platform. Records have the target ombrix_windows.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix-core/io_error.hpp"
#include "ombrix-windows/gui/tray.hpp"
#include "ombrix-windows/session.hpp"

namespace ombrix_windows {

// How a forgetting disconnect tells the user where local work was kept: by default an information box on a
// thread of its own, so that the main loop goes on while the box waits for the user.
using TellUser = std::function<void(std::string text)>;
void tell_in_a_box(std::string text);

Task<void> disconnect(gui::Tray tray, Session session, bool forget, Program program, TellUser tell = tell_in_a_box);

// The folder beside `data` that keeps a sign-out's local work: "{data's name} unsynced {local date and time}"
// ("Quillmere unsynced 2026-01-31 08.05.09"), with " (2)", " (3)", ... when that name is taken.
std::filesystem::path unsynced_folder(const std::filesystem::path& data, std::chrono::system_clock::time_point now);

// What `keep_unsynced` did: how many entries it moved into `folder` (none moved: no folder was made), and the
// first entry it could not move, with the error.
struct Kept {
  std::filesystem::path folder;
  std::size_t moved = 0;
  std::optional<std::string> failure;
};
// Moves every entry under the sync-root folder `root` that is not a placeholder in sync into `folder` (made
// when the first one moves), at the same place below it. Folders that are placeholders are looked into, those
// never populated too; placeholders in sync or without their data are what the server has and stay.
// The root must no longer be connected, so that nothing populates or hydrates while it is walked.
Kept keep_unsynced(const std::filesystem::path& root, const std::filesystem::path& folder);

// Deletes every entry of the sync-root folder (folders with all they hold, links and files as single
// entries), through the platform. Stops at the first failure, with the platform's error.
ombrix_core::IoResult<void> wipe(const std::filesystem::path& root);

}  // namespace ombrix_windows
