// The main loop's rules in process: the tray status of a status tick, the debounce of folders shown in
// Explorer, the two tickers, one wait of `next` (fairness under a flood, closed channels without a busy loop),
// the Quit budget's end of the process, the status a sign-in shows, and the server probe's timing on the
// injected clock.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/channel.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/adapter/fs.hpp"
#include "ombrix-windows/disconnect.hpp"
#include "ombrix-windows/main_loop.hpp"
#include "ombrix-windows/session.hpp"
#include "testing/eventually.hpp"
#include "testing/net.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_windows {
namespace {

using namespace std::chrono_literals;
using ombrix_core::engine::scheduler::UploadStatus;
using ombrix_testing::eventually;
using gui::Status;

TEST(StatusRule, OfflineWinsThenARefusedTokenOrFailingUploadsThenAnyWork) {
  struct Case {
    bool online;
    UploadStatus uploads;
    bool busy;
    bool refused;
    Status shown;
  } cases[] = {
      {false, UploadStatus::Failing, true, false, Status::Unreachable},
      {false, UploadStatus::Idle, false, true, Status::Unreachable},
      {true, UploadStatus::Failing, false, false, Status::SyncError},
      {true, UploadStatus::Idle, false, true, Status::SyncError},  // every request refused, nothing pending
      {true, UploadStatus::Busy, true, true, Status::SyncError},
      {true, UploadStatus::Busy, false, false, Status::Syncing},
      {true, UploadStatus::Idle, true, false, Status::Syncing},
      {true, UploadStatus::Idle, false, false, Status::Idle},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_of(c.online, c.uploads, c.busy, c.refused), c.shown)
        << c.online << " " << static_cast<int>(c.uploads) << " " << c.busy << " " << c.refused;
}

TEST(FolderDebounce, NewlyShownAtOnceOtherwiseOncePerDebounce) {
  std::map<RelPath, runtime::Instant> refreshed;
  runtime::Instant t0{};
  const RelPath docs("docs"), photos("photos");
  struct Step {
    std::chrono::milliseconds at;
    RelPath folder;
    bool newly;
    bool refresh;
  } steps[] = {
      {0ms, docs, false, true},        // never refreshed in this session
      {5000ms, docs, false, false},    // inside the debounce
      {9999ms, docs, false, false},
      {10000ms, docs, false, true},    // exactly the debounce old counts
      {12000ms, docs, true, true},     // newly shown: at once, and it restarts the debounce
      {20000ms, docs, false, false},
      {22000ms, docs, false, true},
      {22000ms, photos, false, true},  // each folder on its own
  };
  for (const auto& s : steps)
    EXPECT_EQ(take_refresh(refreshed, s.folder, s.newly, t0 + s.at, 10s), s.refresh)
        << s.folder.str() << " at " << s.at.count() << " ms";
}

TEST(Ticker, BurstDeliversMissedTicksOneByOneDelayPushesTheNextBack) {
  runtime::Instant t0{};
  sources::Ticker status(t0, 1s, sources::Ticker::Late::Burst);
  EXPECT_TRUE(status.due(t0)) << "the first tick is due at once";
  status.take(t0);
  EXPECT_FALSE(status.due(t0 + 999ms));
  // Taken again only at 3.5 s: the ticks of 1, 2 and 3 s come one per take, then the schedule holds.
  int taken = 0;
  while (status.due(t0 + 3500ms)) {
    status.take(t0 + 3500ms);
    ++taken;
  }
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(status.next(), t0 + 4s);

  sources::Ticker sweep(t0, 30s, sources::Ticker::Late::Delay);
  sweep.take(t0);
  EXPECT_EQ(sweep.next(), t0 + 30s);
  sweep.take(t0 + 45s);  // late by 15 s
  EXPECT_EQ(sweep.next(), t0 + 75s) << "a whole period after the late tick was taken";
  EXPECT_FALSE(sweep.due(t0 + 74s));
}

// The five sources of one wait, on a runtime and a manual clock.
class NextTest : public testing::Test {
 protected:
  NextTest() {
    auto tray = runtime::channel<gui::TrayEvent>();
    auto changes = runtime::channel<RelPath>();
    auto views = runtime::channel<std::pair<RelPath, bool>>();
    tray_sender_.emplace(std::move(tray.first));
    change_sender_.emplace(std::move(changes.first));
    view_sender_.emplace(std::move(views.first));
    tray_ = sources::Inbox<gui::TrayEvent>(rt_, std::move(tray.second), wake_);
    changes_ = sources::Inbox<RelPath>(rt_, std::move(changes.second), wake_);
    views_ = sources::Inbox<std::pair<RelPath, bool>>(rt_, std::move(views.second), wake_);
    // Both ticks taken at the start: neither is due for a while.
    status_tick_.take(clock_->now());
    sweep_tick_.take(clock_->now());
  }
  ~NextTest() override {
    tray_ = {};
    changes_ = {};
    views_ = {};
    rt_.shutdown();
  }

