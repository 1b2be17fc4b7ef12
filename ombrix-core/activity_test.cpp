/*
 * Tests run `Activity` on a clock they set through a shared atomic that the clock function reads
 * on each call. They check ids, the newest-first order, revision counts, unknown ids and the
 * 200-row limit, as well as `clear`, the retry rule of `attempt`, the 120-second ring, concurrent
 * writers and wall_seconds. The last tests check the pure formatting functions on hand-built
 * snapshots.
 */
#include "ombrix-core/activity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "ombrix-core/runtime/clock.hpp"

namespace ombrix_core::activity {
namespace {

using Pair = std::pair<std::uint64_t, std::uint64_t>;

// An activity record whose clock the test sets.
class ActivityTest : public ::testing::Test {
 protected:
  // Declared before activity_, so it is initialised first and the clock lambda copies a live
  // pointer. Starting at 1,000,000 puts all 120 history seconds after the clock's zero.
  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  Activity activity_{[now = now_] { return now->load(); }};

  void at(std::uint64_t second) { now_->store(second); }
  // The last history entry is the current second.
  Pair last_second() const { return activity_.snapshot().history.back(); }
};

TEST_F(ActivityTest, TransfersAreRecordedNewestFirst) {
  EXPECT_EQ(activity_.begin("/a", Direction::Up, 10), 1u);
  EXPECT_EQ(activity_.begin("/b", Direction::Down, 20), 2u);
  Snapshot snap = activity_.snapshot();
  ASSERT_EQ(snap.transfers.size(), 2u);
  // Aggregate order: id, name, direction, size, wire, done, mode, outcome.
  EXPECT_EQ(snap.transfers[0], (Transfer{2, "/b", Direction::Down, 20, 0, 0, Mode::Full, Outcome::running()}));
  EXPECT_EQ(snap.transfers[1].name, "/a");
  // Two begins, two increments; snapshot does not move the revision.
  EXPECT_EQ(snap.revision, 2u);
  EXPECT_EQ(activity_.snapshot().revision, 2u) << "reading changes nothing";
  EXPECT_EQ(snap.history.size(), kHistorySeconds);
}

TEST_F(ActivityTest, WritersUpdateTheirTransfer) {
  std::uint64_t up = activity_.begin("/up", Direction::Up, 1000);
  std::uint64_t down = activity_.begin("/down", Direction::Down, 500);

  activity_.wire(up, 100);
  activity_.wire(up, 50);
  activity_.wire(down, 7);
  // The clock never moves, so all three wires land in one bucket: 100 + 50 up, 7 down.
  EXPECT_EQ(last_second(), (Pair{150, 7}));

  activity_.mode(up, Mode::Delta);
  activity_.progress(up, 400);
  activity_.progress(up, 300);  // set, not added
  activity_.progress(down, 200);
  activity_.finish(up, {});
  activity_.finish(down, std::unexpected("network down"));

  Snapshot snap = activity_.snapshot();
  // Newest first, so the download, begun second, is at index 0.
  const Transfer& d = snap.transfers[0];
  const Transfer& u = snap.transfers[1];
  EXPECT_EQ(u.wire, 150u);
  EXPECT_EQ(u.mode, Mode::Delta);
  EXPECT_EQ(u.done, 1000u) << "success counts the whole size as done";
  EXPECT_EQ(u.outcome, Outcome::done());
  EXPECT_EQ(d.done, 200u) << "failure keeps the last progress";
  EXPECT_EQ(d.outcome, Outcome::failed("network down"));

  activity_.finish(down, {});  // a later finish replaces the outcome
  EXPECT_EQ(activity_.snapshot().transfers[0].outcome, Outcome::done());
  EXPECT_EQ(static_cast<std::uint8_t>(Direction::Down), 1);
  EXPECT_EQ(static_cast<std::uint8_t>(Mode::Delta), 1);
}

TEST_F(ActivityTest, UnknownIdsOnlyMoveTheRevision) {
  std::uint64_t id = activity_.begin("/a", Direction::Up, 10);
  activity_.wire(id, 3);
  Snapshot before = activity_.snapshot();
  activity_.wire(99, 5);
  activity_.progress(99, 5);
  activity_.mode(99, Mode::Delta);
  activity_.finish(99, {});
  Snapshot after = activity_.snapshot();
  // Four writing calls on the unknown id 99, one increment each, and nothing else changes.
  EXPECT_EQ(after.revision, before.revision + 4);
  EXPECT_EQ(after.transfers, before.transfers);
  EXPECT_EQ(after.history, before.history);
}

TEST_F(ActivityTest, KeepsTheNewest200WhateverTheirState) {
  // Ids 1 to 200; the 201st begin drops id 1.
  for (int i = 0; i < 200; ++i) activity_.begin("/f", Direction::Down, 1);
  std::uint64_t newest = activity_.begin("/new", Direction::Down, 1);
  Snapshot snap = activity_.snapshot();
  ASSERT_EQ(snap.transfers.size(), kMaxTransfers);
  EXPECT_EQ(snap.transfers.front().id, newest);
  EXPECT_EQ(snap.transfers.back().id, 2u) << "the oldest, still running, was dropped";

  // A dropped transfer's bytes no longer reach the rates.
  activity_.wire(1, 1000);
  // The bucket is untouched because find returns null before wire reaches the ring.
  EXPECT_EQ(last_second(), (Pair{0, 0}));
}

TEST_F(ActivityTest, ClearRemovesFinishedTransfersOnly) {
  std::uint64_t a = activity_.begin("/a", Direction::Up, 1);
  std::uint64_t b = activity_.begin("/b", Direction::Up, 1);
  std::uint64_t c = activity_.begin("/c", Direction::Up, 1);
  std::uint64_t d = activity_.begin("/d", Direction::Up, 1);
  std::uint64_t revision = activity_.snapshot().revision;
  activity_.clear();
  EXPECT_EQ(activity_.snapshot().transfers.size(), 4u);
  // With every row running, clear removes none but still increments the revision.
  EXPECT_EQ(activity_.snapshot().revision, revision + 1);

  activity_.finish(b, {});
  activity_.finish(d, std::unexpected("x"));
  activity_.clear();
  Snapshot snap = activity_.snapshot();
  // b (done) and d (failed) are removed; c and a keep their newest-first order.
  ASSERT_EQ(snap.transfers.size(), 2u);
  EXPECT_EQ(snap.transfers[0].id, c);
  EXPECT_EQ(snap.transfers[1].id, a);
}

// The attempt after a failure of the same file (a read asked again) runs in the failure's row: in its place,
// from nothing, with its id; its success turns the row done, its failure leaves the one row failed.
TEST_F(ActivityTest, AnAttemptRightAfterAFailureTakesUpItsRow) {
  const std::uint64_t t = 1'000'000;
  // Nothing has failed yet, so this attempt acts as a begin at second t.
  std::uint64_t first = activity_.attempt("/f", Direction::Down, 100);
  activity_.wire(first, 40);
  activity_.progress(first, 40);
  activity_.mode(first, Mode::Delta);
  activity_.finish(first, std::unexpected("cut"));
  std::uint64_t other = activity_.begin("/g", Direction::Down, 5);

  // Exactly 5 seconds after the failure, which the default window still accepts.
  at(t + kRetrySeconds);
  std::uint64_t revision = activity_.snapshot().revision;
  EXPECT_EQ(activity_.attempt("/f", Direction::Down, 120), first);
  Snapshot snap = activity_.snapshot();
  EXPECT_EQ(snap.revision, revision + 1);
  ASSERT_EQ(snap.transfers.size(), 2u);
  EXPECT_EQ(snap.transfers[0].id, other);
  // The row stays behind /g rather than moving to the front, and restarts from nothing with the
  // new size 120.
  EXPECT_EQ(snap.transfers[1], (Transfer{first, "/f", Direction::Down, 120, 0, 0, Mode::Full, Outcome::running()}));
  // The newest entry is second t + 5, so the 40 bytes wired at t sit at index 119 - 5 = 114.
  EXPECT_EQ(snap.history[kHistorySeconds - 1 - kRetrySeconds], (Pair{0, 40})) << "the rates keep the failed bytes";

  activity_.finish(first, std::unexpected("cut again"));
  // Ten seconds after the first failure, but only five after the latest one.
  at(t + 2 * kRetrySeconds);
  EXPECT_EQ(activity_.attempt("/f", Direction::Down, 120), first) << "the window counts from the latest failure";
  activity_.finish(first, {});
  snap = activity_.snapshot();
  ASSERT_EQ(snap.transfers.size(), 2u);
  EXPECT_EQ(snap.transfers[1].outcome, Outcome::done());
  EXPECT_EQ(snap.transfers[1].done, 120u);
}

// Which attempts begin a row of their own.
TEST(Activity, AnAttemptBeginsANewRowUnlessAFailureOfTheSameFileJustEnded) {
  struct Case {
    const char* name;
    std::function<void(Activity&, std::atomic<std::uint64_t>& now)> before;  // leaves the row of "/f" down
    bool taken_up;
    std::uint64_t within = kRetrySeconds;  // the attempt's window
  } cases[] = {
      {"NothingBefore", [](Activity&, auto&) {}, false},
      {"FailedJustNow", [](Activity& a, auto&) { a.finish(a.begin("/f", Direction::Down, 1), std::unexpected("x")); }, true},
      {"FailedAtTheWindowsEnd",
       [](Activity& a, auto& now) {
         a.finish(a.begin("/f", Direction::Down, 1), std::unexpected("x"));
         now += kRetrySeconds;
       },
       true},
      {"FailedLongerAgo",
       [](Activity& a, auto& now) {
         a.finish(a.begin("/f", Direction::Down, 1), std::unexpected("x"));
         now += kRetrySeconds + 1;
       },
       false},
      {"FailedAnHourAgoAnAttemptOfAnyAge",
       [](Activity& a, auto& now) {
         a.finish(a.begin("/f", Direction::Down, 1), std::unexpected("x"));
         now += 3600;
       },
       true, kAnyAge},
      {"StillRunning", [](Activity& a, auto&) { a.begin("/f", Direction::Down, 1); }, false},
      {"Done", [](Activity& a, auto&) { a.finish(a.begin("/f", Direction::Down, 1), {}); }, false},
      {"FailedTheOtherWay", [](Activity& a, auto&) { a.finish(a.begin("/f", Direction::Up, 1), std::unexpected("x")); }, false},
      {"AnotherFileFailed", [](Activity& a, auto&) { a.finish(a.begin("/g", Direction::Down, 1), std::unexpected("x")); }, false},
      {"FailedAndCleared",
       [](Activity& a, auto&) {
         a.finish(a.begin("/f", Direction::Down, 1), std::unexpected("x"));
         a.clear();
       },
       false},
  };
  for (const Case& c : cases) {
    // Each case gets its own clock and record, so no state leaks between cases.
    auto now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
    Activity activity([now] { return now->load(); });
    // The atomic is passed by reference so a case can move the clock.
    c.before(activity, *now);
    std::vector<Transfer> before = activity.snapshot().transfers;
    std::uint64_t id = activity.attempt("/f", Direction::Down, 7, c.within);
    std::vector<Transfer> after = activity.snapshot().transfers;
    // In every taken-up case the failed row is the only row, hence at the front before and after.
    if (c.taken_up) {
      ASSERT_EQ(after.size(), before.size()) << c.name;
      EXPECT_EQ(after.front().id, before.front().id) << c.name;
    } else {
      ASSERT_EQ(after.size(), before.size() + 1) << c.name;
      // A new row goes in front and leaves every earlier row unchanged behind it.
      EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin() + 1)) << c.name << ": the others untouched";
    }
    EXPECT_EQ(after.front().id, id) << c.name;
    EXPECT_EQ(after.front().outcome, Outcome::running()) << c.name;
  }

