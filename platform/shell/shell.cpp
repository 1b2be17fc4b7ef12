#include "platform/shell/shell.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/win32/wide.hpp"

namespace ombrix_platform::shell {

namespace {

struct State {
  std::mutex mu;
  std::vector<Notification> notifications;
  std::map<int, std::u16string> windows;
  std::vector<std::u16string> commands;
  int next_window = 1;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void change_notify(std::uint32_t event, std::uint32_t flags, std::u16string_view item1, std::u16string_view item2) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.notifications.push_back(Notification{event, flags, std::u16string(item1), std::u16string(item2)});
}

std::vector<Notification> notifications() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.notifications;
}

void clear_notifications() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.notifications.clear();
}

std::u16string file_url(const std::filesystem::path& folder) {
  std::string path = folder.lexically_normal().string(), out = "file://";
  if (path.empty() || path.front() != '/') out += '/';
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  while (out.size() > 8 && out.back() == '/') out.pop_back();
  return win32::widen(out);
}

int open_window(std::u16string location) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  int id = s.next_window++;
  s.windows[id] = std::move(location);
  return id;
}

void navigate(int window, std::u16string location) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (auto it = s.windows.find(window); it != s.windows.end()) it->second = std::move(location);
}

void close_window(int window) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.windows.erase(window);
}

void close_all_windows() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.windows.clear();
}

std::vector<std::u16string> window_locations() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::vector<std::u16string> out;
  for (const auto& [id, location] : s.windows) out.push_back(location);
  return out;
}

std::vector<std::pair<int, std::u16string>> windows() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return {s.windows.begin(), s.windows.end()};
}

void record_command(std::u16string command_line) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.commands.push_back(std::move(command_line));
}

std::vector<std::u16string> commands() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.commands;
}

void clear_commands() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.commands.clear();
}

}  // namespace ombrix_platform::shell
