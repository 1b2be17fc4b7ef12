/*
 * Real and manual clocks behind the `Clock` interface. The system clock reads steady_clock and
 * system_clock and sleeps on an asio steady_timer, while the manual clock keeps its time and its
 * sleepers in shared state under one mutex. A manual sleeper is queued by deadline until `advance`
 * moves the time to or past it, and is then completed outside the lock. `sleepers` and
 * `next_deadline` skip entries that are already done.
 */
#include "ombrix-core/runtime/clock.hpp"

#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrix-core/runtime/pending.hpp"

namespace ombrix_core::runtime {

namespace asio = boost::asio;

// Derived from `now()`, so on a manual clock it is also woken only by `advance`.
boost::asio::awaitable<void> Clock::sleep_for(Duration d) { return sleep_until(now() + d); }

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  // The timer runs on the awaiting coroutine's executor, so the wake-up resumes there.
  asio::awaitable<void> sleep_until(Instant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // One shared instance for the whole process, created on first use.
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

struct ManualClock::State {
  mutable std::mutex mutex;
  Instant now{std::chrono::hours(24)};  // far from the epoch so that "now - x" never underflows
  WallTime wall{std::chrono::seconds(1'700'000'000)};
  // A multimap, because deadlines can repeat; iterating it in key order gives deadline order.
  std::multimap<Instant, std::shared_ptr<Pending<Unit>>> sleepers;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::~ManualClock() = default;

Instant ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

WallTime ManualClock::wall() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  auto st = state_;
  auto reg = [st, deadline](auto pending) {
    bool due;
    {
      std::lock_guard lock(st->mutex);
      // A deadline equal to the current time is already due and completes at once, without being
      // queued.
      due = deadline <= st->now;
      if (!due) st->sleepers.emplace(deadline, pending);
    }
    if (due) pending->complete({});
  };
  co_await Pending<Unit>::wait(std::move(reg));
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Pending<Unit>>> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    // upper_bound also takes sleepers whose deadline equals the new time.
    auto end = state_->sleepers.upper_bound(state_->now);
    for (auto it = state_->sleepers.begin(); it != end; ++it) due.push_back(it->second);
    state_->sleepers.erase(state_->sleepers.begin(), end);
  }
  // Completed after the lock is released.
  for (auto& p : due) p->complete({});
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(state_->mutex);
  state_->wall = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  // A cancelled sleeper stays in the map until `advance` passes its deadline.
  for (const auto& [_, p] : state_->sleepers) n += p->done() ? 0 : 1;  // cancelled sleepers do not count
  return n;
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [t, p] : state_->sleepers) {
    // The map is ordered, so the first live entry holds the earliest deadline.
    if (!p->done()) return t;
  }
  return std::nullopt;
}

}  // namespace ombrix_core::runtime
