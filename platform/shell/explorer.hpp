#pragma once
// The simulated Explorer on this machine: its open windows with the location each one shows, the change
// notifications programs sent it, and the log of what the shell started for programs and for the user (a
// verb chosen in Explorer). What a user would see, for the automation and the tests; the program itself
// reaches Explorer only through shell.hpp and COM (the window collection, com.hpp). Process-wide records;
// safe from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ombrix-core/runtime/clock.hpp"

namespace ombrix_platform::shell {

struct Notification {
  std::uint32_t event = 0;
  std::uint32_t flags = 0;
  std::u16string item1;
  std::u16string item2;
  friend bool operator==(const Notification&, const Notification&) = default;
};

void record_notification(Notification notification);
std::vector<Notification> notifications();
void clear_notifications();

// The location of a folder as an Explorer window reports it: "file:///" and the path with '/' separators,
// bytes outside unreserved characters and '/' percent-encoded (upper-case hexadecimal).
std::u16string file_url(const std::filesystem::path& folder);

// Opens an Explorer window showing `location` (a file URL from `file_url`, or any other location text such
// as a search result) and returns its number. It stays open until it is closed, as the user's windows do.
int open_window(std::u16string location);
// Opens the window that a program's request to show a folder opens (ShellExecute). Nobody on this machine
// looks at it or closes it (on a desktop the file manager shows the folder, and its listing through the mount
// is what counts), so it closes by itself `kProgramWindowLifetime` after it opened, as a person would close
// a window they looked at.
inline constexpr std::chrono::seconds kProgramWindowLifetime{30};
int open_program_window(std::u16string location);
void navigate(int window, std::u16string location);
void close_window(int window);
void close_all_windows();
// The open windows' locations, in the order the windows were opened.
std::vector<std::u16string> window_locations();
// The same with each window's number.
std::vector<std::pair<int, std::u16string>> windows();

// What Linux shows: a folder under a mounted sync root that another program than this one lists through the
// mount (ls, a file manager) counts as shown while the program holds it open and `kListedShownFor` after it
// let go of it. The FUSE front reports the opens and releases of its folders; the shell-windows collection
// shows these folders beside the Explorer windows.
inline constexpr std::chrono::seconds kListedShownFor{5};
void folder_opened(const std::filesystem::path& folder);
void folder_released(const std::filesystem::path& folder);
// The folders programs show now, as file URLs.
std::vector<std::u16string> listed_locations();
// What the shell-windows collection holds now: the windows' locations, then `listed_locations`.
std::vector<std::u16string> shown_locations();

// The clock by which program windows close and listed folders stop being shown: a test's ManualClock, or the
// system clock (null).
void set_clock(std::shared_ptr<ombrix_core::runtime::Clock> clock);

// The command lines the shell started, in order. Nothing is run on this machine from them.
void record_command(std::u16string command_line);
std::vector<std::u16string> commands();
void clear_commands();

}  // namespace ombrix_platform::shell
