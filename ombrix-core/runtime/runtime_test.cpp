/*
 * Each test builds its own Runtime and drives it from the test thread: tasks are started with
 * spawn, their results fetched through block_on on a join, and states that only a worker reaches
 * are polled with eventually. The first group checks the runtime itself: panics that become
 * JoinErrors and log lines, a constructor that fails halfway, handles and waits released at
 * awkward moments, block_on refused on workers, and a blocking pool that must grow. The rest check
 * the channel, oneshot, watch, AsyncMutex, Locked and ManualClock primitives. They work only
 * through the calls shown here.
 */
#include "ombrix-core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/async_mutex.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/locked.hpp"
#include "ombrix-core/runtime/oneshot.hpp"
#include "ombrix-core/runtime/pending.hpp"
#include "ombrix-core/runtime/watch.hpp"
#include "testing/eventually.hpp"

namespace ombrix_core::runtime {
namespace {

using namespace std::chrono_literals;

using ombrix_testing::eventually;

TEST(Runtime, SpawnJoinsValuesAndLogsPanics) {
  Runtime rt(4);
  log::Capture logs;
  // Both tasks run on strands of their own, so their order is not fixed; each is awaited on its
  // own through block_on, which the plain test thread may call.
  auto ok = spawn(rt, []() -> Task<int> { co_return 42; }());
  auto bad = spawn(rt, []() -> Task<int> {
    throw std::runtime_error("broken invariant");
    co_return 0;
  }());
  auto r1 = block_on(rt, ok.join());
  auto r2 = block_on(rt, bad.join());
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(*r1, 42);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, JoinError::Kind::Panicked);
  EXPECT_TRUE(logs.contains(log::Level::Error, "panic: broken invariant"));
  ok.abort();  // aborting a finished task changes nothing
  EXPECT_EQ(*block_on(rt, ok.join()), 42);
}

TEST(Runtime, ARuntimeWhoseWorkerCannotStartIsNotBuiltAndLeavesNoThreadBehind) {
  std::atomic<int> started = 0, ended = 0;
  auto start = [&](std::function<void()> work) {
    // The third call throws, after two workers already run io_.run(). The constructor's catch
    // calls shutdown, which resets the work guard, stops io_ and joins those two, so ended is 2
    // before the Panic gets here.
    if (started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    // Capturing `ended` by reference holds up only because the runtime joins these threads before
    // the try block ends.
    return std::thread([&ended, work = std::move(work)] {
      work();
      ++ended;
    });
  };
  try {
    Runtime rt(4, 512, start);
    ADD_FAILURE() << "built";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string_view(p.what()), kBuildFailed);
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(ended, 2) << "the workers that started were joined";
}

TEST(Runtime, AHandleDroppedAsSoonAsItsTaskFinishedIsSafe) {
  // The last handle may go on another thread while the task is still leaving co_spawn.
  runtime::Runtime rt(4);
  auto empty = []() -> Task<void> { co_return; };
  // Many rounds widen the window in which the last handle dies while co_spawn still holds the
  // cancellation signal; spawn's completion handler keeps the State alive through that window.
  for (int i = 0; i < 2000; ++i) {
    // The handle is destroyed at the end of each round, just after is_finished has seen `set`
    // store the result.
    auto handle = runtime::spawn(rt, empty());
    while (!handle.is_finished()) std::this_thread::yield();
  }
}

// A plain thread (an HTTP client's, a platform callback's) may keep its hold on a wait it completed until
// after the runtime is gone: by then the wait must hold nothing of the runtime (its strand among them).
TEST(Runtime, AWaitCompletedFromAPlainThreadMayBeReleasedAfterItsRuntime) {
  std::shared_ptr<Pending<int>> kept;
  std::thread completer;
  {
    // One worker. The runtime is destroyed before `kept` is released: `finish` has already taken
    // the handler and the strand executor out of the Pending.
    Runtime rt(1);
    auto reg = [&](std::shared_ptr<Pending<int>> pending) {
      kept = pending;
      // complete posts the resumption onto the coroutine's strand and never resumes it inline on
      // this thread.
      completer = std::thread([pending] { pending->complete(7); });
    };
    // reg is a named variable moved in, not a lambda written inside the co_await expression.
    auto wait = [](auto reg) -> Task<int> { co_return co_await Pending<int>::wait(std::move(reg)); };
    EXPECT_EQ(block_on(rt, wait(std::move(reg))), 7);
    // Joined inside the block so that the completer thread does not outlive the runtime.
    completer.join();
  }
  kept.reset();
}

TEST(Runtime, BlockOnRethrowsAndRefusesWorkerThreads) {
  Runtime rt(2);
  // The exception reaches the test thread through the promise's set_exception, and future.get()
  // rethrows it.
  EXPECT_THROW(block_on(rt, []() -> Task<void> {
                 throw std::runtime_error("x");
                 co_return;
               }()),
               std::runtime_error);
  // From a worker thread block_on would deadlock the worker; it is an internal error instead.
  auto h = spawn(rt, [](Runtime* rt) -> Task<bool> {
    try {
      block_on(*rt, []() -> Task<void> { co_return; }());
    } catch (const Panic&) {
      co_return true;
    }
    co_return false;
  }(&rt));
  log::Capture quiet;
  auto r = block_on(rt, h.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(Runtime, BlockingJobsThatWaitForEachOtherDoNotDeadlock) {
  // More mutually waiting jobs than a fixed pool would have threads.
  Runtime rt(2, 64);
  constexpr int kJobs = 24;
  std::atomic<int> arrived{0};
  auto all = [](Runtime* rt, std::atomic<int>* arrived) -> Task<int> {
    std::vector<JoinHandle<int>> hs;
    for (int i = 0; i < kJobs; ++i) {
      hs.push_back(spawn(*rt, [](Runtime* rt, std::atomic<int>* arrived) -> Task<int> {
        // A JoinError becomes 0 through value_or, so any lost job leaves the sum below kJobs.
        auto r = co_await spawn_blocking(*rt, [arrived] {
          arrived->fetch_add(1);
          while (arrived->load() < kJobs) std::this_thread::yield();  // a barrier across pool jobs
          return 1;
        });
        co_return r.value_or(0);
      }(rt, arrived)));
    }
    int sum = 0;
    // 24 tasks, 1 each: the sum is 24 only when every job ran.
    for (auto& h : hs) sum += (co_await h.join()).value_or(0);
    co_return sum;
  };
  EXPECT_EQ(block_on(rt, all(&rt, &arrived)), kJobs);
}

TEST(Runtime, BlockingJobPanicIsAnError) {
  Runtime rt(2);
  log::Capture logs;
  auto r = block_on(rt, [](Runtime* rt) -> Task<std::expected<Unit, JoinError>> {
    // The job returns void, so V is Unit. The pool job catches the throw, logs it through
    // report_panic and completes with a Panicked JoinError.
    co_return co_await spawn_blocking(*rt, [] { throw std::runtime_error("pool job failed"); });
  }(&rt));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(logs.contains(log::Level::Error, "panic: pool job failed"));
}

TEST(Channel, ManyProducersKeepPerSenderOrderAndCloseWhenAllGone) {
  Runtime rt(4);
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread holds its own copy of the sender.
    threads.emplace_back([s, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({s, i}));
    });
  }
  tx = Sender<std::pair<int, int>>();  // drop the original: the channel closes when the threads' copies go
  auto consume = [](Receiver<std::pair<int, int>> rx) -> Task<int> {
    std::vector<int> next(kSenders, 0);
    int total = 0;
    // The loop ends when recv gives an empty optional, which the test expects only after every
    // sender is gone.
    while (auto m = co_await rx.recv()) {
      // next[s] is the index expected next from sender s. With 4 senders × 2000 sends each, total
      // must reach 8000.
      EXPECT_EQ(m->second, next[m->first]) << "sender " << m->first;
      next[m->first] = m->second + 1;
      ++total;
    }
    co_return total;
  };
  auto count = spawn(rt, consume(std::move(rx)));
  for (auto& t : threads) t.join();
  EXPECT_EQ(block_on(rt, count.join()).value(), kSenders * kEach);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndAbortStopsAWaitingReceiver) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>();
  auto waiting = spawn(rt, [](Receiver<int> rx) -> Task<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  }(std::move(rx)));
  // The abort may land before or after the task suspends in recv. Either way, spawn's wrapper
  // reports Cancelled only when abort_requested is set and is_abort(e) holds.
  waiting.abort();
  auto r = block_on(rt, waiting.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
  // Polled, because the receiver goes away on a worker when the task's frame unwinds.
  EXPECT_TRUE(eventually([&] { return tx.is_closed(); }));
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<std::string>();
  // The sending thread is joined before wait, so the value is already there.
  std::thread([tx = std::move(tx)]() mutable { tx.send("done"); }).join();
  EXPECT_EQ(block_on(rt, rx.wait()), std::optional<std::string>("done"));

  auto [tx2, rx2] = oneshot<int>();
  auto waiting = spawn(rt, [](OneShotReceiver<int> rx) -> Task<std::optional<int>> { co_return co_await rx.wait(); }(rx2));
  { auto gone = std::move(tx2); }
  EXPECT_EQ(block_on(rt, waiting.join()).value(), std::nullopt);
}

TEST(OneShot, TryTakeOnlyOnceTheOutcomeIsKnown) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_take(), std::nullopt);  // not sent yet
  tx.send(7);
  // The outer optional is empty while the outcome is unknown; an empty inner one means the sender
  // went away.
  EXPECT_EQ(rx.try_take(), std::optional<std::optional<int>>(7));
  EXPECT_EQ(block_on(rt, rx.wait()), std::nullopt);  // taken

  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx2.try_take(), std::optional<std::optional<int>>(std::in_place, std::nullopt));  // the sender went
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheSenderGoing) {
  Runtime rt(2);
  auto [tx, rx] = watch<int>(0);
  auto second = rx;
  auto follower = spawn(rt, [](WatchReceiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    co_return seen;
  }(std::move(rx)));
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_EQ(second.borrow(), 3);
  EXPECT_TRUE(second.has_changed());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(second); }
  { auto gone = std::move(tx); }
  auto seen = block_on(rt, follower.join()).value();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 3);  // intermediate values may be skipped, the latest never is
  // The values sent only rise, so any subsequence the follower saw is sorted.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(AsyncMutex, ExcludesAndServesInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex m;
  // The test thread holds the lock, so every spawned task queues behind it.
  auto held = block_on(rt, m.lock());
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 5; ++i) {
    hs.push_back(spawn(rt, [](AsyncMutex* m, std::vector<int>* order, std::mutex* om, int i) -> Task<void> {
      auto g = co_await m->lock();
      std::lock_guard l(*om);
      order->push_back(i);
    }(&m, &order, &order_mutex, i)));
    // Queue them one after another so that the arrival order is known: task i waits before i+1 starts.
    ASSERT_TRUE(eventually([&] { return m.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  // Releasing the lock must hand it to the waiters in the order they queued.
  held.unlock();
  for (auto& h : hs) ASSERT_TRUE(block_on(rt, h.join()).has_value());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ManyTasksNeverOverlap) {
  Runtime rt(4);
  AsyncMutex m;
  // Plain ints, not atomics: the mutex alone orders these writes, and max_inside 1 shows that no
  // two holders ever overlapped.
  int inside = 0, max_inside = 0, total = 0;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 200; ++i) {
    hs.push_back(spawn(rt, [](AsyncMutex* m, int* inside, int* max_inside, int* total) -> Task<void> {
      auto g = co_await m->lock();
      ++*inside;
      *max_inside = std::max(*max_inside, *inside);
      ++*total;
      --*inside;
    }(&m, &inside, &max_inside, &total)));
  }
  for (auto& h : hs) block_on(rt, h.join());
  EXPECT_EQ(total, 200);
  EXPECT_EQ(max_inside, 1);
}

TEST(Locked, PoisonedAfterAThrowingHolder) {
  Locked<std::vector<int>> v;
  v.with([](std::vector<int>& x) { x.push_back(1); });
  // A holder that throws leaves the value poisoned; the next `with` throws Panic instead of
  // running.
  EXPECT_THROW(v.with([](std::vector<int>&) -> int { throw std::runtime_error("half-changed"); }), std::runtime_error);
  EXPECT_THROW(v.with([](std::vector<int>& x) { return x.size(); }), Panic);
}

TEST(ManualClock, SleepersWakeOnlyWhenTheClockPassesTheirDeadline) {
  Runtime rt(2);
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> woke{0};
  auto sleeper = [](std::shared_ptr<ManualClock> c, std::atomic<int>* woke, Duration d) -> Task<void> {
    co_await c->sleep_for(d);
    woke->fetch_add(1);
  };
  auto a = spawn(rt, sleeper(clock, &woke, 250ms));
  auto b = spawn(rt, sleeper(clock, &woke, 2s));
  // Both sleepers must be registered before the clock moves, or an advance could come before a
  // sleep and be missed.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
  // 249 ms is short of a's 250 ms deadline; the next 1 ms lands on it exactly and wakes only a.
  clock->advance(249ms);
  EXPECT_EQ(woke.load(), 0);
  clock->advance(1ms);
  block_on(rt, a.join());
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock->sleepers(), 1u);
  b.abort();  // a cancelled sleeper leaves the clock
  EXPECT_EQ(block_on(rt, b.join()).error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace ombrix_core::runtime
