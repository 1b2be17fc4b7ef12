#pragma once
// The one spelling of an asynchronous operation across the core: `Task<T>` is a coroutine that runs on the
// runtime (`co_await` it from another task, `spawn` it, or `block_on` it from a plain thread).

#include <boost/asio/awaitable.hpp>

namespace ombrix_core {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace ombrix_core
