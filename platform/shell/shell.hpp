#pragma once
// The shell as programs see it on this machine: the change notifications programs send to Explorer, the
// Explorer windows that are open with the folder each one shows, and the commands the shell ran.
//
// Both are process-wide records: tests and the automation read the notifications and open or close windows.
// Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct Notification {
  std::uint32_t event = 0;
  std::uint32_t flags = 0;
  std::u16string item1;
  std::u16string item2;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// Tells Explorer that something changed; recorded in order.
void change_notify(std::uint32_t event, std::uint32_t flags, std::u16string_view item1,
                   std::u16string_view item2 = {});
std::vector<Notification> notifications();
void clear_notifications();

// The location of a folder as an Explorer window reports it: "file:///" and the path with '/' separators,
// bytes outside unreserved characters and '/' percent-encoded (upper-case hexadecimal).
std::u16string file_url(const std::filesystem::path& folder);

// Opens an Explorer window showing `location` (a file URL from `file_url`, or any other location text such
// as a search result) and returns its number.
int open_window(std::u16string location);
void navigate(int window, std::u16string location);
void close_window(int window);
void close_all_windows();
// The open windows' locations, in the order the windows were opened.
std::vector<std::u16string> window_locations();
// The same with each window's number.
std::vector<std::pair<int, std::u16string>> windows();

// The command lines that the shell ran for the user (a verb chosen in Explorer), in order. Nothing is
// started on this machine: the log is what tests and people look at.
void record_command(std::u16string command_line);
std::vector<std::u16string> commands();
void clear_commands();

}  // namespace ombrix_platform::shell
