#pragma once
// Loopback ports for test peers.

#include <chrono>
#include <cstdint>

namespace ombrix_testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read, released).
std::uint16_t free_port();
// True once something accepts connections on 127.0.0.1:`port`, false after `deadline`.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace ombrix_testing
