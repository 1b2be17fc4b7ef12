// The change feed: what a watch message records, what a batch affects, and the feed task against the test
// server's event stream (batching, back-off and resumption on a manual clock).
#include "ombrix-core/engine/feed.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/remote/quillmere/quillmere.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/eventually.hpp"
#include "testing/quillmere_server.hpp"

namespace ombrix_core::path {
void PrintTo(const RelPath& p, std::ostream* os) { *os << '"' << p.str() << '"'; }
}  // namespace ombrix_core::path

namespace ombrix_core::engine::feed {
namespace {

using namespace std::chrono_literals;
using ombrix_testing::eventually;
using ombrix_testing::QuillmereServer;
using remote::WatchMessage;
constexpr std::size_t kMaxEvent = remote::kMaxWatchEvent;

std::set<RelPath> rel(std::initializer_list<std::string_view> texts) {
  std::set<RelPath> out;
  for (auto t : texts) out.insert(RelPath(t));
  return out;
}

TEST(RemoteChangesTest, RecordsPathsAndParentsOfAcceptableMessages) {
  struct Case {
    WatchMessage message;
    std::set<RelPath> paths;
    std::set<RelPath> dirs;
  } cases[] = {
      {{"fs", "mv", "/a/x", "/b/y"}, rel({"a/x", "b/y"}), rel({"a", "b"})},
      {{"fs", "save", "/top.txt", {}}, rel({"top.txt"}), rel({""})},
      {{"fs", "mkdir", "/", {}}, rel({""}), rel({""})},
      {{"fs", "rm", "//a//b/", {}}, rel({"a/b"}), rel({"a"})},
      {{"fs", "touch", "/a/..b", {}}, rel({"a/..b"}), rel({"a"})},
      {{"fs", "save", "/a/../b", {}}, {}, {}},
      {{"fs", "save", "..", {}}, {}, {}},
      {{"fs", "save", std::string("/a\0b", 4), {}}, {}, {}},
      {{"fs", "chmod", "/a", {}}, {}, {}},
      {{"fs", "mv", "/a/x", {}}, {}, {}},
      {{"fs", "mv", "/a/x", ""}, {}, {}},
      {{"fs", "mv", "/a/x", "/b/../y"}, {}, {}},
      {{"fs", "mv", "/a/../x", "/b/y"}, {}, {}},
  };
  for (const auto& c : cases) {
    RemoteChanges changes;
    changes.add(c.message);
    EXPECT_EQ(changes.paths, c.paths) << c.message.op << " " << c.message.path;
    EXPECT_EQ(changes.dirs, c.dirs) << c.message.op << " " << c.message.path;
  }
}

TEST(RemoteChangesTest, AffectsParentsAndEverythingInsideAChangedPath) {
  struct Case {
    std::set<RelPath> paths;
    std::string_view dir;
    bool affected;
  } cases[] = {
      {rel({"docs/sub"}), "docs", true},          // the parent
      {rel({"docs/sub"}), "docs/sub", true},      // the changed directory itself
      {rel({"docs/sub"}), "docs/sub/deep", true}, // inside it
      {rel({"docs/sub"}), "", false},             // a grandparent
      {rel({"docs"}), "docs2", false},            // a prefix of the name only
      {rel({"docs"}), "do", false},
      {rel({"top.txt"}), "", true},
      {rel({"top.txt"}), "a", false},
      {rel({""}), "any/dir", true},               // the root changed: everything
  };
  for (const auto& c : cases) {
    RemoteChanges changes;
    for (const RelPath& p : c.paths) changes.add({"fs", "save", p.str(), {}});
    EXPECT_EQ(changes.affects(RelPath(c.dir)), c.affected) << c.paths.begin()->str() << " vs " << c.dir;
  }
}

// The feed of a Quillmere client on the test server, its batches collected, its waits on a manual clock.
class FeedTest : public ::testing::Test {
 protected:
  ~FeedTest() override { runtime::block_on(rt, watch.stop()); }
  void start() {
    auto q = remote::quillmere::Quillmere::create(server.url(), server.token(), false);
    ASSERT_TRUE(q) << q.error().display();
    auto got = got_;
    watch = feed::watch(rt.executor(), remote::Remote(*q), [got](RemoteChanges c) {
      std::lock_guard lock(got->mutex);
      got->batches.push_back(std::move(c));
    }, clock, reports);
    ASSERT_TRUE(server.wait_for_watchers(1));
  }
  std::vector<RemoteChanges> batches() const {
    std::lock_guard lock(got_->mutex);
    return got_->batches;
  }
  bool batches_are(std::size_t n) const { return eventually([&] { return batches().size() == n; }); }
  // Waits until exactly one sleeper waits on the clock, `d` from now.
  bool sleeps_for(runtime::Duration d) const {
    return eventually([&] {
      auto next = clock->next_deadline();
      return clock->sleepers() == 1 && next && *next - clock->now() == d;
    });
  }
  void save_event(const std::string& path) { server.emit({{"kind", "fs"}, {"op", "save"}, {"path", path}}); }
  // The Last-Event-ID of each watch request so far ("-" without one).
  std::vector<std::string> resumed_from() {
    std::vector<std::string> out;
    for (const auto& r : server.take_requests()) {
      if (r.path == "/api/files/watch") out.push_back(r.header("Last-Event-ID").value_or("-"));
    }
    return out;
  }

