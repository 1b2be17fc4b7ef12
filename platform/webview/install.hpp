#pragma once
// The web view's runtime as it is installed on this machine, for programs that look for it as they do on
// Windows: the key HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\ClientState\{F3017226-...}
// (kClientStateKey) with the text value "EBWebView" naming the installation folder, and in that folder the
// library "EBWebView/x64/EmbeddedBrowserWebView.dll", which load_library (webview.hpp) loads. Its entry runs
// the browser that this process has (WebKitGTK with the GTK windows, else the headless one).
//
// Internal to the platform: its host writes them when it starts (host.hpp). Safe from any thread.

#include <filesystem>
#include <string_view>

namespace ombrix_platform::registry {
class Registry;
}

namespace ombrix_platform::webview {

inline constexpr std::u16string_view kClientStateKey =
    u"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// What the library file holds on this machine.
inline constexpr std::string_view kLibraryMark = "ombrix-platform web view runtime\n";

// Writes the installation key into `registry` and the library into "webview-runtime" under `home` (the
// platform's home), when they are not there yet. A failure is logged; the runtime is then not found.
void install_runtime(registry::Registry& registry, const std::filesystem::path& home);

}  // namespace ombrix_platform::webview
