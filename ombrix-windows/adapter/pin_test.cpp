/*
 * Exercises pin walks, the six-worker fetch, enforce and repin against an adapter fixture whose
 * backend is wrapped by GatedBackend. Setup puts twenty files under /p plus a nested sub tree and
 * kept-free.txt. Tests pin through the platform with provider_pin, run walks either inline or on a
 * background thread, and judge results by placeholder state strings. An armed gate holds every
 * content request, so the peak number waiting at once shows how many hydrations ran together. The
 * repin tests inject sharing violations and time the run against twenty attempts 100 ms apart, at
 * least 2 s.
 */
#include "ombrix-windows/adapter/pin.hpp"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-windows/adapter/reconcile.hpp"
#include "ombrix-windows/wire/pin.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/faults/faults.hpp"
#include "testing/adapter/fixture.hpp"
#include "testing/eventually.hpp"

namespace ombrix_windows::adapter::pin {
namespace {

namespace log = ombrix_core::log;
namespace cf = ombrix_platform::cloud_files;
namespace faults = ombrix_platform::faults;
namespace win32 = ombrix_platform::win32;
using ombrix_core::ByteStream;
using ombrix_testing::Background;
using ombrix_testing::eventually;
using ombrix_testing::FileInfo;
using ombrix_testing::Latch;
using ombrix_testing::Result;

// Every content request waits for `gate` once it is armed, and counts how many wait at once.
class GatedBackend : public ombrix_testing::ForwardingBackend {
 public:
  // Content requests are counted only while a gate is armed; with none, the request goes straight
  // to the fake.
  ombrix_core::Task<Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const override {
    if (auto g = gate) {
      int now = ++waiting_;
      // Raises most_ to the current count: compare_exchange_weak reloads `seen` when it fails, and
      // the loop ends once the store succeeds or another thread already recorded a higher peak.
      // With most_ at 5 and now at 6, it stores 6.
      for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
      }
      co_await g->wait();
      --waiting_;
    }
    co_return co_await fake->cat(path);
  }
  int most_at_once() const { return most_; }

  std::shared_ptr<Latch> gate;

 private:
  // Mutable because cat is const.
  mutable std::atomic<int> waiting_{0};
  mutable std::atomic<int> most_{0};
};

class Pinning : public ombrix_testing::AdapterTest {
 public:
  // gated_ forwards to server_, and the adapter's backend is gated_, so every server request
  // passes the gate.
  Pinning() {
    gated_->fake = server_;
    backend_ = gated_;
  }
  void SetUp() override {
    AdapterTest::SetUp();
    // Zero-padded names f00 to f19; hydrated_files counts exactly these twenty.
    for (int i = 0; i < 20; ++i) server_->put_file(fmt::format("/p/f{:02}.txt", i), fmt::format("file {}", i));
    server_->put_file("/p/sub/a.txt", "a");
    server_->put_file("/p/sub/deeper/b.txt", "b");
    server_->put_file("/p/kept-free.txt", "free");
    ASSERT_TRUE(program().list(p("")));
  }
  void provider_pin(std::string_view path, cf::PinState pin = cf::PinState::Pinned) {
    cf::ProtectedHandle h = 0;
    ASSERT_TRUE(win32::succeeded(cf::open_file_with_oplock(abs(path), cf::open_flags::kWriteAccess, &h)));
    EXPECT_TRUE(win32::succeeded(cf::set_pin_state(h, pin, cf::pin_flags::kNone)));
    cf::close_handle(h);
  }
  int hydrated_files() {
    int n = 0;
    // A pinned file with data reads "placeholder,in-sync pinned"; one without data has ",partial"
    // after in-sync, so it fails this prefix.
    for (int i = 0; i < 20; ++i) n += state(fmt::format("p/f{:02}.txt", i)).starts_with("placeholder,in-sync pinned");
    return n;
  }
  void walk_now(std::string_view root) { walk(adapter_, p(root)); }

