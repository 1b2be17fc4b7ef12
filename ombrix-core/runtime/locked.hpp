#pragma once
// `Locked<T>`: a value behind a blocking mutex whose critical section cannot suspend.
//
// The only way in is `with(f)`: `f` runs with the value under the lock and returns a plain value. An
// awaitable result is rejected at compile time, so no holder can `co_await` while holding the lock. If `f`
// throws, the lock is poisoned: every later `with` throws `Panic` ("poisoned lock"), as the value may be
// half-changed. Safe from any thread; never call `with` on the same `Locked` from inside `f`.

#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ombrix-core/runtime/panic.hpp"

namespace ombrix_core::runtime {

namespace detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};
}  // namespace detail

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F, T&> {
    using R = std::invoke_result_t<F, T&>;
    static_assert(!detail::is_awaitable<std::remove_cvref_t<R>>::value,
                  "a Locked critical section must not suspend");
    std::lock_guard lock(mutex_);
    if (poisoned_) throw Panic("poisoned lock");
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  template <class F>
  auto with(F&& f) const -> std::invoke_result_t<F, const T&> {
    using R = std::invoke_result_t<F, const T&>;
    static_assert(!detail::is_awaitable<std::remove_cvref_t<R>>::value,
                  "a Locked critical section must not suspend");
    std::lock_guard lock(mutex_);
    if (poisoned_) throw Panic("poisoned lock");
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace ombrix_core::runtime
