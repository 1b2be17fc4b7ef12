/*
 * Tests the refresh path on its own. `batch` builds a RemoteChanges whose dirs are the parent of
 * each path. Each test spawns `refresh_changes` on its own channel, feeds batches by hand, then
 * drops the sender so the task ends and its join returns. The fixture's server records its calls,
 * so counting "ls" lines shows how many refreshes each folder got.
 */
#include "ombrix-windows/adapter/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "testing/adapter/fixture.hpp"
#include "testing/eventually.hpp"

namespace ombrix_windows::adapter {
namespace {

namespace log = ombrix_core::log;
using engine::feed::RemoteChanges;
using ombrix_testing::eventually;

RemoteChanges batch(std::vector<std::string> paths) {
  RemoteChanges changes;
  for (const auto& path : paths) {
    changes.paths.insert(RelPath(path));
    // This mirrors the feed's rule of refreshing each changed entry's parent. As the fourth case
    // expects, the parent_or_root of the empty path is the root itself.
    changes.dirs.insert(RelPath(path).parent_or_root());
  }
  return changes;
}

class RemoteRefresh : public ombrix_testing::AdapterTest {};

// A batch calls for the parent of every changed path, watched or not, and every watched folder at or below a
// changed path.
TEST_F(RemoteRefresh, TargetsTheParentsAndTheWatchedFoldersABatchAffects) {
  for (const char* dir : {"a/b", "a/c", "a/b/file.txt/x", "a/b/d", "e"}) adapter_->add_watched(p(dir));
  struct Case {
    std::vector<std::string> paths;
    std::set<RelPath> targets;
  };
  for (const auto& c : {
           // A file path targets its parent and also the watched "a/b/file.txt/x" below it,
           // because anything at or below the changed path is affected. The siblings "a/c" and
           // "a/b/d" are left out.
           Case{{"a/b/file.txt"}, {p("a/b"), p("a/b/file.txt/x")}},
           Case{{"a/b"}, {p("a"), p("a/b"), p("a/b/file.txt/x"), p("a/b/d")}},
           Case{{"f/g.txt"}, {p("f")}},
           Case{{""}, {p(""), p("a/b"), p("a/c"), p("a/b/file.txt/x"), p("a/b/d"), p("e")}},
       }) {
    std::set<RelPath> targets;
    adapter_->remote_targets(batch(c.paths), targets);
    EXPECT_EQ(targets, c.targets) << testing::PrintToString(c.paths);
  }
}

// Batches that arrive while a refresh runs are merged: each folder they name is refreshed once more.
TEST_F(RemoteRefresh, BatchesWaitingAreMergedIntoOnePass) {
  for (const char* dir : {"/d1", "/d2", "/d3"}) server_->put_dir(dir);
  ASSERT_TRUE(program().list(p("")));
  for (const char* dir : {"d1", "d2", "d3"}) ASSERT_TRUE(program().list(p(dir)));
  calls();
  // Holding the first listing of /d1/ keeps the task inside its first pass. That way the next
  // three batches are queued by the time it returns for more.
  auto held = server_->hold("ls", "/d1/");
  auto [sender, receiver] = ombrix_core::runtime::channel<RemoteChanges>();
  auto task = ombrix_core::runtime::spawn(rt_, refresh_changes(std::move(receiver), adapter_));
  sender.send(batch({"d1/x"}));
  ASSERT_TRUE(eventually([&] { return held->arrived() == 1; }));
  sender.send(batch({"d1/y", "d2/y"}));
  sender.send(batch({"d2/z", "d3/z"}));
  sender.send(batch({"d3/w"}));
  held->open();
  sender = {};
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, task.join()));
  auto made = calls();
  // d1 is listed twice: once for the first batch and once in the merged pass. d2 and d3 appear in
  // two batches each but are listed once.
  EXPECT_EQ(std::count(made.begin(), made.end(), "ls /d1/"), 2);
  EXPECT_EQ(std::count(made.begin(), made.end(), "ls /d2/"), 1);
  EXPECT_EQ(std::count(made.begin(), made.end(), "ls /d3/"), 1);
}

TEST_F(RemoteRefresh, AFailedRefreshIsLoggedAndTheNextOneRuns) {
  log::Capture captured;
  server_->put_dir("/d1");
  server_->put_dir("/d2");
  ASSERT_TRUE(program().list(p("")));
  ASSERT_TRUE(program().list(p("d1")));
  ASSERT_TRUE(program().list(p("d2")));
  // With /d1/ gone from the server, its refresh fails with "entity not found". The refresh of d2
  // still runs in the same pass.
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, server_->rm("/d1/")));
  server_->put_file("/d2/new.txt", "new");
  auto [sender, receiver] = ombrix_core::runtime::channel<RemoteChanges>();
  auto task = ombrix_core::runtime::spawn(rt_, refresh_changes(std::move(receiver), adapter_));
  sender.send(batch({"d1/a", "d2/new.txt"}));
  sender = {};
  ASSERT_TRUE(ombrix_core::runtime::block_on(rt_, task.join()));
  EXPECT_TRUE(captured.contains(log::Level::Warn, "watch refresh d1: entity not found"));
  EXPECT_EQ(state("d2/new.txt"), "placeholder,in-sync,partial unspecified");
}

TEST_F(RemoteRefresh, DroppingTheWatchEndsTheRefreshTask) {
  auto [sender, receiver] = ombrix_core::runtime::channel<RemoteChanges>();
  auto task = ombrix_core::runtime::spawn(rt_, refresh_changes(std::move(receiver), adapter_));
  {
    // The watch gets a copy of `task`, so the test still holds a handle it can join after the
    // watch's destructor aborts the task.
    RemoteWatch watch(engine::feed::Watch{}, task);
  }
  auto ended = ombrix_core::runtime::block_on(rt_, task.join());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ombrix_core::runtime::JoinError::Kind::Cancelled);
  EXPECT_FALSE(sender.send(batch({"a"}))) << "its channel is closed with it";

  auto started = adapter_->watch();  // with a server that has no event stream, the feed only waits to retry
}

}  // namespace
}  // namespace ombrix_windows::adapter
