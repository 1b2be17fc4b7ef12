#include "ombrix-windows/adapter/system.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-windows/adapter/fs.hpp"
#include "ombrix-windows/adapter/reconcile.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/faults/faults.hpp"
#include "testing/adapter/fixture.hpp"
#include "testing/eventually.hpp"

namespace ombrix_windows::adapter {
namespace {

namespace log = ombrix_core::log;
namespace cf = ombrix_platform::cloud_files;
namespace win32 = ombrix_platform::win32;
using ombrix_testing::Background;
using ombrix_testing::eventually;

class SessionControl : public ombrix_testing::AdapterTest {
 public:
  void SetUp() override {
    AdapterTest::SetUp();
    server_->put_file("/a.txt", "a");
    server_->put_file("/b.txt", "b");
    server_->put_file("/c.txt", "c");
    ASSERT_TRUE(program().list(p("")));
  }
  void lose_sync(std::string_view path) {
    cf::ProtectedHandle h = 0;
    ASSERT_TRUE(win32::succeeded(cf::open_file_with_oplock(abs(path), cf::open_flags::kWriteAccess, &h)));
    EXPECT_TRUE(win32::succeeded(cf::set_in_sync_state(h, cf::InSyncState::NotInSync, 0, nullptr)));
    cf::close_handle(h);
  }
  void recover() { ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, System::recover(adapter_))); }
  void flush() { ombrix_core::runtime::block_on(rt_, System::flush(adapter_)); }
  log::Capture log_;
};

TEST_F(SessionControl, RecoverReleasesEachEditMadeWhileNobodyWatchedOnce) {
  lose_sync("a.txt");
  lose_sync("c.txt");
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, System::recover(adapter_)));
  EXPECT_TRUE(log_.contains(log::Level::Info, "recovered pending upload: a.txt"));
  EXPECT_TRUE(log_.contains(log::Level::Info, "recovered pending upload: c.txt"));
  EXPECT_TRUE(dirty("a.txt"));
  EXPECT_TRUE(dirty("c.txt"));
  EXPECT_FALSE(dirty("b.txt"));

  log::Capture again;
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, System::recover(adapter_)));
  EXPECT_FALSE(again.mentions("recovered pending upload"));
}

// The connection's deletions during the vacuum are the adapter's own, whatever the user does meanwhile.
TEST_F(SessionControl, VacuumWithTheRootHeldJournalsNothing) {
  ASSERT_TRUE(program().write_file(p("b.txt"), "edit"));
  auto emptied = ombrix_core::runtime::block_on(rt_, System::vacuum(adapter_));
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  EXPECT_TRUE(log_.contains(log::Level::Warn, fmt::format("vacuum: {} not emptied", root_.local().string())));
  EXPECT_THAT(journal(), testing::IsEmpty());
  EXPECT_EQ(adapter_->tree().holds(p("")), 0u);

  ASSERT_TRUE(program().remove(p("b.txt")));
  auto again = ombrix_core::runtime::block_on(rt_, System::vacuum(adapter_));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// Quit ends soon however large the tree: a vacuum out of time stops where it is and leaves the rest.
TEST_F(SessionControl, AVacuumOutOfTimeLeavesTheRestForTheNextSession) {
  auto late = [&] {
    Hold everything = adapter_->tree().hold(p(""));
    return Reconcile(*adapter_).vacuum(p(""), clock_->now());
  };
  auto emptied = late();
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  EXPECT_TRUE(log_.contains(log::Level::Warn, "vacuum: out of time; the rest stays for the next session"));
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(exists(name)) << name;

  // Within its time the vacuum at Quit empties the tree (the clock here does not move).
  auto again = ombrix_core::runtime::block_on(rt_, System::vacuum(adapter_));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// A vacuum that runs out of time half-way has removed part of the root's entries: the next look at the root
// (the next session's) brings them back instead of showing the root without them.
TEST_F(SessionControl, WhatAVacuumOutOfTimeRemovedComesBackAtTheNextLook) {
  ombrix_platform::faults::run_before_next("set_delete_disposition", [&] { clock_->advance(std::chrono::seconds(9)); });
  auto emptied = ombrix_core::runtime::block_on(rt_, System::vacuum(adapter_));
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  int left = 0;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) left += exists(name);
  ASSERT_EQ(left, 2) << "one removed, then out of time";

  stop();
  start();
  auto listed = program().list(p(""));
  ASSERT_TRUE(listed);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(exists(name)) << name;
}

// A program that opens a folder while the vacuum holds the root gets no listing: populated with nothing, the
// folder would show nothing in the next session (and a vacuum out of time never comes back to it).
TEST_F(SessionControl, AFolderOpenedDuringTheVacuumIsPopulatedInTheNextSession) {
  server_->put_file("/d/x.txt", "x");
  ASSERT_TRUE(refresh(""));
  ASSERT_EQ(state("d"), "placeholder,in-sync,populates-on-demand unspecified");
  std::optional<bool> opened;
  ombrix_platform::faults::run_before_next(
      "list_directory",
      [&] {
        opened = program().list(p("d")).has_value();
        clock_->advance(std::chrono::seconds(9));  // the vacuum stops before it reaches d
      },
      abs(""));
  auto emptied = ombrix_core::runtime::block_on(rt_, System::vacuum(adapter_));
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  EXPECT_EQ(opened, std::optional<bool>(false));
  EXPECT_EQ(state("d"), "placeholder,in-sync,populates-on-demand unspecified");

  stop();
  start();
  auto listed = program().list(p("d"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "x.txt");
}

// A refresh that listed the server before the vacuum and places after it (the viewer's or the change feed's,
// still under way at Quit) must not fill the emptied folder again: the folder would stay behind with the
// server's entries when the root goes.
TEST_F(SessionControl, ARefreshUnderWayAtTheVacuumPlacesNothingAfterIt) {
  auto listing = server_->hold("ls", "/");
  Background refreshing([&] { EXPECT_TRUE(refresh("")); });
  EXPECT_TRUE(eventually([&] { return listing->arrived() == 1; }));
  auto emptied = ombrix_core::runtime::block_on(rt_, System::vacuum(adapter_));
  listing->open();
  ASSERT_TRUE(eventually([&] { return refreshing.done(); }));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(*emptied);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_FALSE(exists(name)) << name;
}

// A flush waits for the engine to finish its work, at most 30 seconds.
TEST_F(SessionControl, FlushGivesUpAfterThirtySeconds) {
  auto held = server_->hold("save", "/a.txt");
  ASSERT_TRUE(program().write_file(p("a.txt"), "edit"));
  ombrix_core::runtime::block_on(rt_, Fs::on_change(adapter_, p("a.txt")));
  clock_->advance(std::chrono::seconds(1));  // the journal's quiet time: the upload starts, and stays
  ASSERT_TRUE(eventually([&] { return held->arrived() == 1; }));
  std::atomic<bool> flushed{false};
  {
    Background flushing([&] {
      ombrix_core::runtime::block_on(rt_, System::flush(adapter_));
      flushed = true;
    });
    ASSERT_TRUE(eventually([&] { return clock_->next_deadline() == clock_->now() + std::chrono::seconds(30); }));
    clock_->advance(std::chrono::seconds(29));
    EXPECT_FALSE(flushed);
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return flushed.load(); }));
  }
  held->open();
}

