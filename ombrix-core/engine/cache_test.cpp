/*
 * Tests the hydration cache and the pinned sweep against a test file server, an engine harness
 * with hydrating transfers, and a captured log. The fixture turns the server's request log into
 * "HEAD /path" and "GET /path" strings for the file endpoint, so each test can assert which stats
 * and downloads a hydration sent. It also reads the size of the engine's downloads map to see how
 * many downloads are listed at once. Server faults that delay, drop or fail requests force the
 * timing behind joining and the sweep's width. Table cases rebuild the ledger, local root and
 * server tree before each run.
 */
#include "ombrix-core/engine/cache.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/eventually.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace oc = ombrix_core;
namespace dl = ombrix_core::engine::download;
using oc::engine::cache::Cache;
using oc::model::Observation;
using oc::model::Operation;
using ombrix_testing::EngineHarness;
using ombrix_testing::QuillmereServer;
using ombrix_testing::remote_of;
using ombrix_testing::read_file;
using testing::ElementsAre;
using testing::IsEmpty;

// Modification time given to every server file and to the recorded observations built here, so the
// two compare equal.
constexpr std::uint64_t kTime = 1'700'000'000;

class CacheTest : public ::testing::Test {
 public:
  std::filesystem::path local(std::string_view path) const { return h.store->backing(oc::RelPath(path)); }
  // Runs one hydration to completion on the harness runtime, with no base.
  oc::IoResult<void> hydrate(std::string_view path, std::optional<Observation> expected = std::nullopt) {
    Cache cache(*h.engine);
    return oc::runtime::block_on(h.rt, cache.hydrate(oc::RelPath(path), expected, std::nullopt));
  }
  void observe(std::string_view path, Observation o) {
    h.engine->with_ledger([&](oc::engine::Ledger& l) { l.observe(oc::RelPath(path), o); });
  }
  void pin(std::string_view path) {
    h.engine->with_ledger([&](oc::engine::Ledger& l) { l.pin_set(oc::RelPath(path)); });
  }
  // The file requests the server received, as "HEAD /f" or "GET /f"; the log is cleared.
  std::vector<std::string> file_requests() {
    std::vector<std::string> out;
    for (const auto& r : server.take_requests()) {
      // Only the file endpoint counts: HEAD is the stat and GET the download, and listing requests
      // are left out.
      if (r.path == "/api/files/cat") out.push_back(r.method + " " + r.query_value("path").value_or(""));
    }
    return out;
  }
  std::size_t downloads_listed() {
    // Size of the engine's downloads map, the downloads listed as under way right now.
    return h.engine->transfers().downloads.with([](dl::Downloads& m) { return m.size(); });
  }

  QuillmereServer server;
  EngineHarness h{remote_of(server), std::make_shared<ombrix_testing::HydratingTransfers>()};
  // Captures log records for the whole test; the sweep tests read the summary lines from it.
  oc::log::Capture log;
};

// Requests for one path that meet share one download and its outcome (the second waits for the first to
// start it, then joins it).
TEST_F(CacheTest, RequestsForOnePathShareOneDownload) {
  // Runs once with a succeeding download and once with a failing one, and both requests must get
  // the same outcome each time.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing download" : "download");
    std::string name = fails ? "bad" : "good";
    server.server_save("/" + name, "shared content", kTime);
    // Clears the request log left by the save and by the previous round.
    file_requests();
    // The 500 ms delay keeps the first GET running while the second request passes the gate. The
    // 500 status makes the shared download fail.
    server.add_fault({.endpoint = "/api/files/cat", .method = "GET", .delay = std::chrono::milliseconds(500),
                      .status = fails ? 500 : 0});
    Cache cache(*h.engine);
    auto first = oc::runtime::spawn(h.rt, cache.hydrate(oc::RelPath(name), std::nullopt, std::nullopt));
    auto second = oc::runtime::spawn(h.rt, cache.hydrate(oc::RelPath(name), std::nullopt, std::nullopt));
    auto a = oc::runtime::block_on(h.rt, first.join());
    auto b = oc::runtime::block_on(h.rt, second.join());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->has_value(), !fails);
    EXPECT_EQ(b->has_value(), !fails);
    if (fails) {
      EXPECT_EQ(a->error().text, "download failed");
      EXPECT_EQ(b->error().text, "download failed");
    }
    // One HEAD and one GET for two requests: the second joined rather than stating or downloading
    // again.
    EXPECT_THAT(file_requests(), ElementsAre("HEAD /" + name, "GET /" + name));
    // The map is empty once both requests have finished.
    EXPECT_EQ(downloads_listed(), 0u);
  }
}

