#include "platform/faults/faults.hpp"

#include <mutex>
#include <thread>
#include <vector>

namespace ombrix_platform::faults {

namespace {

struct Fault {
  std::string operation;
  std::u16string path;
  int remaining = 0;
  std::optional<win32::Hresult> failure;
  std::chrono::milliseconds delay{0};
  std::function<void()> action;
};

std::mutex mu;
std::vector<Fault>& armed() {
  // Never destroyed: a detached platform thread (the watcher, the viewer) may still call in while the process exits.
  static auto* faults = new std::vector<Fault>;
  return *faults;
}

}  // namespace

void fail_next(std::string_view operation, int count, win32::Hresult hr, std::u16string path) {
  std::lock_guard lock(mu);
  armed().push_back(Fault{std::string(operation), std::move(path), count, hr, {}});
}

void delay_next(std::string_view operation, int count, std::chrono::milliseconds delay, std::u16string path) {
  std::lock_guard lock(mu);
  armed().push_back(Fault{std::string(operation), std::move(path), count, std::nullopt, delay});
}

void run_before_next(std::string_view operation, std::function<void()> action, std::u16string path) {
  std::lock_guard lock(mu);
  armed().push_back(Fault{std::string(operation), std::move(path), 1, std::nullopt, {}, std::move(action)});
}

void clear() {
  std::lock_guard lock(mu);
  armed().clear();
}

std::optional<win32::Hresult> check(std::string_view operation, std::u16string_view path) {
  std::chrono::milliseconds delay{0};
  std::optional<win32::Hresult> failure;
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mu);
    auto& faults = armed();
    for (auto it = faults.begin(); it != faults.end();) {
      bool applies = it->operation == operation && (it->path.empty() || it->path == path) && it->remaining > 0;
      if (applies && it->action) {
        actions.push_back(std::move(it->action));
        it = faults.erase(it);
        continue;
      }
      if (applies && ((it->failure && !failure) || (!it->failure && delay.count() == 0))) {
        if (it->failure) failure = it->failure;
        else delay = it->delay;
        if (--it->remaining == 0) {
          it = faults.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (auto& action : actions) action();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return failure;
}

}  // namespace ombrix_platform::faults