// Quit does not wait for an upload that outlasts the flush: it is cancelled before it reaches the server,
// its file keeps its edit, and its plan stays journaled until the next session plays it.
TEST_F(SessionControl, AnUploadInFlightAtQuitStaysJournaledForTheNextSession) {
  auto held = server_->hold("save", "/a.txt");
  ASSERT_TRUE(program().write_file(p("a.txt"), "edit"));
  change("a.txt");
  clock_->advance(std::chrono::seconds(1));  // the journal's quiet time: the upload starts, and stays
  ASSERT_TRUE(eventually([&] { return held->arrived() == 1; }));

  ombrix_core::runtime::block_on(rt_, System::stop(adapter_));
  EXPECT_EQ(server_->content("/a.txt"), std::optional<std::string>("a"));
  EXPECT_THAT(journal(), testing::ElementsAre(testing::HasSubstr("a.txt")));
  auto emptied = ombrix_core::runtime::block_on(rt_, System::vacuum(adapter_));
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  EXPECT_EQ(read("a.txt"), "edit");
  held->open();  // too late for the cancelled upload
  EXPECT_EQ(server_->content("/a.txt"), std::optional<std::string>("a"));

  stop();
  start();
  ombrix_core::runtime::block_on(rt_, System::flush(adapter_));
  EXPECT_EQ(server_->content("/a.txt"), std::optional<std::string>("edit"));
  EXPECT_THAT(journal(), testing::IsEmpty());
}

