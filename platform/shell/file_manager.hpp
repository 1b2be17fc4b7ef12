#pragma once
// The desktop's file manager, asked over the session bus (org.freedesktop.FileManager1) to show folders, or
// items in their folders, by file URI. Without a session bus in the environment (DBUS_SESSION_BUS_ADDRESS)
// nobody is asked. Internal to the shell. Blocks for the answer (at most a few seconds); safe from any thread.

#include <string>
#include <string_view>

namespace ombrix_platform::shell {

enum class Show { Folder, Item };

// Whether a session bus is there to ask.
bool desktop();
// Asks the file manager: empty when it answered, else why not.
std::string ask_file_manager(Show what, std::string_view uri);

}  // namespace ombrix_platform::shell
