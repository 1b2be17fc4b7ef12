#pragma once
// FIFO async mutex: `co_await m.lock()` yields a guard; waiters get the lock in the order they asked.
//
// Ownership passes directly from the releasing guard to the oldest live waiter, so no newcomer can overtake
// it. A waiter cancelled while queued is skipped. Safe from any thread; the mutex must outlive its guards
// (guards hold it by shared state, so destroying the mutex first is also safe).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ombrix-core/runtime/pending.hpp"

namespace ombrix_core::runtime {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return state_ != nullptr; }
    void unlock() { release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // How many tasks wait in the queue, cancelled ones not yet skipped included (for tests and diagnostics).
  std::size_t waiters() const;

 private:
  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Pending<Guard>>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ombrix_core::runtime