// A file can carry any date its file system keeps: programs date files far out, and files from Windows often
// carry 1601-01-01, its "no date". Each is uploaded once, marked in sync, and then left alone by the sweeps
// and refreshes that follow (the file system may keep a nearer date than the one set; any will do).
TEST_F(SessionControl, FarDatedFilesAreUploadedOnceMarkedInSyncAndThenLeftAlone) {
  const struct {
    const char* name;
    std::int64_t seconds;  // since 1970
  } files[] = {{"1601.txt", -11'644'473'600},
               {"1700.txt", -8'520'336'000},
               {"2300.txt", 10'413'792'000},
               {"30828.txt", 910'670'515'200}};
  for (auto [name, seconds] : files) {
    ASSERT_TRUE(program().write_file(p(name), name));
    struct ::timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_TRUE(program().filter().set_times(p(name), times));
    change(name);
  }
  flush();
  std::vector<std::string> uploads = calls();
  for (auto [name, seconds] : files) {
    EXPECT_EQ(std::count(uploads.begin(), uploads.end(), fmt::format("save /{}", name)), 1) << name;
    EXPECT_EQ(server_->content(fmt::format("/{}", name)), std::optional<std::string>(name));
    EXPECT_TRUE(eventually([&] { return state(name) == "placeholder,in-sync unspecified"; }))
        << name << ": " << state(name);
  }

  for (int round = 0; round < 2; ++round) {
    recover();
    ASSERT_TRUE(refresh(""));
    flush();
  }
  EXPECT_THAT(journal(), testing::IsEmpty());
  EXPECT_THAT(calls(), testing::Each(testing::Not(testing::StartsWith("save")))) << "uploaded again";
  for (auto [name, seconds] : files) EXPECT_EQ(state(name), "placeholder,in-sync unspecified") << name;
}

TEST_F(SessionControl, ResetForgetsThePendingWork) {
  ASSERT_TRUE(program().write_file(p("a.txt"), "edit"));
  ombrix_core::runtime::block_on(rt_, Fs::on_change(adapter_, p("a.txt")));
  ASSERT_TRUE(dirty("a.txt"));
  System(*adapter_).reset();
  EXPECT_FALSE(dirty("a.txt"));
  EXPECT_THAT(journal(), testing::IsEmpty());
}

TEST_F(SessionControl, AConnectionKeepsTheAdapterAliveUntilItIsDropped) {
  std::weak_ptr<Adapter> weak = adapter_;
  auto engine = adapter_->shared_engine();
  auto connection = std::move(connection_);
  adapter_.reset();
  EXPECT_FALSE(weak.expired()) << "the handlers hold it";
  connection.reset();
  EXPECT_TRUE(weak.expired());
  ombrix_core::engine::release_engine(engine);
}

// A new file uploaded while a program holds it open cannot be made a placeholder then (the conversion shares
// nothing): it stays a plain file the server holds, which no delete or rename callback will ever be raised
// for. Whatever the user does with it once it is closed must reach the server all the same.
class HeldWhileUploaded;
struct HeldFile {
  const char* name;
  std::function<void(HeldWhileUploaded&)> then;  // after the upload settled and the program closed the file
  std::vector<std::string> server;            // the server's files afterwards
};
void PrintTo(const HeldFile& c, std::ostream* out) { *out << c.name; }

class HeldWhileUploaded : public SessionControl, public testing::WithParamInterface<HeldFile> {};

TEST_P(HeldWhileUploaded, WhatTheUserDoesWithItReachesTheServer) {
  ASSERT_TRUE(program().write_file(p("held.txt"), "held"));
  change("held.txt");
  auto handle = program().hold(p("held.txt"));
  ASSERT_TRUE(handle);
  flush();
  ASSERT_EQ(server_->content("/held.txt"), std::optional<std::string>("held"));
  ASSERT_TRUE(eventually([&] { return adapter_->tree().is_unconverted(p("held.txt")); }))
      << "the conversion did not fail: " << state("held.txt");
  EXPECT_EQ(state("held.txt"), "plain unspecified");
  ASSERT_TRUE(program().release(*handle));
  GetParam().then(*this);
  flush();
  EXPECT_EQ(server_->paths(), GetParam().server);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldWhileUploaded,
    testing::Values(
        HeldFile{"RemovedOnceClosed",
                 [](HeldWhileUploaded& t) {
                   ASSERT_TRUE(t.program().remove(t.p("held.txt")));
                   t.change("held.txt");
                   EXPECT_TRUE(t.log_.contains(log::Level::Info, "held.txt is gone; journaling its removal"));
                 },
                 {"/a.txt", "/b.txt", "/c.txt"}},
        HeldFile{"ConvertedByTheNextSweepThenRemoved",
                 [](HeldWhileUploaded& t) {
                   t.recover();
                   EXPECT_EQ(t.state("held.txt"), "placeholder,in-sync unspecified");
                   EXPECT_FALSE(t.adapter_->tree().is_unconverted(t.p("held.txt")));
                   ASSERT_TRUE(t.program().remove(t.p("held.txt")));
                   t.change("held.txt");
                 },
                 {"/a.txt", "/b.txt", "/c.txt"}},
        HeldFile{"ConvertedByARefreshOfItsFolder",
                 [](HeldWhileUploaded& t) {
                   ASSERT_TRUE(t.refresh(""));
                   EXPECT_EQ(t.state("held.txt"), "placeholder,in-sync unspecified");
                   EXPECT_THAT(t.journal(), testing::IsEmpty()) << "no second upload";
                 },
                 {"/a.txt", "/b.txt", "/c.txt", "/held.txt"}},
        HeldFile{"RenamedAwayThenSwept",
                 [](HeldWhileUploaded& t) {
                   ASSERT_TRUE(t.program().rename(t.p("held.txt"), t.p("kept.txt")));
                   t.change("kept.txt");
                   t.recover();
                 },
                 {"/a.txt", "/b.txt", "/c.txt", "/kept.txt"}}),
    testing::PrintToStringParamName());

}  // namespace
}  // namespace ombrix_windows::adapter
