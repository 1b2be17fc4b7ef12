#pragma once
// Building block of the runtime's primitives: one suspended coroutine waiting to be completed from any
// thread.
//
// `Pending<Args...>::wait(register)` suspends the awaiting coroutine and hands a shared `Pending` to
// `register`, which stores it wherever the value will come from (a channel's queue, a mutex's waiters, a
// clock's sleepers). `complete(args...)` resumes the coroutine with those values on the coroutine's own
// executor (never inline in the completer's stack) and returns false when the waiter was already completed
// or cancelled, so queues may drop dead entries lazily. Once completed or cancelled, a `Pending` holds
// nothing of the runtime: it may be released after the runtime is destroyed. Cancellation of the awaiting coroutine completes it
// with operation_aborted (the awaiting `co_await` throws). Safe from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrix_core::runtime {

namespace asio = boost::asio;

template <class T>
class Pending : public std::enable_shared_from_this<Pending<T>> {
 public:
  // A plain type-erased callable, not asio::any_completion_handler: that one takes over the handler's
  // cancellation slot for itself, which would disconnect the cancellation installed below.
  using Handler = std::move_only_function<void(boost::system::error_code, T)>;

  // Completes with a value; false when the waiter is already gone.
  bool complete(T value) { return finish({}, value); }
  // Like `complete`, but leaves `value` untouched when the waiter is already gone.
  bool offer(T& value) { return finish({}, value); }
  bool cancel() {
    T none{};
    return finish(asio::error::operation_aborted, none);
  }
  bool done() const {
    std::lock_guard lock(mutex_);
    return !handler_;
  }

  // Suspends the caller until `complete` or cancellation. `reg(std::shared_ptr<Pending>)` is called exactly
  // once, before the coroutine can be resumed.
  //
  // Pass `reg` as a named variable (`co_await Pending<T>::wait(std::move(reg))`), never as a temporary
  // lambda written inside the co_await expression: g++ 12 may destroy such temporaries twice when the
  // coroutine suspends.
  template <class Register>
  static asio::awaitable<T> wait(Register&& reg) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, T)>(
        [reg = std::forward<Register>(reg)](auto handler) mutable {
          auto self = std::make_shared<Pending>();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Pending>(self)](asio::cancellation_type) {
              if (auto s = weak.lock()) s->cancel();
            });
          }
          {
            std::lock_guard lock(self->mutex_);
            self->executor_ = asio::get_associated_executor(handler);
            self->handler_.emplace(std::move(handler));
          }
          reg(self);
        },
        asio::use_awaitable);
  }

 private:
  bool finish(boost::system::error_code ec, T& value) {
    std::optional<Handler> h;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return false;
      h.swap(handler_);
      // Taken out, not copied: whoever completes a wait (a plain thread, a callback) may keep its hold on
      // this object until after the runtime is gone, and a strand executor left here would then reach into
      // the destroyed runtime when released.
      ex = std::exchange(executor_, {});
    }
    asio::post(ex, [h = std::move(*h), ec, value = std::move(value)]() mutable { std::move(h)(ec, std::move(value)); });
    return true;
  }

  mutable std::mutex mutex_;
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;  // the awaiting coroutine's executor
};

// For waits that carry no value.
struct Unit {};

}  // namespace ombrix_core::runtime
