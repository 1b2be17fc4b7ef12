#pragma once
// The objects that process-wide handles stand for (open files, open registry keys): each handle a number
// handed out once. Calls get a copy of a handle's object, so that another thread closing the handle meanwhile
// leaves them theirs to finish. Internal to the platform. Safe from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace ombrix_platform::win32 {

template <class T>
class HandleTable {
 public:
  explicit HandleTable(std::int64_t first) : next_(first) {}

  // A number for an object to come (`put`).
  std::int64_t reserve() {
    std::lock_guard lock(mu_);
    return next_++;
  }
  void put(std::int64_t handle, T value) {
    std::lock_guard lock(mu_);
    objects_[handle] = std::move(value);
  }
  std::int64_t add(T value) {
    std::lock_guard lock(mu_);
    std::int64_t handle = next_++;
    objects_[handle] = std::move(value);
    return handle;
  }
  std::optional<T> get(std::int64_t handle) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  // Runs `change` on the object under the table's lock; false when there is none.
  template <class Change>
  bool update(std::int64_t handle, Change change) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return false;
    change(it->second);
    return true;
  }
  // Takes the object out when `may(object)` says so; none when there is none or it may not go.
  template <class May>
  std::optional<T> take(std::int64_t handle, May may) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(handle);
    if (it == objects_.end() || !may(it->second)) return std::nullopt;
    T out = std::move(it->second);
    objects_.erase(it);
    return out;
  }
  std::optional<T> take(std::int64_t handle) {
    return take(handle, [](const T&) { return true; });
  }
  // The first handle whose object `matches`.
  template <class Matches>
  std::optional<std::int64_t> find_if(Matches matches) const {
    std::lock_guard lock(mu_);
    for (const auto& [handle, object] : objects_)
      if (matches(object)) return handle;
    return std::nullopt;
  }
  template <class Matches>
  void erase_if(Matches matches) {
    std::lock_guard lock(mu_);
    std::erase_if(objects_, [&](const auto& entry) { return matches(entry.second); });
  }

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, T> objects_;
  std::int64_t next_;
};

}  // namespace ombrix_platform::win32