  LoopEvent wait_next(std::function<std::size_t()> first) {
    return runtime::block_on(rt_, next(sources(), wake_, clock_, std::move(first)));
  }
  Sources sources() { return Sources{tray_, changes_, views_, status_tick_, sweep_tick_}; }

  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  sources::Wake wake_;
  std::optional<runtime::Sender<gui::TrayEvent>> tray_sender_;
  std::optional<runtime::Sender<RelPath>> change_sender_;
  std::optional<runtime::Sender<std::pair<RelPath, bool>>> view_sender_;
  sources::Inbox<gui::TrayEvent> tray_;
  sources::Inbox<RelPath> changes_;
  sources::Inbox<std::pair<RelPath, bool>> views_;
  sources::Ticker status_tick_{clock_->now(), 1s, sources::Ticker::Late::Burst};
  sources::Ticker sweep_tick_{clock_->now(), 30s, sources::Ticker::Late::Delay};
};

TEST_F(NextTest, AFloodOfChangesAndFoldersStarvesNoOtherSource) {
  tray_sender_->send(gui::Quit{});
  for (int i = 0; i < 5000; ++i) {
    change_sender_->send(RelPath("f" + std::to_string(i)));
    view_sender_->send(std::pair{RelPath("d" + std::to_string(i)), false});
  }
  // The draws start once the forwarding tasks have moved the whole flood in: a draw that found a source's
  // inbox still empty would give its turn to the next source, and the counts below would measure the
  // machine's scheduling instead of the loop's rotation.
  ASSERT_TRUE(eventually([&] { return tray_.size() == 1 && changes_.size() == 5000 && views_.size() == 5000; }));
  std::minstd_rand random(7);
  auto first = [&random] { return static_cast<std::size_t>(random() % 5); };
  int changes = 0, folders = 0, tray = 0, tick_at = -1;
  for (int i = 0; i < 300; ++i) {
    if (i == 150) clock_->advance(1s);  // the status tick comes due in the middle of the flood
    LoopEvent event = wait_next(first);
    changes += std::holds_alternative<LocalChange>(event);
    folders += std::holds_alternative<FolderShown>(event);
    tray += std::holds_alternative<FromTray>(event);
    if (std::holds_alternative<StatusTick>(event)) tick_at = i;
  }
  EXPECT_EQ(tray, 1) << "the tray's event came through the flood";
  EXPECT_GE(tick_at, 150);
  EXPECT_LT(tick_at, 180) << "the status tick waited behind the flood";
  // Folders come next after changes in the order, so they win only when the draw starts at them: a fifth.
  EXPECT_GT(changes, 150);
  EXPECT_GT(folders, 30);
}

TEST_F(NextTest, ClosedChannelsAreNotBusyWaitedOnAndATickStillComes) {
  change_sender_.reset();
  view_sender_.reset();
  ASSERT_TRUE(eventually([&] { return changes_.ended() && views_.ended(); }));
  std::atomic<int> draws = 0;
  auto first = [&draws] { return static_cast<std::size_t>(draws++ % 5); };
  auto waiting = runtime::spawn(rt_, next(sources(), wake_, clock_, first));
  std::this_thread::sleep_for(300ms);  // a busy loop would draw thousands of times meanwhile
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_LE(draws.load(), 3);
  clock_->advance(1s);
  auto event = runtime::block_on(rt_, waiting.join());
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<StatusTick>(*event));
}

