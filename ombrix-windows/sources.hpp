#pragma once
// What the main loop waits on, in pieces it can poll: an inbox per channel, a periodic ticker per timer, and
// one wake-up signal that every inbox raises when something arrives.
//
// The main loop takes one event at a time and must be fair between its sources: it tries them from a random
// first one and takes the first that is ready. That needs sources it can look at without consuming what it
// does not take, which a channel's receive cannot offer (a receive raced against a timer may drop what it
// received). So each channel is drained into an `Inbox` by a forwarding task of its own, which then raises
// the `Wake`; tickers are plain deadlines on the injected clock; and the loop, when nothing is ready, sleeps
// until the wake-up signal or the nearest deadline, then looks again.
//
// `Wake` and `Inbox` are safe from any thread; a `Ticker` belongs to its owner's task.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/runtime/watch.hpp"

namespace ombrix_windows::sources {

namespace runtime = ombrix_core::runtime;
using ombrix_core::Task;
using runtime::Duration;
using runtime::Instant;

// A level-triggered wake-up for one waiter: every `raise` since the waiter's last look makes its next `wait`
// return at once; many raises before it looks count as one.
class Wake {
 public:
  Wake();
  // Any thread.
  void raise() const;
  // The waiter's side (one task): `look` marks every raise so far as seen; `wait` returns once a raise came
  // after the last look, or at `deadline` on `clock` (none: no deadline).
  void look();
  Task<void> wait(std::shared_ptr<runtime::Clock> clock, std::optional<Instant> deadline);

 private:
  std::shared_ptr<runtime::WatchSender<bool>> sender_;
  runtime::WatchReceiver<bool> receiver_;
};

// The messages of one channel, forwarded as they arrive by a task of their own that raises the wake-up after
// each. Dropping the inbox stops that task (messages still in the channel are dropped with it) and closes
// the channel's receiving end; it must go before the runtime does.
template <class T>
class Inbox {
 public:
  Inbox() = default;
  Inbox(runtime::Runtime& rt, runtime::Receiver<T> receiver, Wake& wake) : queue_(std::make_shared<Queue>()) {
    task_ = runtime::spawn(rt, forward(std::move(receiver), queue_, wake));
  }
  Inbox(Inbox&&) noexcept = default;
  Inbox& operator=(Inbox&& other) noexcept {
    stop();
    queue_ = std::move(other.queue_);
    task_ = std::move(other.task_);
    return *this;
  }
  ~Inbox() { stop(); }

  // The oldest message not yet taken.
  std::optional<T> take() {
    if (!queue_) return std::nullopt;
    std::lock_guard lock(queue_->mutex);
    if (queue_->items.empty()) return std::nullopt;
    T item = std::move(queue_->items.front());
    queue_->items.pop_front();
    return item;
  }
  // How many messages wait to be taken.
  std::size_t size() const {
    if (!queue_) return 0;
    std::lock_guard lock(queue_->mutex);
    return queue_->items.size();
  }
  // Every sender is gone and every message was taken: nothing will come any more.
  bool ended() const {
    if (!queue_) return true;
    std::lock_guard lock(queue_->mutex);
    return queue_->ended && queue_->items.empty();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<T> items;
    bool ended = false;
  };

  // A copy of the wake-up's sending side travels with the task, so that the inbox's owner may move.
  static Task<void> forward(runtime::Receiver<T> receiver, std::shared_ptr<Queue> queue, Wake wake) {
    for (;;) {
      std::optional<T> item = co_await receiver.recv();
      {
        std::lock_guard lock(queue->mutex);
        if (item) queue->items.push_back(std::move(*item));
        else queue->ended = true;
      }
      wake.raise();
      if (!item) co_return;
    }
  }

  void stop() {
    if (task_.valid()) task_.abort();
    task_ = {};
    queue_.reset();
  }

  std::shared_ptr<Queue> queue_;
  runtime::JoinHandle<void> task_;
};

// A periodic timer that its owner polls. The first tick is due at once. How a late tick moves the next one:
// `Burst` keeps the schedule (ticks missed meanwhile are all due at once, one per take), `Delay` starts the
// period anew from the moment the late tick was taken.
class Ticker {
 public:
  enum class Late { Burst, Delay };
  Ticker(Instant start, Duration period, Late late) : next_(start), period_(period), late_(late) {}

  bool due(Instant now) const { return now >= next_; }
  Instant next() const { return next_; }
  // Takes the due tick.
  void take(Instant now) { next_ = late_ == Late::Burst ? next_ + period_ : std::max(next_, now) + period_; }

 private:
  Instant next_;
  Duration period_;
  Late late_;
};

}  // namespace ombrix_windows::sources