  // A new row still drops the oldest beyond 200.
  Activity full([] { return std::uint64_t{500}; });
  // 200 failed rows of "/g" with ids 1 to 200; "/f" matches none, so it adds id 201 and drops id
  // 1.
  for (int i = 0; i < 200; ++i) full.finish(full.begin("/g", Direction::Down, 1), std::unexpected("x"));
  std::uint64_t id = full.attempt("/f", Direction::Down, 1);
  Snapshot snap = full.snapshot();
  ASSERT_EQ(snap.transfers.size(), kMaxTransfers);
  EXPECT_EQ(snap.transfers.front().id, id);
  EXPECT_EQ(snap.transfers.back().id, 2u);
}

TEST_F(ActivityTest, HistoryShowsTheLast120Seconds) {
  const std::uint64_t t = 1'000'000;
  std::uint64_t id = activity_.begin("/a", Direction::Down, 1);
  at(t);
  activity_.wire(id, 42);

  at(t + 119);
  Snapshot snap = activity_.snapshot();
  // At t + 119 the oldest entry is second t + 119 - 119 = t.
  EXPECT_EQ(snap.history.front(), (Pair{0, 42})) << "the oldest second shown";
  // Second t + 120 maps to t's slot, whose tag t no longer matches, so every entry reads zero.
  at(t + 120);
  snap = activity_.snapshot();
  for (const Pair& p : snap.history) EXPECT_EQ(p, (Pair{0, 0}));

  // The bucket still holds second t; the first wire at t + 120 resets it before adding.
  activity_.wire(id, 5);
  EXPECT_EQ(last_second(), (Pair{0, 5}));

  // A clock near its zero shows no seconds before it.
  at(3);
  snap = activity_.snapshot();
  EXPECT_EQ(snap.history.size(), kHistorySeconds);
  activity_.wire(id, 9);
  EXPECT_EQ(activity_.snapshot().history.back(), (Pair{0, 9}));
}