TEST_F(NextTest, AClosedTrayChannelIsAnEventWithoutATrayEvent) {
  tray_sender_.reset();
  auto event = wait_next([] { return std::size_t{1}; });
  ASSERT_TRUE(std::holds_alternative<FromTray>(event));
  EXPECT_FALSE(std::get<FromTray>(event).event.has_value());
}

// The budget of a Quit ends the process, so each case runs in a process of its own (a death test). A child
// that the budget fails to end is ended by SIGALRM, which fails its case instead of hanging the test.
TEST(QuitBudgetDeathTest, EndsTheProcessOnceItRunsOutUnlessTheNormalEndCameFirst) {
  // The log's file held up by the clean-up: a write never returns, and keeps the sink's lock meanwhile.
  struct HeldUp : ombrix_core::log::Sink {
    std::mutex mutex;
    std::atomic<bool> reached = false;
    void write(const ombrix_core::log::Record&) override {
      std::lock_guard lock(mutex);
      reached = true;
      for (;;) std::this_thread::sleep_for(1h);
    }
    bool try_write(const ombrix_core::log::Record&) override {
      std::unique_lock lock(mutex, std::try_to_lock);
      return lock.owns_lock();
    }
  };
  // A sink that tells when the budget's record reaches it and then holds the end back for a while: time for a
  // `finish` that wrongly returned to end the process with its own code first.
  struct Reached : ombrix_core::log::Sink {
    std::atomic<bool> reached = false;
    void write(const ombrix_core::log::Record&) override {}
    bool try_write(const ombrix_core::log::Record&) override {
      reached = true;
      std::this_thread::sleep_for(2s);
      return true;
    }
  };
  constexpr auto kBudget = 1000ms;
  auto wait_for_the_end = [] {
    for (;;) std::this_thread::sleep_for(1h);
  };
  struct Case {
    const char* name;
    std::function<void(QuitBudget&)> then;
    int code;
    const char* written;
    std::function<void()> before = [] {};  // before the budget starts
  } cases[] = {
      {"runs out: the record, then the end", [&](QuitBudget&) { wait_for_the_end(); }, 0,
       "quit: the clean-up did not end within 1 s; the rest is left for the next start"},
      {"runs out while a thread is held up in the log: the record is dropped, and the end comes all the same",
       [&](QuitBudget&) { wait_for_the_end(); }, 0, "",
       [] {
         auto held_up = std::make_shared<HeldUp>();
         ombrix_core::log::set_sink(held_up);
         std::thread([] { ombrix_core::log::error("ombrix_windows::test", "held up"); }).detach();
         while (!held_up->reached) std::this_thread::sleep_for(10ms);
       }},
      {"the normal end comes while the budget ends the process: it never returns",
       [&](QuitBudget& budget) {
         auto reached = std::make_shared<Reached>();
         ombrix_core::log::set_sink(reached);
         while (!reached->reached) std::this_thread::sleep_for(10ms);
         budget.finish();
       },
       0, ""},
      {"the normal end comes first: the budget never ends the process",
       [&](QuitBudget& budget) {
         budget.finish();
         std::this_thread::sleep_for(2 * kBudget);
       },
       3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(30);
          c.before();
          QuitBudget budget(kBudget);
          budget.start();
          c.then(budget);
          std::_Exit(3);
        },
        testing::ExitedWithCode(c.code), c.written);
  }
}

