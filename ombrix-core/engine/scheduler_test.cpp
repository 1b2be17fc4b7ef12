/*
 * Tests the scheduler through its `Handle` and through an engine harness whose transfer double can
 * hold, fail, panic or count saves, downloads and sweeps. The first test uses a bare channel whose
 * receiving end is dropped. The fixture tests drive the harness engine, whose clock moves only
 * when a test advances it, so debounces, back-offs, flush limits and stall reports are reached by
 * advancing it. Holds are latches that keep a play or download running until opened. The scheduler
 * runs on other threads, so results are awaited with `eventually`, which polls a condition.
 */
#include "ombrix-core/engine/scheduler.hpp"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/log/log.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/eventually.hpp"
#include "testing/rel_path.hpp"

namespace ombrix_core::engine::scheduler {
namespace {

using namespace std::chrono_literals;
using ombrix_testing::Background;
using ombrix_testing::eventually;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

using ombrix_testing::P;

// A download request and the receiving side of its progress.
std::pair<StreamRequest, runtime::WatchReceiver<DownloadProgress>> request(std::string_view path) {
  // The watch starts at zero progress and running, so a later `changed()` resolves only on a new
  // value, or with false once the sender is gone.
  auto [tx, rx] = runtime::watch<DownloadProgress>({0, DownloadStatus::running()});
  return {StreamRequest{P(path), {"/tmp/part", nullptr}, std::move(tx), model::Observation{3, 4}, std::nullopt}, std::move(rx)};
}

// Counts records whose message contains `needle`: one per record, however often it occurs in that
// message.
std::size_t count(const log::Capture& logs, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) n += r.message.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// With the `Driver` dropped, the channel is closed, and kick, sweep and stream return without
// error and drop their message.
TEST(Channel, ClosedChannelDropsMessagesAndFlushReturnsAtOnce) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto [handle, driver] = prepare(clock);
  EXPECT_EQ(handle.status().borrow(), UploadStatus::Idle);
  { Driver gone = std::move(driver); }
  handle.kick();
  handle.sweep();
  auto [req, progress] = request("a");
  handle.stream(std::move(req));
  // The dropped stream request takes its progress sender with it, so the receiver sees the end
  // instead of a new value.
  EXPECT_FALSE(runtime::block_on(rt, progress.changed())) << "the dropped request's progress sender is gone";
  // The `ManualClock` is never advanced, so a flush that waited for its 30 s limit would block
  // forever; returning proves the closed channel is checked first.
  runtime::block_on(rt, handle.flush(30s));  // returns without the clock moving
  rt.shutdown();
}

class SchedulerTest : public testing::Test {
 protected:
  // Built from the current engine on each call, so it must not be called after `h_.engine` is
  // reset.
  Fs fs() { return Fs(*h_.engine); }
  // Lets the debounce of everything journaled so far pass.
  void quiet() { h_.clock->advance(1s); }
  // A hold that the test opens, or that is opened when the test ends however it ends: a play or download
  // left waiting would keep the engine from ever going.
  std::shared_ptr<ombrix_testing::Latch> hold_save(const std::string& path) {
    // The latch is recorded so the destructor opens it, even when an assertion ends the test
    // early.
    return held_.emplace_back(h_.transfers->hold_save(path));
  }
  std::shared_ptr<ombrix_testing::Latch> hold_stream(const std::string& path) {
    return held_.emplace_back(h_.transfers->hold_stream(path));
  }
  // The destructor body runs before members are destroyed, so every recorded latch is open before
  // the harness goes.
  ~SchedulerTest() override {
    for (auto& latch : held_) latch->open();
  }
  // The plans the state holds as being played.
  std::size_t running() {
    // Reads the size of the journal's running set through the engine's state access.
    return h_.engine->with_state([](const State& s) { return s.journal().running.size(); });
  }