TEST(Activity, SafeFromManyThreads) {
  // A fixed clock puts every wire of every thread in one bucket.
  auto activity = std::make_shared<Activity>([] { return std::uint64_t{500}; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([activity, t] {
      // Odd threads upload and even ones download, two each, so 2 × 1000 bytes per direction.
      std::uint64_t id = activity->begin("/f", t % 2 ? Direction::Up : Direction::Down, 1000);
      for (int i = 0; i < 1000; ++i) {
        activity->wire(id, 1);
        activity->progress(id, static_cast<std::uint64_t>(i));
        if (i % 100 == 0) (void)activity->snapshot();
      }
      activity->finish(id, {});
    });
  }
  for (auto& th : threads) th.join();
  Snapshot snap = activity->snapshot();
  EXPECT_EQ(snap.history.back(), (Pair{2000, 2000}));
  // Per thread: 1 begin + 1000 wires + 1000 progresses + 1 finish = 2002 increments.
  EXPECT_EQ(snap.revision, 4u * (1 + 2000 + 1));
  for (const Transfer& t : snap.transfers) EXPECT_EQ(t.wire, 1000u);
}

// A runtime clock standing still at a set wall time.
class FixedWall : public runtime::Clock {
 public:
  explicit FixedWall(runtime::WallTime wall) : wall_(wall) {}
  // Only wall is read through wall_seconds; the other overrides return at once.
  runtime::Instant now() const override { return {}; }
  runtime::WallTime wall() const override { return wall_; }
  boost::asio::awaitable<void> sleep_until(runtime::Instant) override { co_return; }

 private:
  runtime::WallTime wall_;
};

TEST(Activity, ReadsTheWallTimeOfARuntimeClock) {
  using namespace std::chrono_literals;
  // 1234.9 seconds after the epoch floors to 1234.
  auto clock = std::make_shared<FixedWall>(runtime::WallTime(1234s + 900ms));
  Activity activity(wall_seconds(clock));
  std::uint64_t id = activity.begin("/a", Direction::Up, 1);
  activity.wire(id, 8);
  EXPECT_EQ(activity.snapshot().history.back(), (Pair{8, 0}));
  EXPECT_EQ(wall_seconds(clock)(), 1234u) << "truncated to the second";
  // A time 5 seconds before the epoch gives a negative count, clamped to 0.
  EXPECT_EQ(wall_seconds(std::make_shared<FixedWall>(runtime::WallTime(-5s)))(), 0u) << "before 1970";
}

TEST(Format, Bytes) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1050, "1.1 KB"},
      {1536, "1.5 KB"},
      {1950, "1.9 KB"},
      {999'949, "999.9 KB"},
      {999'950, "1000.0 KB"},
      {1'000'000, "1.0 MB"},
      {123'456'789, "123.5 MB"},
      {1'000'000'000'000'000, "1000.0 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744.1 TB"},
  };
  // The large cases show that the unit is chosen before rounding: 999,950 prints "1000.0 KB", and
  // the largest count stays in TB.
  for (const auto& c : cases) EXPECT_EQ(fmt_bytes(c.n), c.text) << c.n;
  EXPECT_EQ(fmt_compact(999), "999B");
  EXPECT_EQ(fmt_compact(1536), "1.5KB");
}

// A snapshot with only a history, as the formatting functions read nothing else.
Snapshot history_of(std::vector<Pair> pairs) {
  Snapshot snap;
  snap.history = std::move(pairs);
  return snap;
}

TEST(Format, RatesAndSparkline) {
  std::vector<Pair> pairs(120, Pair{0, 0});
  pairs.back() = {9, 4};
  // Means over the last 5 seconds: 9 / 5 = 1 up, 4 / 5 = 0 down.
  EXPECT_EQ(mean_rate(history_of(pairs)), (Pair{1, 0}));

  // 7500 / 5 = 1500 bytes down per second, shown as 1.5KB.
  pairs[119] = {0, 1500 * 5};
  EXPECT_EQ(rate_line(history_of(pairs)), "\u21931.5KB/s \u21910B/s");

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum of two maximum counts needs 65 bits; their mean is the maximum again.
  EXPECT_EQ(mean_rate(history_of({{max, max}, {max, max}})), (Pair{max, max})) << "sums must not overflow";
  EXPECT_EQ(mean_rate(history_of({{4, 2}})), (Pair{4, 2}));

  // Scale 100 from {50, 50} and {0, 100}; values 0, 1, 100, 100, 14, 15 give space, 1, 7, 7, 1, 2
  // blocks.
  Snapshot example = history_of({{0, 0}, {1, 0}, {50, 50}, {0, 100}, {14, 0}, {15, 0}});
  EXPECT_EQ(sparkline(example, 10), " \u2582\u2588\u2588\u2582\u2583");
  // Over the last two, the scale is 15: 14 gives 112 / 15 = 7 and 15 gives 7.
  EXPECT_EQ(sparkline(example, 2), "\u2588\u2588") << "scaled to the seconds shown";
  EXPECT_EQ(sparkline(example, 0), "");
  EXPECT_EQ(sparkline(history_of(std::vector<Pair>(120, Pair{0, 0})), 30), std::string(30, ' '));
  // The scale is twice the maximum, which needs 128 bits; a value of 1 still rounds up to the
  // lowest block.
  EXPECT_EQ(sparkline(history_of({{max, max}, {1, 0}}), 2), "\u2588\u2582");
}

}  // namespace
}  // namespace ombrix_core::activity