// What one request decides, by what the ledger, the local file and the server hold.
TEST_F(CacheTest, DecidesWhetherToFetch) {
  struct Case {
    const char* name;
    std::string path = "f";
    std::function<void(CacheTest&)> setup;
    std::optional<Observation> expected;
    std::vector<std::string> requests;  // file requests sent, repeats of one request (retries) counted once
    std::optional<std::string> error;   // the request's error text; none for success
    std::string content;                // the local file afterwards ("" for none)
  };
  const std::string server_text = "server version";
  // Matches the server file's size and time, so recording it makes a local copy look current.
  const Observation server_obs{server_text.size(), kTime};
  const Case cases[] = {
      {.name = "local data pending upload",
       .setup = [](CacheTest& t) { t.h.engine->record(Operation::write(oc::RelPath("f"))); },
       .content = "local"},
      {.name = "expected version given: no stat",
       .expected = server_obs,
       .requests = {"GET /f"},
       .content = server_text},
      {.name = "expected version already recorded",
       .setup = [&](CacheTest& t) { t.observe("f", server_obs); },
       .expected = server_obs,
       .content = "local"},
      {.name = "recorded version but no local file",
       .setup =
           [&](CacheTest& t) {
             t.observe("f", server_obs);
             // The ledger says current but the file is gone, so the recorded version alone does
             // not skip the fetch.
             std::filesystem::remove(t.local("f"));
           },
       .requests = {"HEAD /f", "GET /f"},
       .content = server_text},
      {.name = "server unreachable, local copy served",
       .setup = [](CacheTest& t) { t.server.add_fault({.endpoint = "/api/files/cat", .count = 10, .drop = true}); },
       .requests = {"HEAD /f"},
       .content = "local"},
      {.name = "server unreachable, no local copy",
       .setup =
           [](CacheTest& t) {
             std::filesystem::remove(t.local("f"));
             // Ten dropped replies cover the stat and its retries.
             t.server.add_fault({.endpoint = "/api/files/cat", .count = 10, .drop = true});
           },
       .requests = {"HEAD /f"},
       .error = "error sending request: Empty reply from server"},
      {.name = "gone on the server: the local copy is not served",
       .setup = [](CacheTest& t) { t.server.server_rm("/f"); },
       .requests = {"HEAD /f"},
       .error = "entity not found",
       .content = "local"},
      {.name = "pending removal",
       .setup = [](CacheTest& t) { t.h.engine->record(Operation::remove(oc::RelPath("f"))); },
       .error = "entity not found",
       .content = "local"},
      {.name = "pending move: fetched from the old name",
       .path = "moved/g",
       .setup =
           [&](CacheTest& t) {
             t.observe("f", server_obs);
             // The move makes moved/g incoming from f, so the stat and download go to /f while the
             // file lands at moved/g.
             t.h.engine->record(Operation::move(oc::RelPath("f"), oc::RelPath("moved/g")));
           },
       .requests = {"HEAD /f", "GET /f"},
       .content = server_text},
      {.name = "missing folders are made",
       .path = "x/y/z",
       .setup = [&](CacheTest& t) { t.server.server_save("/x/y/z", "server version", kTime); },
       .requests = {"HEAD /x/y/z", "GET /x/y/z"},
       .content = server_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty ledger and no local root, with a server holding /f and the
    // folder /x/y and a local f holding "local".
    h.engine->with_ledger([](oc::engine::Ledger& l) { l.reset(); });
    std::filesystem::remove_all(h.dir / "root");
    std::filesystem::remove_all(server.root());
    std::filesystem::create_directories(server.root());
    server.server_save("/f", server_text, kTime);
    server.server_mkdir("/x/y");
    h.store->put("f", "local");
    if (c.setup) c.setup(*this);
    // Discards requests made by the setup.
    file_requests();
    oc::log::Capture records;

    auto r = hydrate(c.path, c.expected);

    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    }
    auto sent = file_requests();
    // Collapses adjacent repeats, so retries of one request count once.
    sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
    EXPECT_EQ(sent, c.requests);
    // Empty content means no local file may exist.
    if (c.content.empty()) {
      EXPECT_FALSE(std::filesystem::exists(local(c.path)));
    } else {
      EXPECT_EQ(read_file(local(c.path)), c.content);
    }
    // Only the unreachable-with-local-copy case may log the fallback message.
    bool served = std::string_view(c.name).starts_with("server unreachable, local");
    EXPECT_EQ(records.mentions("hydrate f unreachable, serving the cache: error sending request"), served);
    // Left in place, faults would reach the next case.
    server.clear_faults();
  }
}