  ombrix_testing::EngineHarness h_;
  std::vector<std::shared_ptr<ombrix_testing::Latch>> held_;
};

// Six held saves: four start and two wait for the play budget. The flush can only be answered once
// all six settle, so it is still pending while four are held.
TEST_F(SchedulerTest, PlaysAtMostFourAtOnceAndFlushAnswersWhenAllSettled) {
  std::vector<std::shared_ptr<ombrix_testing::Latch>> holds;
  for (const char* p : {"a", "b", "c", "d", "e", "f"}) {
    holds.push_back(h_.transfers->hold_save(p));
    fs().modified(P(p));
  }
  // `h_.flush()` blocks, so it runs on a background thread while the test watches the saves.
  Background flush([&] { h_.flush(); });
  ASSERT_TRUE(eventually([&] { return h_.transfers->saves().size() == 4; }));
  EXPECT_EQ(h_.status(), UploadStatus::Busy);
  EXPECT_FALSE(flush.done());
  for (auto& latch : holds) latch->open();
  ASSERT_TRUE(eventually([&] { return flush.done(); }));
  EXPECT_EQ(h_.transfers->saves().size(), 6u);
  EXPECT_EQ(h_.transfers->max_saves_at_once(), 4);
  EXPECT_EQ(h_.engine->pending(), 0u);
  EXPECT_TRUE(eventually([&] { return h_.status() == UploadStatus::Idle; }));
}

// Uses the fixture's holds, so teardown opens them if an assertion fails midway.
TEST_F(SchedulerTest, ThePlaysBudgetIsFourLessThePlaysRunning) {
  std::vector<std::shared_ptr<ombrix_testing::Latch>> holds;
  for (const char* p : {"a", "b", "c", "d", "e", "f"}) {
    holds.push_back(hold_save(p));
    fs().modified(P(p));
  }
  quiet();  // one step plans all six
  ASSERT_TRUE(eventually([&] { return h_.transfers->saves().size() >= 4; }));
  EXPECT_EQ(running(), 4u);
  holds[0]->open();  // a ends: the next step may start one plan, not four
  ASSERT_TRUE(eventually([&] { return h_.transfers->saves().size() >= 5; }));
  // The step marks what it starts as running before the play begins: a fifth save seen means that step is done.
  EXPECT_EQ(running(), 4u);
  // The fifth save is expected to be e, the next of the six in the order they were modified.
  EXPECT_EQ(h_.transfers->saves().back(), "e");
  for (auto& latch : holds) latch->open();
  h_.flush();
  EXPECT_EQ(h_.transfers->saves().size(), 6u);
}

// Six downloads fill every stream slot and three more queue. Each opened hold frees one slot, and
// the next start recorded must be the oldest queued request.
TEST_F(SchedulerTest, QueuedDownloadsStartOldestFirst) {
  std::vector<std::shared_ptr<ombrix_testing::Latch>> holds;
  std::vector<runtime::WatchReceiver<DownloadProgress>> progress;
  auto send = [&](int i) {
    holds.push_back(hold_stream(fmt::format("f{}", i)));
    auto [req, rx] = request(fmt::format("f{}", i));
    progress.push_back(std::move(rx));
    h_.engine->scheduler().stream(std::move(req));
  };
  for (int i = 0; i < 6; ++i) send(i);
  ASSERT_TRUE(eventually([&] { return h_.transfers->streams_running() == 6; }));
  for (int i = 6; i < 9; ++i) send(i);
  h_.flush();  // answered after the three requests before it were queued
  for (int i = 0; i < 3; ++i) {
    holds[i]->open();  // one download ends: one queued request starts, the oldest
    // `streams()` records starts in order, so index 6 + i is the (i + 1)th queued request: f6,
    // then f7, then f8.
    ASSERT_TRUE(eventually([&] { return h_.transfers->streams().size() >= std::size_t(7 + i); }));
    EXPECT_EQ(h_.transfers->streams()[6 + i], fmt::format("f{}", 6 + i));
  }
  for (auto& latch : holds) latch->open();
  ASSERT_TRUE(eventually([&] { return h_.status() == UploadStatus::Idle; }));
  EXPECT_EQ(h_.transfers->streams().size(), 9u);
}

// One hold stops every download. The flush returns while six downloads run and the seventh is
// queued, yet the status stays Busy.
TEST_F(SchedulerTest, SevenDownloadsRunSixAtOnceAndAFlushOfAnIdleEngineDoesNotWaitForThem) {
  auto hold = h_.transfers->hold_streams();
  std::vector<runtime::WatchReceiver<DownloadProgress>> progress;
  for (int i = 0; i < 7; ++i) {
    auto [req, rx] = request(fmt::format("f{}", i));
    progress.push_back(std::move(rx));
    h_.engine->scheduler().stream(std::move(req));
  }
  ASSERT_TRUE(eventually([&] { return h_.transfers->streams_running() == 6; }));
  h_.flush();
  EXPECT_EQ(h_.transfers->streams().size(), 6u);
  EXPECT_EQ(h_.status(), UploadStatus::Busy);
  hold->open();
  // The seventh download can only have started because a slot was freed, so streams() reaching 7
  // with none running means all of them finished.
  ASSERT_TRUE(eventually([&] { return h_.transfers->streams().size() == 7 && h_.transfers->streams_running() == 0; }));
  EXPECT_EQ(h_.transfers->max_streams_at_once(), 6);
  for (auto& rx : progress) EXPECT_EQ(rx.borrow().second.kind, DownloadStatus::Kind::Done);
  ASSERT_TRUE(eventually([&] { return h_.status() == UploadStatus::Idle; }));
}

// Without a clock advance the debounce never passes, yet the save happens and the journal ends
// empty: the flush alone made the plan due and waited for its play.
TEST_F(SchedulerTest, FlushSkipsTheDebounceAndWaitsForThePlay) {
  fs().modified(P("a"));
  h_.flush();  // the clock never moves: only the rush step releases the write
  EXPECT_THAT(h_.transfers->saves(), ElementsAre("a"));
  EXPECT_EQ(h_.engine->pending(), 0u);
  EXPECT_THAT(h_.journal(), testing::IsEmpty());
}

// The flush is bounded by 30 s of clock time: at 29 s it still waits, and at 30 s it returns while
// the save is still held.
TEST_F(SchedulerTest, FlushReturnsAtItsLimitWhenTheEngineCannotDrain) {
  auto hold = h_.transfers->hold_save("a");
  fs().modified(P("a"));
  Background flush([&] { h_.flush(30s); });
  ASSERT_TRUE(eventually([&] { return h_.transfers->saves().size() == 1; }));
  h_.clock->advance(29s);
  EXPECT_FALSE(flush.done());
  h_.clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return flush.done(); }));
  hold->open();  // answered later into the void
  EXPECT_TRUE(eventually([&] { return h_.engine->pending() == 0; }));
}

