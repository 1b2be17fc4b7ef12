#pragma once
// One-shot channel: one value, sent once from any thread, awaited once.
//
// `OneShotReceiver::wait()` yields the value, or none when the sender was dropped without sending.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ombrix-core/runtime/pending.hpp"

namespace ombrix_core::runtime {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;  // sent or sender dropped
  std::shared_ptr<Pending<std::optional<T>>> waiter;

  void finish(std::optional<T> v) {
    std::shared_ptr<Pending<std::optional<T>>> w;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      w = std::move(waiter);
      if (!w) {
        value = std::move(v);
        return;
      }
    }
    if (!w->offer(v)) {  // the waiter gave up: keep the value for a later wait
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
  }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    drop();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneShotSender() { drop(); }

  void send(T value) {
    if (auto s = std::exchange(state_, nullptr)) s->finish(std::move(value));
  }

 private:
  void drop() {
    if (auto s = std::exchange(state_, nullptr)) s->finish(std::nullopt);
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  // The outcome once there is one, without waiting: the value, or none when the sender was dropped; the
  // outer none while the sender may still send. Takes the value: a later `wait` yields none.
  std::optional<std::optional<T>> try_take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) return std::nullopt;
    return std::optional<std::optional<T>>(std::exchange(state_->value, std::nullopt));
  }

  boost::asio::awaitable<std::optional<T>> wait() {
    auto st = state_;
    auto reg = [st](auto pending) {
      std::optional<T> ready;
      bool closed;
      {
        std::lock_guard lock(st->mutex);
        closed = st->closed;
        if (closed) {
          ready = std::move(st->value);
        } else {
          st->waiter = pending;
        }
      }
      if (closed) pending->complete(std::move(ready));
    };
    co_return co_await Pending<std::optional<T>>::wait(std::move(reg));
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace ombrix_core::runtime
