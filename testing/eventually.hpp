#pragma once
// Waiting for a condition in tests, instead of sleeping for it. Call from a plain thread (the test's own),
// never from a runtime thread.

#include <chrono>
#include <functional>

namespace ombrix_testing {

// Polls `cond` until it holds (true) or `deadline` has passed (false). The deadline is generous: a loaded
// two-core machine must not fail a test that is merely slow.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace ombrix_testing