TEST(CachePinned, CoversThePinnedRootsAndWhatIsBelowThem) {
  struct Case {
    const char* path;
    bool pinned;
  };
  // "docs2" and "doc" share a prefix with "docs" but do not lie below it, and "x" lies above a pin
  // without being covered.
  const Case cases[] = {{"docs", true},   {"docs/a", true}, {"docs/a/b", true}, {"docs2", false},
                        {"doc", false},   {"", false},      {"other", false},   {"x/y", true},
                        {"x/y/z", true},  {"x", false},     {"x/yy", false}};
  EngineHarness h;
  h.engine->with_ledger([](oc::engine::Ledger& l) {
    l.pin_set(oc::RelPath("docs"));
    l.pin_set(oc::RelPath("x/y"));
  });
  Cache cache(*h.engine);
  for (const Case& c : cases) EXPECT_EQ(cache.pinned(oc::RelPath(c.path)), c.pinned) << c.path;

  // A pin of the sync root covers only the root itself.
  h.engine->with_ledger([](oc::engine::Ledger& l) {
    l.reset();
    // The empty path is the sync root.
    l.pin_set(oc::RelPath(""));
  });
  EXPECT_TRUE(cache.pinned(oc::RelPath("")));
  EXPECT_FALSE(cache.pinned(oc::RelPath("a")));
}

TEST_F(CacheTest, SweepFetchesWhatIsNotCurrentBelowThePins) {
  server.server_mkdir("/p/sub");
  server.server_mkdir("/p/locked");
  server.server_mkdir("/q");
  server.server_save("/p/current", "same", kTime);
  server.server_save("/p/new", "new file", kTime);
  server.server_save("/p/edited", "server side", kTime);
  server.server_save("/p/sub/deep", "deep file", kTime);
  server.server_save("/p/locked/hidden", "unlisted", kTime);
  server.server_save("/q/unpinned", "not pinned", kTime);
  server.server_save("/solo", "a pinned file", kTime);
  // The unreadable folder makes its listing fail during the sweep.
  server.set_metadata("/p/locked/", {{"can_read", false}});
  h.store->put("p/current", "same");
  // Recorded at the server's size (4 bytes for "same") and time.
  observe("p/current", {4, kTime});
  // The local modification time is set to the server's time too, so the view can judge p/current
  // current.
  std::filesystem::last_write_time(local("p/current"), std::filesystem::file_time_type::clock::from_sys(
                                                           std::chrono::system_clock::time_point(std::chrono::seconds(kTime))));
  h.store->put("p/edited", "local edit");
  // Pending upload: the sweep must leave the local edit in place.
  h.engine->record(Operation::write(oc::RelPath("p/edited")));
  pin("p");
  pin("solo");
  // A local stat may wait for the platform to populate a folder, whose handler needs the runtime: the sweep
  // reads local metadata on the blocking pool, never on a runtime thread.
  std::atomic<int> on_runtime_thread{0};
  // Counts local stats made on runtime worker threads, which must stay at zero.
  h.store->on_metadata([&](const oc::RelPath&) { on_runtime_thread += h.rt.on_worker_thread() ? 1 : 0; });

  oc::runtime::block_on(h.rt, oc::engine::cache::sweep_pins(h.engine));

  h.store->on_metadata({});
  EXPECT_EQ(on_runtime_thread, 0);
  EXPECT_EQ(read_file(local("p/new")), "new file");
  EXPECT_EQ(read_file(local("p/sub/deep")), "deep file");
  EXPECT_EQ(read_file(local("p/edited")), "local edit");
  EXPECT_EQ(read_file(local("p/current")), "same");
  EXPECT_EQ(read_file(local("solo")), "a pinned file");
  // Lies below the unlistable folder, so it is never seen or fetched.
  EXPECT_FALSE(std::filesystem::exists(local("p/locked/hidden")));
  EXPECT_FALSE(std::filesystem::exists(local("q/unpinned")));
  // Listed: current, edited, new, sub/deep; the unlistable folder's file is not counted.
  EXPECT_TRUE(log.contains(oc::log::Level::Info, "pin p: 2 of 4 fetched"));
  // The unlistable subfolder gets a log line of its own.
  EXPECT_TRUE(log.mentions("pin p/locked: "));
  EXPECT_FALSE(log.mentions("pin solo: "));  // a pinned file gets no summary
}