  struct Collected {
    std::mutex mutex;
    std::vector<RemoteChanges> batches;
  };
  runtime::Runtime rt{4};
  QuillmereServer server;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Collected> got_ = std::make_shared<Collected>();
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  Watch watch;
};

TEST_F(FeedTest, ABatchLeavesTheBatchDelayAfterItsFirstChangeWhichIsHeardAtOnce) {
  start();
  save_event("/a/x.txt");
  ASSERT_TRUE(sleeps_for(kBatchDelay));  // the batch's deadline is set
  EXPECT_TRUE(reports->pending(RelPath("a/x.txt")));
  clock->advance(kBatchDelay - 1ms);
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_TRUE(batches().empty());
  clock->advance(1ms);
  ASSERT_TRUE(batches_are(1));
  EXPECT_EQ(batches()[0].paths, rel({"a/x.txt"}));
  EXPECT_EQ(batches()[0].dirs, rel({"a"}));
}

// A report goes once a listing of its folder asked for after it was noted; one heard later stays.
TEST(ReportsTest, GoOnceAListingAskedForAfterThemIsShown) {
  Reports reports;
  reports.heard(rel({"d/x", "d/sub"}));
  const std::uint64_t listed = reports.last();
  reports.heard(rel({"d/y"}));
  EXPECT_TRUE(reports.pending(RelPath("d/sub/deep"))) << "a report of a folder covers what is in it";
  reports.shown(RelPath("d"), listed);
  EXPECT_FALSE(reports.pending(RelPath("d/x")));
  EXPECT_FALSE(reports.pending(RelPath("d/sub/deep")));
  EXPECT_TRUE(reports.pending(RelPath("d/y")));
  reports.shown_entry(RelPath("d/y"), reports.last());
  EXPECT_FALSE(reports.pending(RelPath("d/y")));
}

TEST_F(FeedTest, ABurstLeavesAtTheSizeLimitAndTheRestAtItsDeadline) {
  start();
  std::string burst;
  for (int i = 0; i < 300; ++i) {
    burst += R"(data: {"kind":"fs","op":"save","path":"/d/f)" + std::to_string(i) + "\"}\n\n";
  }
  server.emit_raw(burst);
  // The full batch leaves at once, the clock untouched.
  ASSERT_TRUE(batches_are(1));
  EXPECT_EQ(batches()[0].paths.size(), kBatchPaths);
  // The rest only when the clock reaches its deadline, never earlier.
  // (A timer is set anew after each hand-over; the clock may be advanced once before it is.)
  std::size_t seen = kBatchPaths;
  while (seen < 300) {
    std::size_t before = batches().size();
    ASSERT_TRUE(sleeps_for(kBatchDelay));
    ASSERT_EQ(batches().size(), before);
    clock->advance(kBatchDelay);
    ASSERT_TRUE(eventually([&] { return batches().size() > before || clock->sleepers() == 1; }));
    if (batches().size() > before) seen += batches().back().paths.size();
  }
  EXPECT_EQ(seen, 300u);
}

TEST_F(FeedTest, ResumesFromTheLastIdAndHandsOverBeforeWaiting) {
  start();
  save_event("/kept.txt");
  server.emit({{"kind", "other"}}, "7");
  server.emit({{"kind", "other"}}, "\x01not-a-header");  // ignored: the feed must not die on it
  server.drop_watchers();
  ASSERT_TRUE(server.wait_for_watchers(0));  // the old stream's end is counted before a new one
  // The change collected when the stream ended leaves before the back-off, the clock untouched.
  ASSERT_TRUE(batches_are(1));
  EXPECT_EQ(batches()[0].paths, rel({"kept.txt"}));
  ASSERT_TRUE(sleeps_for(1s));
  clock->advance(1s);
  ASSERT_TRUE(server.wait_for_watchers(1));

  server.emit({{"kind", "fs"}, {"op", "bogus"}, {"path", "/x"}}, "");  // an empty id forgets the last one
  server.drop_watchers();
  ASSERT_TRUE(server.wait_for_watchers(0));  // the old stream's end is counted before a new one
  ASSERT_TRUE(sleeps_for(2s));
  clock->advance(2s);
  ASSERT_TRUE(server.wait_for_watchers(1));
  EXPECT_THAT(resumed_from(), ::testing::ElementsAre("-", "7", "-"));
  EXPECT_EQ(batches().size(), 1u);
}

TEST_F(FeedTest, AReadErrorHandsOverTheBatchAndReconnects) {
  log::Capture records;
  start();
  save_event("/d/kept.txt");
  server.emit_raw("data: " + std::string(kMaxEvent, 'x') + "\n\n");
  ASSERT_TRUE(batches_are(1));
  EXPECT_EQ(batches()[0].paths, rel({"d/kept.txt"}));
  EXPECT_TRUE(records.contains(log::Level::Debug, "watch disconnected: api error: watch event exceeds 64 KiB"));
  ASSERT_TRUE(sleeps_for(1s));
  clock->advance(1s);
  EXPECT_TRUE(server.wait_for_watchers(1));
}

TEST_F(FeedTest, BackOffDoublesToAMinuteAndResetsAfterALongConnection) {
  log::Capture records;
  server.set_features({{"watch", false}});  // every attempt refused at once
  auto q = remote::quillmere::Quillmere::create(server.url(), server.token(), false);
  ASSERT_TRUE(q);
  watch = feed::watch(rt.executor(), remote::Remote(*q), [](RemoteChanges) {}, clock);
  const std::vector<std::chrono::seconds> waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(sleeps_for(waits[i])) << i;
    if (i + 1 == waits.size()) server.set_features({{"watch", true}});
    clock->advance(waits[i]);
  }
  EXPECT_TRUE(records.mentions("watch unavailable: "));
  // Connections that last 40 s: every wait is back to 1 s.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(server.wait_for_watchers(1));
    clock->advance(40s);
    server.drop_watchers();
    ASSERT_TRUE(server.wait_for_watchers(0));  // the old stream's end is counted before a new one
    ASSERT_TRUE(sleeps_for(1s));
    clock->advance(1s);
  }
}

TEST_F(FeedTest, DroppingTheGuardClosesTheStream) {
  start();
  save_event("/pending.txt");
  ASSERT_TRUE(sleeps_for(kBatchDelay));
  watch = Watch();
  EXPECT_TRUE(server.wait_for_watchers(0));
  clock->advance(kBatchDelay);
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  EXPECT_TRUE(batches().empty());  // the batch being collected is discarded
}

}  // namespace
}  // namespace ombrix_core::engine::feed
