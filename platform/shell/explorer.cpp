/*
 * Keeps the process-wide state of the simulated Explorer in one `State` that is never freed:
 * recorded change notifications, numbered windows, started command lines, and per-folder open
 * counts reported from the mount. Each function that reads or changes `State` holds its mutex for
 * the whole call, so calls from different threads never interleave halfway. Expiry is lazy.
 * `age()` runs only when windows or listed folders are read, so a program window past its
 * deadline, or a folder released longer than `kListedShownFor` ago, disappears at the next read.
 * Time comes from the clock installed with `set_clock`.
 */
#include "platform/shell/explorer.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_platform::shell {

namespace {

using ombrix_core::runtime::Instant;

// One Explorer window; `closes` stays empty for the user's windows, which leave only through
// `close_window` or `close_all_windows`.
struct Window {
  std::u16string location;
  std::optional<Instant> closes;  // a program's window: when it closes by itself
};

// Per-folder count of open streams from the mount. A folder stays listed while `open` is above
// zero, and for `kListedShownFor` after `released`.
struct Listed {
  int open = 0;           // the folder streams programs hold open
  Instant released = {};  // when the last of them was let go
};

// The single shared record; every member is read and written only under `mu`.
struct State {
  std::mutex mu;
  std::vector<Notification> notifications;
  std::map<int, Window> windows;
  std::vector<std::u16string> commands;
  // Window numbers start at 1 and are never reused after a close, so the `windows` map iterates in
  // the order the windows were opened.
  int next_window = 1;
  // Keyed by the lexically normal path, so "/a/./b" and "/a/b" share one counter; std::map returns
  // folders in path order.
  std::map<std::filesystem::path, Listed> listed;
  // Replaced through `set_clock`; `age()` and `folder_released` read it, as does the deadline of a
  // program window.
  std::shared_ptr<ombrix_core::runtime::Clock> clock = ombrix_core::runtime::system_clock();

  // Under `mu`: closes the program windows whose time is up, forgets the folders no longer shown.
  void age() {
    Instant now = clock->now();
    // Worked example: a program window opened at t=0 gets closes=30 s; at now=29 s it stays, and
    // at now=30 s it is erased, because the test is `<=`.
    std::erase_if(windows, [&](const auto& w) { return w.second.closes && *w.second.closes <= now; });
    // A folder released at t=10 s with no streams left is still listed at 14 s and is dropped at
    // 15 s; a folder whose count is above zero is never dropped.
    std::erase_if(listed, [&](const auto& l) { return l.second.open == 0 && now - l.second.released >= kListedShownFor; });
  }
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
  s.windows[id] = Window{std::move(location), std::nullopt};
  return id;
}

int open_program_window(std::u16string location) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  int id = s.next_window++;
  // The deadline is fixed at open time from the current clock; `navigate` does not extend it.
  s.windows[id] = Window{std::move(location), s.clock->now() + kProgramWindowLifetime};
  return id;
}

void navigate(int window, std::u16string location) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // An unknown or already closed window number is ignored rather than reported.
  if (auto it = s.windows.find(window); it != s.windows.end()) it->second.location = std::move(location);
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
  // Expired entries are removed before the copy, so callers never see a program window past its
  // deadline.
  s.age();
  std::vector<std::u16string> out;
  for (const auto& [id, window] : s.windows) out.push_back(window.location);
  return out;
}

std::vector<std::pair<int, std::u16string>> windows() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.age();
  std::vector<std::pair<int, std::u16string>> out;
  for (const auto& [id, window] : s.windows) out.emplace_back(id, window.location);
  return out;
}

void folder_opened(const std::filesystem::path& folder) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  ++s.listed[folder.lexically_normal()].open;
}

void folder_released(const std::filesystem::path& folder) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.listed.find(folder.lexically_normal());
  // A release with no matching open is ignored, so the count never goes below zero.
  if (it == s.listed.end() || it->second.open == 0) return;
  --it->second.open;
  // The shown period restarts on every release, even while other streams keep the folder open.
  it->second.released = s.clock->now();
}

std::vector<std::u16string> listed_locations() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.age();
  std::vector<std::u16string> out;
  // Folders are stored as paths and turned into file URLs only when read.
  for (const auto& [folder, listed] : s.listed) out.push_back(file_url(folder));
  return out;
}

std::vector<std::u16string> shown_locations() {
  // Each half takes the lock on its own. Windows come first, in opening order, then listed
  // folders, in path order.
  std::vector<std::u16string> out = window_locations();
  for (auto& location : listed_locations()) out.push_back(std::move(location));
  return out;
}

void set_clock(std::shared_ptr<ombrix_core::runtime::Clock> clock) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // A null clock restores the system clock rather than being stored.
  s.clock = clock ? std::move(clock) : ombrix_core::runtime::system_clock();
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