  std::shared_ptr<GatedBackend> gated_ = std::make_shared<GatedBackend>();
  log::Capture log_;
};

// Pinning a folder never opened lists it and everything below, spreads the pin to children without one, and
// hydrates every pinned file, six at a time; afterwards the folder is in sync again.
TEST_F(Pinning, AWalkHydratesTheSubtreeSixAtATime) {
  ASSERT_TRUE(program().list(p("p")));
  provider_pin("p");
  // Explicitly unpinned, so the walk does not spread the pin to it, and enforce leaves it without
  // data.
  provider_pin("p/kept-free.txt", cf::PinState::Unpinned);
  gated_->gate = std::make_shared<Latch>();
  {
    Background walking([&] { walk_now("p"); });
    // Six requests at the gate means each of the six workers is blocked in one hydration while the
    // other files wait in the queue.
    ASSERT_TRUE(eventually([&] { return gated_->gate->arrived() == 6; }));
    EXPECT_TRUE(adapter_->walking(p("p")));
    gated_->gate->open();
  }
  // The peak never passes kWorkers.
  EXPECT_EQ(gated_->most_at_once(), 6);
  EXPECT_EQ(hydrated_files(), 20);
  EXPECT_EQ(state("p/sub/deeper/b.txt"), "placeholder,in-sync pinned");
  EXPECT_EQ(state("p/kept-free.txt"), "placeholder,in-sync,partial unpinned");
  EXPECT_EQ(state("p"), "placeholder,in-sync pinned");
  EXPECT_FALSE(adapter_->walking(p("p")));
}

TEST_F(Pinning, WalksDoNotCoverOneSubtreeTwice) {
  provider_pin("p");
  // A walk in progress on p covers p/sub, so the walk below returns before making any server call.
  ASSERT_TRUE(adapter_->begin_walk(p("p")));
  // Read once here so the check below sees only calls made by the nested walk.
  calls();
  walk_now("p/sub");
  EXPECT_THAT(calls(), testing::IsEmpty()) << "a walk of p covers p/sub";
  adapter_->end_walk(p("p"));

  ASSERT_TRUE(adapter_->begin_walk(p("p/sub")));
  walk_now("p");
  auto made = calls();
  EXPECT_THAT(made, testing::Contains("ls /p/"));
  // descend skips p/sub because adapter.walking reports it, which also leaves p/sub/a.txt unpinned
  // and without data.
  EXPECT_THAT(made, testing::Not(testing::Contains("ls /p/sub/"))) << "the walk of p/sub handles it";
  EXPECT_EQ(hydrated_files(), 20);
  EXPECT_EQ(state("p/sub/a.txt"), "placeholder,in-sync,partial unspecified");
  adapter_->end_walk(p("p/sub"));
}

// Unpinning the folder during a walk stops it at the next folder, and the files still queued are dropped.
TEST_F(Pinning, UnpinningStopsAWalk) {
  provider_pin("p");
  gated_->gate = std::make_shared<Latch>();
  // Holding the listing of p/sub keeps the walk inside that folder's relist while the workers wait
  // at the gate.
  auto sub_listed = server_->hold("ls", "/p/sub/");
  {
    Background walking([&] { walk_now("p"); });
    ASSERT_TRUE(eventually([&] { return gated_->gate->arrived() == 6 && sub_listed->arrived() == 1; }));
    ASSERT_TRUE(program().unpin(p("p")));
    sub_listed->open();
    gated_->gate->open();
  }
  EXPECT_TRUE(log_.contains(log::Level::Info, "pin walk p/sub/deeper: no longer pinned, stopping"));
  // Queued items are dropped by the workers once the root is no longer pinned, so no seventh
  // request arrives.
  EXPECT_EQ(gated_->gate->arrived(), 6) << "nothing queued was fetched after the unpin";
  EXPECT_THAT(state("p/sub/a.txt"), testing::StartsWith("placeholder,in-sync,partial "));
}

// After a walk, pinned folders above it are marked in sync again, unless another walk works at or below them.
TEST_F(Pinning, TheClimbMarksPinnedFoldersInSyncUpToAnotherWalk) {
  ASSERT_TRUE(program().list(p("p")));
  provider_pin("p");
  provider_pin("p/sub");
  // Clears p's in-sync mark, so only the climb can restore it.
  ASSERT_TRUE(wire::pin::pending(abs("p")));
  // A walk on p/f00.txt counts as working below p, so the climb from p/sub stops before p.
  ASSERT_TRUE(adapter_->begin_walk(p("p/f00.txt")));
  walk_now("p/sub");
  EXPECT_EQ(state("p/sub"), "placeholder,in-sync pinned");
  EXPECT_EQ(state("p"), "placeholder pinned") << "another walk works below p";
  adapter_->end_walk(p("p/f00.txt"));
  walk_now("p/sub");
  EXPECT_EQ(state("p"), "placeholder,in-sync pinned");
}

TEST_F(Pinning, AFolderWhoseListingFailsStillHasItsLocalPlaceholdersHydrated) {
  ASSERT_TRUE(program().list(p("p")));
  provider_pin("p");
  // relist only warns on failure; descend still lists the local folder and queues the placeholders
  // already there.
  server_->script({.op = "ls", .path = "/p/", .error = ombrix_core::remote::Error::api("down")});
  walk_now("p");
  EXPECT_TRUE(log_.contains(log::Level::Warn, "pin list p: api error: down"));
  EXPECT_EQ(hydrated_files(), 20);
}

TEST_F(Pinning, EnforcingActsOnlyOnAPinAtOddsWithTheData) {
  ASSERT_TRUE(program().list(p("p")));
  Reconcile reconcile(*adapter_);
  // enforce acts on the state it is given, not on the file: a modified state, or a present pinned
  // one, changes nothing.
  enforce(abs("p/f00.txt"), p("p/f00.txt"), FileState::modified());
  enforce(abs("p/f00.txt"), p("p/f00.txt"), FileState::in_sync(true, Pin::Pinned));
  EXPECT_EQ(state("p/f00.txt"), "placeholder,in-sync,partial unspecified");
  // Absent and pinned in the given state, so it hydrates although the file's actual pin is
  // unspecified.
  enforce(abs("p/f00.txt"), p("p/f00.txt"), FileState::in_sync(false, Pin::Pinned));
  EXPECT_EQ(state("p/f00.txt"), "placeholder,in-sync unspecified");
  EXPECT_TRUE(log_.contains(log::Level::Info, "hydrated p/f00.txt (pinned)"));
  enforce(abs("p/f00.txt"), p("p/f00.txt"), FileState::in_sync(true, Pin::Unpinned));
  EXPECT_EQ(state("p/f00.txt"), "placeholder,in-sync,partial unspecified");
  EXPECT_TRUE(log_.contains(log::Level::Info, "dehydrated p/f00.txt"));
}

class Repin : public Pinning {
 public:
  // Faults are cleared even when a test fails, so none carries over into the next test.
  void TearDown() override {
    faults::clear();
    Pinning::TearDown();
  }
};

TEST_F(Repin, GivesUpAfterTwentyAttempts) {
  ASSERT_TRUE(program().list(p("p")));
  // 100 failures outlast all 20 attempts; each attempt is followed by a 100 ms pause, so the call
  // takes at least 2 s.
  faults::fail_next("open_file_with_oplock", 100, win32::kSharingViolation, abs("p/f00.txt"));
  auto started = std::chrono::steady_clock::now();
  auto repinned = ombrix_core::runtime::block_on(rt_, repin(rt_, abs("p/f00.txt"), p("p/f00.txt")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(repinned);
  EXPECT_THAT(repinned.error().text, testing::StartsWith("CfOpenFileWithOplock: "));
  faults::clear();
  // With faults cleared the first attempt succeeds.
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, repin(rt_, abs("p/f00.txt"), p("p/f00.txt"))));
  EXPECT_THAT(state("p/f00.txt"), testing::EndsWith(" pinned"));
}

TEST_F(Repin, APinnedFilesRefreshThatCannotRepinSaysSoAfterItsAttempts) {
  ASSERT_TRUE(program().list(p("p")));
  server_->put_file("/p/f00.txt", "a newer version");
  auto now = ombrix_core::model::Observation::of(*server_->info("/p/f00.txt"));
  faults::fail_next("open_file_with_oplock", 100, win32::kSharingViolation, abs("p/f00.txt"));
  auto started = std::chrono::steady_clock::now();
  // freshen downloads first and only then repins; the repin's final error reaches the warning.
  ombrix_core::runtime::block_on(rt_, Reconcile::freshen(adapter_->shared_engine(), p("p/f00.txt"), now));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(log_.mentions("refresh pinned p/f00.txt: CfOpenFileWithOplock: "));
  // The hold that freshen takes on the path is released when it returns.
  EXPECT_EQ(adapter_->tree().holds(p("p/f00.txt")), 0u);
}

TEST_F(Repin, APinnedFilesRefreshWhoseDownloadFailsMakesNoAttempt) {
  ASSERT_TRUE(program().list(p("p")));
  // Every download fails, so freshen never reaches repin: no oplock error and well under the 2 s
  // of attempts.
  server_->script({.op = "cat", .path = "/p/f00.txt", .count = 10, .error = ombrix_core::remote::Error::api("down")});
  auto now = ombrix_core::model::Observation{99, 99};
  faults::fail_next("open_file_with_oplock", 100, win32::kSharingViolation, abs("p/f00.txt"));
  auto started = std::chrono::steady_clock::now();
  ombrix_core::runtime::block_on(rt_, Reconcile::freshen(adapter_->shared_engine(), p("p/f00.txt"), now));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(log_.mentions("refresh pinned p/f00.txt: "));
  EXPECT_FALSE(log_.mentions("CfOpenFileWithOplock"));
}

}  // namespace
}  // namespace ombrix_windows::adapter::pin
