/*
 * Watches the sync root for on-disk changes and streams each changed path over a channel. `spawn`
 * opens a listing handle on the root and moves it into a detached thread running `watch_loop`.
 * That loop reads batches of change records into one reused buffer, turns each batch into relative
 * paths with `changed_paths` and sends them in order. The thread closes the handle when the loop
 * ends. `spawn` closes the handle itself only when the thread cannot be started.
 */
#include "ombrix-windows/wire/watcher.hpp"

#include <pthread.h>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/platform_error.hpp"

namespace ombrix_windows::wire::watcher {

namespace {

namespace log = ombrix_core::log;
namespace text = ombrix_core::text;
namespace win32 = ombrix_platform::win32;

constexpr std::string_view kTarget = "ombrix_windows::wire::watcher";
}  // namespace

IoResult<void> spawn(std::u16string_view root, Sender sender, Reporting reporting) {
  win32::Handle handle = 0;
  win32::Hresult hr = win32::create_file(root, win32::access::kFileListDirectory,
                                         win32::share::kRead | win32::share::kWrite | win32::share::kDelete,
                                         win32::Disposition::OpenExisting, win32::file_flag::kBackupSemantics, &handle);
  if (win32::failed(hr))
    return platform_error(fmt::format("watch {}", text::utf8_from_utf16(root)), hr);
  // If the thread cannot be started, the lambda never ran and the handle is still `spawn`'s to
  // close. After `detach`, the thread owns it.
  try {
    std::thread([handle, sender = std::move(sender), reporting = std::move(reporting)]() mutable {
      ::pthread_setname_np(::pthread_self(), "ombrix-watcher");
      watch_loop(handle, std::move(sender), std::move(reporting));
    }).detach();
  } catch (const std::system_error& e) {
    win32::close_handle(handle);
    return std::unexpected(IoError::from_error_code(e.code()));
  }
  return {};
}

void watch_loop(win32::Handle handle, Sender sender, Reporting reporting) {
  constexpr std::uint32_t kFilter = win32::notify_filter::kFileName | win32::notify_filter::kDirName |
                                    win32::notify_filter::kAttributes | win32::notify_filter::kSize |
                                    win32::notify_filter::kLastWrite;
  std::vector<std::uint8_t> buffer(kBufferSize);
  // `open` turns false once a send finds the receiver gone. `is_closed` is checked only between
  // reads, so a read that is already waiting notices a dropped receiver only at the next change
  // under the root.
  for (bool open = true; open && !sender.is_closed();) {
    std::uint32_t returned = 0;
    if (win32::Hresult hr = win32::read_directory_changes(handle, buffer, true, kFilter, &returned); win32::failed(hr)) {
      // Once nobody listens (the session ended, and its root may be gone with it) a failed read is the end.
      std::string why = win32::hresult_text(hr);
      if (sender.is_closed()) log::debug(kTarget, "ReadDirectoryChangesW after the session ended: {}", why);
      else log::error(kTarget, "ReadDirectoryChangesW: {}; local change detection stopped", why);
      break;
    }
    // A successful read that returns zero bytes means the records did not fit the buffer, so that
    // batch is lost. The loop keeps watching instead of stopping.
    if (returned == 0) {
      log::warn(kTarget, "watch buffer overflow: some local changes may be missed");
      continue;
    }
    // Only the first `returned` bytes were written by this read. The rest of the buffer may still
    // hold an earlier batch.
    for (RelPath& path : changed_paths(std::span(buffer).first(returned))) {
      if (reporting) reporting(path);
      // A failed send drops the rest of this batch, and the `false` left in `open` ends the outer
      // loop before another read.
      if (!(open = sender.send(std::move(path)))) break;
    }
  }
  win32::close_handle(handle);
}

}  // namespace ombrix_windows::wire::watcher
