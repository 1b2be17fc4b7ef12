/*
 * Gives the pin operations as thin wrappers over the cloud-files calls. Four of them go through
 * with_oplock with write access, make one call on the protected handle and turn a failing HRESULT
 * into an error named after that call. notify sends two shell change notifications, first for the
 * item and then for its folder.
 */
#include "ombrix-windows/wire/pin.hpp"

#include <functional>

#include "ombrix-windows/wire/placeholder.hpp"
#include "ombrix-windows/wire/platform_error.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/shell/shell.hpp"

namespace ombrix_windows::wire::pin {

namespace {

namespace cf = ombrix_platform::cloud_files;
namespace win32 = ombrix_platform::win32;
namespace shell = ombrix_platform::shell;

// One platform call with a protected handle opened for writing; `name` names the call in its error.
IoResult<void> with_handle(std::u16string_view path, std::string_view name,
                           const std::function<win32::Hresult(cf::ProtectedHandle)>& call) {
  // A failure to open comes from with_oplock under its own name, "CfOpenFileWithOplock"; `name`
  // only labels a failure of the inner call.
  return with_oplock(path, cf::open_flags::kWriteAccess, [&](cf::ProtectedHandle handle) -> IoResult<void> {
    if (win32::Hresult hr = call(handle); win32::failed(hr))
      return platform_error(name, hr);
    return {};
  });
}

}  // namespace

IoResult<void> set_pinned(std::u16string_view path) {
  return with_handle(path, "CfSetPinState", [](cf::ProtectedHandle h) {
    return cf::set_pin_state(h, cf::PinState::Pinned, cf::pin_flags::kNone);
  });
}

IoResult<void> hydrate(std::u16string_view path) {
  return with_handle(path, "CfHydratePlaceholder", [](cf::ProtectedHandle h) {
    // Offset 0 and length -1 cover the whole file; the last argument is the flags.
    return cf::hydrate_placeholder(h, 0, -1, 0);
  });
}

IoResult<void> dehydrate(std::u16string_view path) {
  return with_handle(path, "CfDehydratePlaceholder", [](cf::ProtectedHandle h) {
    return cf::dehydrate_placeholder(h, 0, -1, 0);
  });
}

IoResult<void> pending(std::u16string_view path) {
  return with_handle(path, "CfSetInSyncState", [](cf::ProtectedHandle h) {
    // The null change number sets the state without first checking that the file is unchanged.
    return cf::set_in_sync_state(h, cf::InSyncState::NotInSync, cf::in_sync_flags::kNone, nullptr);
  });
}

void notify(std::u16string_view path) {
  // The item is notified before its folder, and the pin test checks that order.
  shell::change_notify(shell::change_event::kUpdateItem, shell::change_flags::kPathW, path);
  shell::change_notify(shell::change_event::kUpdateDir, shell::change_flags::kPathW, path);
}

}  // namespace ombrix_windows::wire::pin
