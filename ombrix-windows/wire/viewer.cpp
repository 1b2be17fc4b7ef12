/*
 * Runs the viewer thread. `spawn` starts a detached thread that calls `view_loop`. `view_loop`
 * enters a single-threaded COM apartment and then, until the receiver closes, polls
 * `shown_folders`, hands each result to `report` and sleeps. `shown_folders` lists Explorer
 * windows through the ShellWindows object and maps each window's location to a folder under the
 * root. `report` sends each folder with a newly-shown flag against the previous poll's set, which
 * `view_loop` keeps between rounds.
 */
#include "ombrix-windows/wire/viewer.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "platform/com/com.hpp"

namespace ombrix_windows::wire::viewer {

namespace {

namespace com = ombrix_platform::com;
namespace log = ombrix_core::log;
namespace text = ombrix_core::text;
namespace win32 = ombrix_platform::win32;

constexpr std::string_view kTarget = "ombrix_windows::wire::viewer";

}  // namespace

bool report(std::set<RelPath> shown, std::set<RelPath>& previous, const Sender& sender) {
  for (const RelPath& folder : shown)
    if (!sender.send({folder, !previous.contains(folder)})) return false;
  previous = std::move(shown);
  return true;
}

std::optional<std::set<RelPath>> shown_folders(std::u16string_view root) {
  com::Ptr<com::IShellWindows> windows;
  if (win32::failed(com::create_instance(com::kShellWindowsClsid, nullptr, com::context::kLocalServer,
                                         com::IShellWindows::kIid, windows.put_void())))
    return std::nullopt;
  std::int32_t count = 0;
  if (win32::failed(windows->get_count(&count))) return std::nullopt;
  std::set<RelPath> shown;
  for (std::int32_t i = 0; i < count; ++i) {
    com::Ptr<com::IDispatch> item;
    // A failed or null item is skipped; it does not fail the whole poll.
    if (win32::failed(windows->item(com::Variant::int32(i), item.put())) || !item) continue;
    auto browser = item.as<com::IWebBrowser2>();
    std::u16string url;
    if (!browser || win32::failed(browser->get_location_url(&url))) continue;
    // `location_folder` gives none for locations outside `root`, so those windows add nothing.
    if (auto folder = location_folder(root, url)) shown.insert(std::move(*folder));
  }
  return shown;
}

void view_loop(PlatformPath root, Sender sender, std::chrono::milliseconds interval) {
  if (win32::Hresult hr = com::initialize(com::Apartment::SingleThreaded); win32::failed(hr)) {
    log::error(kTarget, "viewer CoInitializeEx: {}", win32::hresult_text(hr));
    return;
  }
  std::set<RelPath> previous;
  while (!sender.is_closed()) {
    // A failed poll becomes an empty set, which sends nothing but empties `previous`, so the next
    // successful poll reports every folder as new.
    if (!report(shown_folders(root).value_or(std::set<RelPath>{}), previous, sender)) return;
    // The receiver is checked once per round, so a closed channel is noticed within one interval
    // or at the next send.
    std::this_thread::sleep_for(interval);
  }
}

IoResult<void> spawn(PlatformPath root, Sender sender, std::chrono::milliseconds interval) {
  try {
    std::thread([root = std::move(root), sender = std::move(sender), interval]() mutable {
      ::pthread_setname_np(::pthread_self(), "ombrix-viewer");
      view_loop(std::move(root), std::move(sender), interval);
    }).detach();
  } catch (const std::system_error& e) {
    // `std::thread` throws `system_error` when it cannot start a thread; its code becomes the
    // returned `IoError`.
    return std::unexpected(IoError::from_error_code(e.code()));
  }
  return {};
}

}  // namespace ombrix_windows::wire::viewer