TEST_F(CacheTest, SweepWithoutPinsDoesNothing) {
  server.server_save("/a", "a", kTime);
  server.take_requests();
  oc::runtime::block_on(h.rt, oc::engine::cache::sweep_pins(h.engine));
  // Not even a listing request: with no pins there are no roots to walk.
  EXPECT_THAT(server.take_requests(), IsEmpty());
  EXPECT_FALSE(log.mentions("pin "));
}

TEST_F(CacheTest, SweepFetchesSixFilesAtATime) {
  constexpr int kFiles = 20;
  server.server_mkdir("/many");
  // Names f00 to f19 are all missing locally, so all 20 are stale.
  for (int i = 0; i < kFiles; ++i) server.server_save(fmt::format("/many/f{:02}", i), "content", kTime);
  // Each GET is delayed 150 ms so that downloads overlap and the map fills up.
  server.add_fault({.endpoint = "/api/files/cat", .method = "GET", .count = kFiles,
                    .delay = std::chrono::milliseconds(150)});
  pin("many");

  std::atomic<std::size_t> most{0};
  {
    // The sweep runs on a background thread while this thread samples the map size until it ends.
    ombrix_testing::Background sweep([&] { oc::runtime::block_on(h.rt, oc::engine::cache::sweep_pins(h.engine)); });
    while (!sweep.done()) {
      most = std::max(most.load(), downloads_listed());
      std::this_thread::yield();
    }
  }
  // Equal, not merely at most: the sweep reaches kSweepWidth downloads at once and never goes
  // beyond.
  EXPECT_EQ(most.load(), oc::engine::cache::kSweepWidth);
  EXPECT_TRUE(log.contains(oc::log::Level::Info, "pin many: 20 of 20 fetched"));
}

// A server whose listing of /p/ names entries that would not stay inside it.
class OddNames : public ombrix_testing::ForwardingBackend {
 public:
  // Each added entry has size 3 and is not a folder, so any that got through would be counted as a
  // file.
  oc::Task<Result<std::vector<FileInfo>>> ls(std::string dir) const override {
    auto listing = co_await fake->ls(dir);
    if (listing && dir == "/p/") {
      for (const char* name : {"../escape", "sub/inner", "", ".", ".."}) {
        FileInfo odd;
        odd.name = name;
        odd.size = 3;
        listing->push_back(odd);
      }
    }
    co_return listing;
  }
};

TEST(CacheSweep, PassesOverNamesThatWouldLeaveTheirFolder) {
  auto backend = std::make_shared<OddNames>();
  backend->fake->put_file("/p/ok", "fine");
  // A server file outside the pin; the test expects no local copy of it afterwards.
  backend->fake->put_file("/escape", "outside the pin");
  EngineHarness h(oc::remote::Remote(backend), std::make_shared<ombrix_testing::HydratingTransfers>());
  h.engine->with_ledger([](oc::engine::Ledger& l) { l.pin_set(oc::RelPath("p")); });
  oc::log::Capture log;

  oc::runtime::block_on(h.rt, oc::engine::cache::sweep_pins(h.engine));

  // Any odd entry taken would be counted, fetched or not.
  EXPECT_TRUE(log.contains(oc::log::Level::Info, "pin p: 1 of 1 fetched"));
  // The one valid entry is still fetched.
  EXPECT_EQ(read_file(h.store->backing(oc::RelPath("p/ok"))), "fine");
  EXPECT_FALSE(std::filesystem::exists(h.store->backing(oc::RelPath("escape"))));
}

}  // namespace
