#pragma once
// The login dialog: asks for the server, checks that it answers as a Quillmere server, hands over to the
// web-view sign-in for the token, and on success sends the main loop a Login with the normalized server and
// the token. Runs on the tray thread, which it blocks until it returns (its own loops take the thread's
// messages meanwhile; the server check takes none).

#include <cstdint>
#include <optional>

#include "platform/ui/ui.hpp"

namespace ombrix_windows::gui::login {

// The ids of the dialog's server field and buttons.
inline constexpr int kServerField = 101;
inline constexpr int kLoginButton = 1;   // the OK command
inline constexpr int kCancelButton = 2;  // the Cancel command

// Tray thread only. Shows the dialog at most once, runs at most one server check and one web-view sign-in.
// One sign-in at a time: called while one is under way (its dialog or its page is up), it brings that window
// to the front and returns.
void prompt_login();

// The dialog's window procedure: the close box and Cancel give false, Login gives true.
std::int64_t login_wndproc(ombrix_platform::ui::Window window, std::uint32_t message, std::uint64_t first,
                           std::int64_t second);
// The dialog's modal loop: runs until Login, Cancel or the close box; none when a quit message ended it (the
// quit is posted again for the tray loop).
std::optional<bool> pump(ombrix_platform::ui::Window dialog);

}  // namespace ombrix_windows::gui::login
