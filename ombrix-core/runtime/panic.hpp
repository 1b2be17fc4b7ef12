#pragma once
// `Panic`: the one exception type of the project, for an unrecoverable internal error (a broken invariant).
// It is caught only at task boundaries (`spawn` reports it), platform-callback boundaries and `main`.
// Everything else reports failure as a value.
//
// - `catch_panic(f)` is the guard of such a boundary: it runs `f` (a callable or a task) and gives its value,
//   or the panic's text when `f` threw; the cancellation of an awaiting task (operation_aborted) is not a
//   failure and goes through it. The guard reports nothing itself: the boundary says what failed.
// - `report_panic(text)` is how the runtime reports every panic it catches (a task's, a blocking job's, a
//   worker's). It hands the text to the process-wide panic hook, or, until one is set, logs "panic: {}" at
//   error level with the target ombrix_core::runtime.
//
// Safe from any thread.

#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ombrix-core/runtime/task.hpp"

namespace ombrix_core {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& what) : std::logic_error(what) {}
};

}  // namespace ombrix_core

namespace ombrix_core::runtime {

using ombrix_core::Panic;

// What a caught exception is reported with: its own text (an std::exception's `what`, a thrown string), or
// `kNonStringPanic` when it carries none.
inline constexpr std::string_view kNonStringPanic = "non-string panic payload";
std::string panic_text(std::exception_ptr e);

// True when `e` is the operation_aborted with which a cancelled task's pending operation ends.
bool is_abort(std::exception_ptr e);

// Runs `f`; its value, or the text of whatever it threw (`panic_text`). An abort (`is_abort`) is rethrown.
template <class F>
  requires std::invocable<F&>
auto catch_panic(F&& f) -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    auto e = std::current_exception();
    if (is_abort(e)) throw;
    return std::unexpected(panic_text(e));
  }
}

// The same for a task: awaits it and gives its value or the text of what it threw; an abort goes through.
template <class T>
Task<std::expected<T, std::string>> catch_panic(Task<T> task) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::expected<T, std::string>();
    } else {
      co_return co_await std::move(task);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_abort(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(panic_text(failure));
}

// Receives the text of every panic the runtime reports. Called on the thread that caught the panic, so it
// must be safe from any thread; it must not throw.
using PanicHook = std::function<void(std::string_view text)>;

// Sets the process-wide panic hook; an empty hook restores the default (the "panic: {}" log record). Returns
// the hook that was set before.
PanicHook set_panic_hook(PanicHook hook);

// Reports one panic: to the hook when one is set, else as the log record "panic: {text}".
void report_panic(std::string_view text);

}  // namespace ombrix_core::runtime
