#pragma once
// The simulated Explorer on this machine: its open windows with the location each one shows, the change
// notifications programs sent it, and the log of what the shell started for programs and for the user (a
// verb chosen in Explorer). What a user would see, for the automation and the tests; the program itself
// reaches Explorer only through shell.hpp and COM (the window collection, com.hpp). Process-wide records;
// safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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
// as a search result) and returns its number.
int open_window(std::u16string location);
void navigate(int window, std::u16string location);
void close_window(int window);
void close_all_windows();
// The open windows' locations, in the order the windows were opened.
std::vector<std::u16string> window_locations();
// The same with each window's number.
std::vector<std::pair<int, std::u16string>> windows();

// The command lines the shell started, in order. Nothing is run on this machine from them.
void record_command(std::u16string command_line);
std::vector<std::u16string> commands();
void clear_commands();

}  // namespace ombrix_platform::shell
