#pragma once
// Unbounded multi-producer, single-consumer channel.
//
// `Sender<T>` is copyable and usable from any thread, runtime or plain; `send` never blocks and returns false
// once the receiver is gone. `Receiver<T>` is move-only and awaited from one task at a time: `recv()` yields
// the next message, or none once every sender is gone and the queue is drained. Messages arrive in the order
// each sender sent them.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ombrix-core/runtime/pending.hpp"

namespace ombrix_core::runtime {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::shared_ptr<Pending<std::optional<T>>> waiter;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { add(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; false (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::shared_ptr<Pending<std::optional<T>>> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      waiter = std::move(state_->waiter);
      // Hand over directly: a waiter is registered only while the queue is empty. Completing under the
      // lock keeps the order against a concurrent sender; completion only posts.
      std::optional<T> item(std::move(value));
      if (!waiter || !waiter->offer(item)) state_->queue.push_back(std::move(*item));
    }
    return true;
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::shared_ptr<Pending<std::optional<T>>> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waiter = std::move(state_->waiter);
    }
    if (waiter) waiter->complete(std::nullopt);
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next message, or none when every sender is gone and nothing is queued.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto st = state_;
    if (auto v = try_recv()) co_return v;
    auto reg = [st](auto pending) {
      std::optional<T> ready;
      bool finished = false;
      {
        std::lock_guard lock(st->mutex);
        if (!st->queue.empty()) {
          ready = std::move(st->queue.front());
          st->queue.pop_front();
        } else if (st->senders == 0) {
          finished = true;
        } else {
          st->waiter = pending;
        }
      }
      if (ready || finished) pending->complete(std::move(ready));
    };
    co_return co_await Pending<std::optional<T>>::wait(std::move(reg));
  }

  // A queued message without waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  // Also drops the wait of a receive that was cancelled: it holds the awaiting task's executor, which a
  // sender on a plain thread (a watcher ending after the runtime) must not be the one to release.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    std::shared_ptr<Pending<std::optional<T>>> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);  // destroyed outside the lock
      waiter.swap(state_->waiter);
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace ombrix_core::runtime
