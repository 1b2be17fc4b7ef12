#include "ombrix-windows/wire/watcher.hpp"

#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/text/text.hpp"
#include "ombrix-windows/wire/placeholder.hpp"
#include "platform/faults/faults.hpp"
#include "testing/eventually.hpp"
#include "testing/wire/served_root.hpp"

namespace ombrix_windows::wire::watcher {
namespace {

namespace log = ombrix_core::log;
namespace faults = ombrix_platform::faults;
using ombrix_core::runtime::Receiver;
using testing::ElementsAre;

class Watcher : public testing::Test {
 protected:
  void SetUp() override { root_.connect(); }
  void TearDown() override { faults::clear(); }

  Receiver<RelPath> start() {
    auto [sender, receiver] = ombrix_core::runtime::channel<RelPath>();
    auto spawned = spawn(root_.root(), std::move(sender));
    EXPECT_TRUE(spawned) << spawned.error().text;
    return std::move(receiver);
  }
  // Writes a file of a new name and returns what the watcher sent before it (the records of earlier such
  // files passed over).
  std::vector<std::string> until_sentinel(Receiver<RelPath>& changes) {
    std::string sentinel = fmt::format("sentinel-{}", ++sentinels_);
    EXPECT_TRUE(program_.write_file(RelPath(sentinel), "s"));
    std::vector<std::string> seen;
    bool reached = ombrix_testing::eventually([&] {
      while (auto p = changes.try_recv()) {
        if (p->str() == sentinel) return true;
        if (!p->str().starts_with("sentinel-")) seen.push_back(p->str());
      }
      return false;
    });
    EXPECT_TRUE(reached) << testing::PrintToString(seen);
    return seen;
  }

  ombrix_testing::ServedRoot root_;
  ombrix_platform::automation::Automation& program_ = root_.program();
  log::Capture log_;
  int sentinels_ = 0;
};

TEST_F(Watcher, ReportsWhatProgramsChangeAndTheNewNameOfARename) {
  ASSERT_TRUE(create_placeholder(root_.root(), RelPath("p.txt"), 3, SystemTime{}));
  auto changes = start();
  until_sentinel(changes);

  ASSERT_TRUE(program_.make_dir(RelPath("d")));
  ASSERT_TRUE(program_.write_file(RelPath("d/new.txt"), "a"));
  EXPECT_THAT(until_sentinel(changes), testing::IsSupersetOf({"d", "d/new.txt"}));

  ASSERT_TRUE(program_.rename(RelPath("d/new.txt"), RelPath("d/moved.txt")));
  EXPECT_THAT(until_sentinel(changes), ElementsAre("d/moved.txt"));

  ASSERT_TRUE(program_.pin(RelPath("p.txt")));
  EXPECT_THAT(until_sentinel(changes), testing::Contains("p.txt"));

  ASSERT_TRUE(program_.remove(RelPath("d/moved.txt")));
  EXPECT_THAT(until_sentinel(changes), ElementsAre("d/moved.txt"));
}

TEST_F(Watcher, HearsNothingOfHydrationMarkingInSyncOrAnEmptyPopulation) {
  ASSERT_TRUE(create_placeholder(root_.root(), RelPath("f.txt"), 3, SystemTime{}));
  ASSERT_TRUE(create_dir_placeholder(root_.root(), RelPath("empty"), SystemTime{}));
  ASSERT_TRUE(program_.write_file(RelPath("plain.txt"), "p"));
  auto changes = start();
  until_sentinel(changes);

  ASSERT_EQ(program_.read_file(RelPath("f.txt")).value_or(""), "xxx");
  ASSERT_TRUE(program_.list(RelPath("empty")));
  ASSERT_TRUE(mark_in_sync(root_.path("plain.txt"), RelPath("plain.txt")));
  ASSERT_TRUE(mark_in_sync(root_.path("f.txt"), RelPath("f.txt")));
  EXPECT_THAT(until_sentinel(changes), ElementsAre());
}

TEST_F(Watcher, ABatchTooLargeForTheBufferIsWarnedAndTheWatchGoesOn) {
  // The first read waits until far more has changed than 64 KiB of records hold.
  std::latch changed(1);
  faults::run_before_next("read_directory_changes", [&] { changed.wait(); });
  auto changes = start();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(program_.write_file(RelPath(fmt::format("{:0>200}", i)), "x"));
  changed.count_down();
  // The lost batch is the one read first; what changes once it is read is reported again.
  EXPECT_TRUE(ombrix_testing::eventually(
      [&] { return log_.contains(log::Level::Warn, "watch buffer overflow: some local changes may be missed"); }));
  EXPECT_THAT(until_sentinel(changes), ElementsAre());
}

// Each watcher has the changes from its own opening on: a new one is not robbed by one whose receiver went
// away and that still waits for its next batch.
TEST_F(Watcher, ASecondWatcherAfterTheFirstWasDroppedMissesNothing) {
  {
    auto first = start();
    until_sentinel(first);
  }
  auto second = start();
  ASSERT_TRUE(program_.write_file(RelPath("a.txt"), "a"));
  ASSERT_TRUE(program_.write_file(RelPath("b.txt"), "b"));
  EXPECT_THAT(until_sentinel(second), testing::IsSupersetOf({"a.txt", "b.txt"}));
}

// A failed read stops the watch: nothing worth an error once the session has ended (its end unmounts the root
// under the waiting read), an error while it listens.
TEST_F(Watcher, AFailedReadEndsTheWatchAndIsAnErrorOnlyWhileSomeoneListens) {
  const std::string error =
      "ReadDirectoryChangesW: " + ombrix_platform::win32::hresult_text(ombrix_platform::win32::kAccessDenied) +
      "; local change detection stopped";
  // The watcher's next read waits until it is let go, then fails.
  struct HeldRead {
    std::latch reading{1}, go{1};
    HeldRead() {
      faults::run_before_next("read_directory_changes", [this] {
        reading.count_down();
        go.wait();
      });
      faults::fail_next("read_directory_changes", 1, ombrix_platform::win32::kAccessDenied);
    }
  };

  {
    HeldRead read;
    {
      auto changes = start();
      read.reading.wait();
    }
    read.go.count_down();
    EXPECT_TRUE(
        ombrix_testing::eventually([&] { return log_.mentions("ReadDirectoryChangesW after the session ended"); }));
    EXPECT_FALSE(log_.contains(log::Level::Error, error));
  }
  HeldRead read;
  auto changes = start();
  read.reading.wait();
  read.go.count_down();
  EXPECT_TRUE(ombrix_testing::eventually([&] { return log_.contains(log::Level::Error, error); }));
}

TEST_F(Watcher, AFolderThatCannotBeOpenedFailsTheSpawn) {
  auto [sender, receiver] = ombrix_core::runtime::channel<RelPath>();
  auto missing = spawn(root_.path("none"), std::move(sender));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("watch " + ombrix_core::text::utf8_from_utf16(root_.path("none")) + ": "))
      << missing.error().text;
}

}  // namespace
}  // namespace ombrix_windows::wire::watcher
