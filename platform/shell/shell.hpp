#pragma once
// The shell as programs call it: change notifications to Explorer, and starting a target with a verb (a
// folder or a file path, a namespace path "shell:::{CLSID}\...", or "explorer.exe" with "/select,"...""),
// as a program opens a folder in Explorer or shows a file in its folder.
//
// On this machine Explorer is simulated (explorer.hpp keeps its windows and logs, for the automation and the
// tests): a notification is recorded; a started target is recorded in the shell's command log, resolved to
// the folder it stands for (a namespace path through the registered sync root whose namespace class it
// names) and shown in a window of the simulated Explorer; and on a desktop (a session bus in the environment)
// the desktop's file manager is asked to show the folder, or the item in its folder, over D-Bus
// (org.freedesktop.FileManager1) with a file URI. Nothing is ever run from a command line built from a path.
// Safe from any thread.

#include <cstdint>
#include <string_view>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::shell {

namespace change_event {
constexpr std::uint32_t kRenameItem = 0x1;
constexpr std::uint32_t kCreate = 0x2;
constexpr std::uint32_t kDelete = 0x4;
constexpr std::uint32_t kMkdir = 0x8;
constexpr std::uint32_t kRmdir = 0x10;
constexpr std::uint32_t kAttributes = 0x800;
constexpr std::uint32_t kUpdateDir = 0x1000;
constexpr std::uint32_t kUpdateItem = 0x2000;
constexpr std::uint32_t kAssocChanged = 0x08000000;
}  // namespace change_event

namespace change_flags {
constexpr std::uint32_t kIdList = 0x0;
constexpr std::uint32_t kPathW = 0x5;
constexpr std::uint32_t kFlush = 0x1000;
}  // namespace change_flags

// Tells Explorer that something changed; recorded in order.
void change_notify(std::uint32_t event, std::uint32_t flags, std::u16string_view item1, std::u16string_view item2 = {});

// How a started program's window is shown.
namespace show {
constexpr int kHide = 0;
constexpr int kShowNormal = 1;
}  // namespace show

// Starts `file` with `verb` ("open", or empty for the default verb) and `parameters`, in `directory` (empty:
// the caller's). kFileNotFound when the target, or the item to select, does not exist; kInvalidArg for an
// empty target or a verb other than "open"; kNotImplemented for a program other than Explorer.
win32::Hresult shell_execute(std::u16string_view verb, std::u16string_view file, std::u16string_view parameters,
                             std::u16string_view directory, int show_command);

}  // namespace ombrix_platform::shell
