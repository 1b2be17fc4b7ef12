#pragma once
// The web-view sign-in: a window with a browser view on the server's sign-in page. When the page's address
// reaches the server's token endpoint, the browser's cookies for the server's API become the bearer token.
// Runs on the tray thread with a message loop of its own; every callback of the browser arrives on that thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/ui.hpp"
#include "platform/webview/webview.hpp"

namespace ombrix_windows::gui::webview {

// The token; none when the user closed the window without signing in; or the failure's text. `server` is the
// normalized server URL (no trailing '/'); the browser profile is "webview" in the data folder; `insecure`
// accepts any certificate. Tray thread only.
std::expected<std::optional<std::string>, std::string> login(std::string_view server,
                                                              const std::filesystem::path& data, bool insecure);

// The window of the sign-in that `login` runs on this thread; none when it runs none.
ombrix_platform::ui::Window window();

// The window's procedure: its destruction ends the sign-in's loop.
std::int64_t wndproc(ombrix_platform::ui::Window window, std::uint32_t message, std::uint64_t first,
                     std::int64_t second);

// The browser runtime as installed: the first of its client-state keys (the current user's, then the local
// machine's 32-bit view, then its own) whose text value "EBWebView" names a folder holding the library
// "EBWebView/x64/EmbeddedBrowserWebView.dll" that loads and has the environment entry. None when no key does.
std::shared_ptr<ombrix_platform::webview::Runtime> locate_runtime();

// Whether a page address is the token endpoint of `server` (a byte-wise, case-sensitive prefix).
bool at_token_endpoint(std::string_view address, std::string_view server);

}  // namespace ombrix_windows::gui::webview
