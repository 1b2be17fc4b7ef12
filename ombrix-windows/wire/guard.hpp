#pragma once
// The guard of every call the platform makes into this program (a callback's handler, a COM method): the
// runtime's panic guard, and on top of it the abort that it lets through for the sake of awaiting tasks. On a
// platform thread nothing awaits it: an abort there (the runtime cancelled the work a handler blocked on) is
// a failure like any other, answered, never thrown into the platform.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include "ombrix-core/runtime/panic.hpp"

namespace ombrix_windows::wire {

// `f`'s value, or the text of whatever it threw.
template <class F>
auto guarded(F&& f) -> std::expected<std::invoke_result_t<F&>, std::string> {
  try {
    return ombrix_core::runtime::catch_panic(f);
  } catch (...) {
    return std::unexpected(ombrix_core::runtime::panic_text(std::current_exception()));
  }
}

}  // namespace ombrix_windows::wire
