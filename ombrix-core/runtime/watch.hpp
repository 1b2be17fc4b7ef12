#pragma once
// Watch channel: the latest value plus change notification.
//
// `WatchSender::send` replaces the value and wakes every receiver; `WatchReceiver` is copyable, each copy
// tracks which version it has seen. `changed()` waits for a version newer than the last seen (and marks it
// seen); it returns false once the sender is gone and nothing newer is there. `borrow()` reads the current
// value (a copy). `WatchSender::is_closed()` tells whether every receiver is gone. Safe from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ombrix-core/runtime/pending.hpp"

namespace ombrix_core::runtime {

namespace detail {
template <class T>
struct WatchState {
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  std::vector<std::shared_ptr<Pending<bool>>> waiters;
  explicit WatchState(T v) : value(std::move(v)) {}

  void wake_all(bool result) {
    std::vector<std::shared_ptr<Pending<bool>>> w;
    {
      std::lock_guard lock(mutex);
      w.swap(waiters);
    }
    for (auto& p : w) p->complete(result);
  }
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    drop();
    state_ = std::move(o.state_);
    return *this;
  }
  ~WatchSender() { drop(); }

  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake_all(true);
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers == 0;
  }

 private:
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->wake_all(false);
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The current value, marked seen.
  T borrow_and_mark() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a newer version; false when the sender is gone without one.
  boost::asio::awaitable<bool> changed() {
    auto st = state_;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (!st->sender_alive) co_return false;
      }
      auto reg = [st, seen = seen_](auto pending) {
        bool ready;
        {
          std::lock_guard lock(st->mutex);
          ready = st->version != seen || !st->sender_alive;
          if (!ready) st->waiters.push_back(pending);
        }
        if (ready) pending->complete(true);
      };
      bool alive = co_await Pending<bool>::wait(std::move(reg));
      (void)alive;  // loop re-reads the state under the lock
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace ombrix_core::runtime
