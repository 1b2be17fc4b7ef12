#pragma once
// The injectable clock: every delay, debounce and back-off goes through a `Clock`, so tests advance a
// `ManualClock` instead of sleeping.
//
// `now()` is monotonic time (debounce, holds, back-off); `wall()` is the system time (Unix seconds for
// display and for the activity record). `sleep_until` completes on the awaiting coroutine's executor at or
// after the deadline, and honours cancellation (it then throws boost::system::system_error with
// operation_aborted). Both clocks are safe from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace ombrix_core::runtime {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall() const = 0;
  virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;
  boost::asio::awaitable<void> sleep_for(Duration d);
};

// The real clocks: steady_clock, system_clock and an asio timer.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told. Sleepers wake, in deadline order, when `advance` or `set` passes their
// deadline; `sleepers()` lets a test wait until a task has reached its sleep before advancing.
class ManualClock : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  Instant now() const override;
  WallTime wall() const override;
  boost::asio::awaitable<void> sleep_until(Instant deadline) override;

  void advance(Duration d);
  void set_wall(WallTime t);
  // How many coroutines are sleeping on this clock right now.
  std::size_t sleepers() const;
  // The earliest deadline of a sleeper, if any.
  std::optional<Instant> next_deadline() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ombrix_core::runtime
