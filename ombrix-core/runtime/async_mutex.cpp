#include "ombrix-core/runtime/async_mutex.hpp"

namespace ombrix_core::runtime {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

void AsyncMutex::Guard::release() {
  auto st = std::exchange(state_, nullptr);
  if (!st) return;
  std::unique_lock lock(st->mutex);
  while (!st->waiters.empty()) {
    auto next = std::move(st->waiters.front());
    st->waiters.pop_front();
    Guard handed(st);
    // Completion only posts, so it is safe under the lock; if the waiter was cancelled the guard comes
    // back unused and the next waiter is tried.
    if (next->offer(handed)) return;
    handed.state_.reset();
  }
  st->locked = false;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = state_;
  auto reg = [st](auto pending) {
    std::optional<Guard> got;
    {
      std::lock_guard lock(st->mutex);
      if (!st->locked) {
        st->locked = true;
        got.emplace(Guard(st));
      } else {
        st->waiters.push_back(pending);
      }
    }
    if (got) pending->complete(std::move(*got));
  };
  co_return co_await Pending<Guard>::wait(std::move(reg));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace ombrix_core::runtime
