#include "platform/shell/explorer.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"
#include "platform/win32/path.hpp"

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
  // Never destroyed: a detached platform thread (the watcher, the viewer) may still call in while the process exits.
  static auto* s = new State;
  return *s;
}

}  // namespace

void record_notification(Notification notification) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.notifications.push_back(std::move(notification));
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
  out += ombrix_core::text::percent_encode(path, [](unsigned char c) { return ombrix_core::text::is_unreserved(c) || c == '/'; });
  while (out.size() > 8 && out.back() == '/') out.pop_back();
  return ombrix_core::text::utf16_from_utf8(out);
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