// A panicking save settles as a failure: the status becomes Failing and the plan stays pending. A
// running download turns the status to Busy, and once it ends the status is Failing again. With
// the panic cleared and the 10 s back-off passed, the retry succeeds, the status is Idle, and two
// saves are recorded in all.
TEST_F(SchedulerTest, StatusFollowsFailuresRunningWorkAndRecovery) {
  log::Capture logs;
  h_.transfers->panic_save("a");
  fs().modified(P("a"));
  quiet();
  ASSERT_TRUE(eventually([&] { return h_.status() == UploadStatus::Failing; }));
  EXPECT_TRUE(logs.mentions("replay panicked"));
  EXPECT_EQ(h_.engine->pending(), 1u) << "a failed play is retried, not retired";

  auto hold = h_.transfers->hold_streams();
  auto [req, rx] = request("x");
  h_.engine->scheduler().stream(std::move(req));
  ASSERT_TRUE(eventually([&] { return h_.status() == UploadStatus::Busy; }));
  hold->open();
  ASSERT_TRUE(eventually([&] { return h_.status() == UploadStatus::Failing; }));

  h_.transfers->clear_save("a");
  h_.clock->advance(10s);  // the first back-off
  ASSERT_TRUE(eventually([&] { return h_.status() == UploadStatus::Idle; }));
  EXPECT_EQ(h_.transfers->saves().size(), 2u);
}