// A sign-in shows at once what the server's first probe answered: the session's status when the server
// answers, "server unreachable" when nothing does. (The tray's thread is not there: its state is the status.)
TEST(SignIn, ShowsTheServersFirstAnswerAtOnce) {
  ombrix_testing::QuillmereServer server;
  struct Case {
    const char* name;
    std::string url;
    Status shown;
  } cases[] = {
      {"the server answers", server.url(), Status::Idle},
      {"nothing listens at the server's address",
       "http://127.0.0.1:" + std::to_string(ombrix_testing::free_port()), Status::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ombrix_testing::ScratchDir home("ombrix-sign-in");
    runtime::Runtime rt(4);
    sources::Wake wake;
    Program program{rt, runtime::system_clock(), home / "Quillmere", home / "data", {}, wake};
    gui::Tray tray(std::make_shared<runtime::Locked<gui::TrayState>>(), 0);
    auto session = runtime::block_on(rt, login(tray, gui::Credentials{c.url, server.token()}, program));
    ASSERT_TRUE(session);
    EXPECT_EQ(tray.state()->with([](const gui::TrayState& s) { return s.status; }), c.shown);
    runtime::block_on(rt, disconnect(tray, std::move(*session), false, program));
    rt.shutdown();
  }
}

// The server refuses the sign-in while two uploads are played, then takes the token again: the uploads go as
// soon as an answer lets a request in, not after their back-off (the session's clock stands still here), and
// the session's status clears with them. A sign-in after a session that ended refused logs its acceptance, so
// that the log's last word on the sign-in is not that refusal.
TEST(SignIn, WhatARefusalFailedGoesOnceTheServerAcceptsTheSignInAgain) {
  ombrix_testing::QuillmereServer server;
  ombrix_testing::ScratchDir home("ombrix-refused");
  runtime::Runtime rt(4);
  sources::Wake wake;
  auto clock = std::make_shared<runtime::ManualClock>();
  Program program{rt, clock, home / "Quillmere", home / "data", {}, wake};
  gui::Tray tray(std::make_shared<runtime::Locked<gui::TrayState>>(), 0);
  ombrix_core::log::Capture logs;
  auto accepted = [&] {
    auto records = logs.records();
    return std::ranges::count_if(records, [](const ombrix_core::log::Record& r) {
      return r.level == ombrix_core::log::Level::Info && r.message == "the server accepts the sign-in again";
    });
  };
  const gui::Credentials credentials{server.url(), server.token()};
  auto session = runtime::block_on(rt, login(tray, credentials, program));
  ASSERT_TRUE(session);

  server.set_token("revoked");
  for (std::string name : {"a.txt", "b.txt"}) {
    ombrix_testing::write_file(program.root / name, name);
    runtime::block_on(rt, adapter::Fs::on_change(session->adapter, RelPath(name)));
  }
  clock->advance(3s);  // past the journal's debounce, short of the first retry
  ASSERT_TRUE(eventually([&] {
    return session->adapter->upload_status() == UploadStatus::Failing && session->adapter->engine().pending() == 2;
  }));
  EXPECT_TRUE(session->refusals->refused());
  EXPECT_EQ(status_of(*session), Status::SyncError);

  server.set_token(credentials.token);
  auto listed = runtime::block_on(rt, session->remote->ls("/"));  // as a refresh would ask
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(eventually([&] {
    return ombrix_testing::read_file(server.root() / "a.txt") == "a.txt" &&
           ombrix_testing::read_file(server.root() / "b.txt") == "b.txt" && status_of(*session) == Status::Idle;
  })) << "status " << static_cast<int>(status_of(*session));
  EXPECT_EQ(accepted(), 1);

  server.set_token("revoked");
  clock->advance(ombrix_core::remote::RefusalWatch::kLookFresh);
  (void)runtime::block_on(rt, session->remote->ls("/"));
  ASSERT_TRUE(session->refusals->refused());
  bool refused_before = session->refusals->logged_refused();
  runtime::block_on(rt, disconnect(tray, std::move(*session), true, program));
  server.set_token(credentials.token);
  session = runtime::block_on(rt, login(tray, credentials, program, refused_before));
  ASSERT_TRUE(session);
  EXPECT_TRUE(eventually([&] { return accepted() == 2; })) << "the new sign-in's acceptance is logged";
  EXPECT_FALSE(session->refusals->refused());
  // Forgetting: no flush, which would wait on the clock for work a failure above left pending.
  runtime::block_on(rt, disconnect(tray, std::move(*session), true, program));
  rt.shutdown();
}

// The probe task on the injected clock, against a server that holds the first probe for 30 s.
class ProbeLoop : public testing::Test {
 protected:
  void SetUp() override {
    server.add_fault({.endpoint = "/about", .delay = 30s});
    probe = runtime::spawn(rt, probe_loop(remote, std::move(online.first), clock));
    // The clock passes the first probe's limit only once the server holds it: a probe cut before it got there
    // would leave the hang to the next one.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    ASSERT_TRUE(eventually([&] { return server.pending_faults() == 0; })) << "the first probe reached the server";
  }
  // Whatever the test left running lets go of the client before the runtime goes: a request still under way
  // would otherwise be answered into the runtime's remains.
  ~ProbeLoop() override {
    probe.abort();
    eventually([&] { return remote.backend().use_count() == 1; });
    probe = {};
    rt.shutdown();
  }

  ombrix_testing::QuillmereServer server;
  ombrix_testing::ScratchDir dir{"ombrix-probe"};
  runtime::Runtime rt{2};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  ombrix_core::remote::Remote remote =
      ombrix_core::remote::Remote::builder(dir.path()).url(server.url()).token(server.token()).build().value();
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> online = runtime::watch<bool>(false);
  runtime::WatchReceiver<bool>& reports = online.second;
  runtime::JoinHandle<void> probe;
};

// Offline when the server does not answer within 10 s, online at once when it does, and the next probe 10 s
// after one ends.
TEST_F(ProbeLoop, ReportsEachProbeAndWaitsTenSecondsBetween) {
  // The first probe waits on its limit: nothing reported until the clock passes 10 s.
  EXPECT_FALSE(reports.has_changed());
  clock->advance(kProbeLimit);
  ASSERT_TRUE(eventually([&] { return reports.has_changed(); }));
  EXPECT_FALSE(reports.borrow_and_mark()) << "a probe past its limit is offline";

  // Then a pause of 10 s, and a probe that the server answers at once.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(kProbePause - 1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(reports.has_changed()) << "the next probe waits the whole pause";
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return reports.has_changed(); }));
  EXPECT_TRUE(reports.borrow_and_mark());

  // Nobody listening any more: the task ends, right after the report just seen or at its next one (whichever
  // it reaches first: the time it waits for is moved on as long as it waits).
  reports = {};
  EXPECT_TRUE(eventually([&] {
    if (clock->sleepers() > 0) clock->advance(kProbePause);
    return probe.is_finished();
  }));
}

// Aborted while the server holds a probe (the session ends), the task lets go of the server at once: the
// request under way and its time limit end with it.
TEST_F(ProbeLoop, AbortedWhileAProbeWaitsDropsTheRequestAndItsLimit) {
  probe.abort();
  EXPECT_TRUE(eventually([&] { return probe.is_finished(); }));
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; })) << "the probe's limit still waits";
  EXPECT_TRUE(eventually([&] { return remote.backend().use_count() == 1; })) << "the request still holds the client";
  EXPECT_FALSE(reports.has_changed());
}

}  // namespace
}  // namespace ombrix_windows
