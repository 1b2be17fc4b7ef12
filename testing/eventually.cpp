#include "testing/eventually.hpp"

#include <thread>

namespace ombrix_testing {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (int round = 0; !cond(); ++round) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Spin briefly for conditions that are about to hold, then back off so a waiting test leaves the
    // cores to the threads it waits for.
    if (round < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

}  // namespace ombrix_testing