// After one flush settles the status, two more flushes of an idle engine must send no new value
// after the mark.
TEST_F(SchedulerTest, StatusIsSentOnlyWhenItChanges) {
  auto rx = h_.engine->scheduler().status();
  h_.flush();
  rx.borrow_and_mark();
  h_.flush();
  h_.flush();
  EXPECT_FALSE(rx.has_changed());
}

// A save that always fails is retried with a doubling back-off. Counted from the first play, the
// retries fall at 10, 30, 70, 150 and 310 s. The first three are under 120 s, so there is no
// report. At 150 s there is a first report, and at 310 s, which is 160 s after it, there is a
// second.
TEST_F(SchedulerTest, StallIsReportedAfter120sWithoutProgressThenAtMostEvery120s) {
  log::Capture logs;
  h_.transfers->script_save("a", play::Outcome::Failed{IoError::other("boom")});
  fs().modified(P("a"));
  quiet();
  ASSERT_TRUE(eventually([&] { return h_.transfers->saves().size() == 1; }));
  // Retries come 10, 20, 40, 80, 160 s apart; only a pass (here a retry) checks for a stall.
  std::size_t saves = 1;
  for (auto [wait, reports] : {std::pair{10s, 0}, {20s, 0}, {40s, 0}, {80s, 1}, {160s, 2}}) {
    // The failure is settled once the scheduler sleeps until its retry.
    ASSERT_TRUE(eventually([&] { return h_.clock->next_deadline() == h_.clock->now() + wait; }));
    h_.clock->advance(wait);
    ++saves;
    ASSERT_TRUE(eventually([&] { return h_.transfers->saves().size() == saves; }));
    ASSERT_TRUE(eventually([&] { return count(logs, "sync stalled") == std::size_t(reports); }))
        << "after " << saves << " plays";
  }
  // The report gives the pending count, notes that none retired, and lists each plan with its
  // kind, path and state.
  EXPECT_TRUE(logs.contains(log::Level::Error, "sync stalled: 1 pending plans, none retired: [save a (new)]"));
}

// Seven plans stay pending while a's save is held. The report lists the first five and counts the
// remaining 7 − 5 = 2.
TEST_F(SchedulerTest, StallReportListsFivePlansAndCountsTheRest) {
  auto hold = h_.transfers->hold_save("a");
  for (const char* p : {"a", "a/1", "a/2", "a/3", "a/4", "a/5", "a/6"}) fs().modified(P(p));
  quiet();
  ASSERT_TRUE(eventually([&] { return h_.engine->pending() == 7; }));
  std::string report = h_.engine->stall_report();
  EXPECT_THAT(report, testing::StartsWith("7 pending plans, none retired: [save a (new), "));
  EXPECT_THAT(report, testing::EndsWith(", ... 2 more]"));
  hold->open();
}

// Each running play keeps its own strong reference to the engine. With the test's reference
// dropped, b's play keeps the engine alive while a settles, so only b's plan stays in the journal.
// When b ends the engine goes, b's outcome is not recorded, and the journal still shows s|b.
TEST_F(SchedulerTest, AnEngineDroppedWhilePlaysRunSettlesOnlyWhileItLives) {
  auto hold_a = h_.transfers->hold_save("a");
  auto hold_b = h_.transfers->hold_save("b");
  fs().modified(P("a"));
  fs().modified(P("b"));
  quiet();
  ASSERT_TRUE(eventually([&] { return h_.transfers->saves().size() == 2; }));
  std::weak_ptr<Engine> weak = h_.engine;
  h_.engine.reset();
  hold_a->open();  // b's play still holds the engine: a is settled
  ASSERT_TRUE(eventually([&] { return h_.journal() == std::vector<std::string>{"s|b"}; }));
  hold_b->open();  // the last holder goes with b's play: its outcome finds no engine
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_THAT(h_.journal(), ElementsAre("s|b"));
}

// One sweep message starts exactly one sweep in the transfer double.
TEST_F(SchedulerTest, SweepStartsThePinnedFileSweep) {
  h_.engine->scheduler().sweep();
  EXPECT_TRUE(eventually([&] { return h_.transfers->sweeps() == 1; }));
}

}  // namespace
}  // namespace ombrix_core::engine::scheduler
