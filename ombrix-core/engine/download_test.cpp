#include "ombrix-core/engine/download.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/cache.hpp"
#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/rsync.hpp"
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
using oc::engine::DownloadProgress;
using oc::engine::DownloadStatus;
using oc::engine::StreamRequest;
using ombrix_testing::EngineHarness;
using ombrix_testing::QuillmereServer;
using ombrix_testing::remote_of;

constexpr double kServerTime = 1'700'000'000;

// Part files are made beside their target under consecutive numbers, each a new file: a name that is taken
// (a file left by an earlier process, or the user's own) is passed over and never opened.
TEST(PartFile, NewFilesUnderConsecutiveNamesBesideTheTarget) {
  ombrix_testing::ScratchDir dir;
  const std::filesystem::path target = dir / "report.pdf";
  auto number = [](const std::filesystem::path& part) {
    std::string name = part.filename().string();
    return std::stoull(name.substr(11, name.size() - 16));
  };
  auto first = dl::create_part(target);
  auto second = dl::create_part(target);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path.parent_path(), target.parent_path());
  ASSERT_TRUE(first->path.filename().string().starts_with("report.pdf.") && first->path.extension() == ".part");
  EXPECT_EQ(number(second->path), number(first->path) + 1);
  EXPECT_TRUE(first->named() && second->named());

  auto taken = target;
  taken += ".";
  taken += std::to_string(number(second->path) + 1) + ".part";
  ombrix_testing::write_file(taken, "the user's own");
  auto third = dl::create_part(target);
  ASSERT_TRUE(third);
  EXPECT_EQ(number(third->path), number(second->path) + 2);
  EXPECT_EQ(ombrix_testing::read_file(taken), "the user's own");

  EXPECT_FALSE(dl::create_part(dir / "missing" / "f"));
}

// Part files that a killed run left beside known files go at the next start; nothing else does: not a known
// file named like a part file, not one beside an unknown file or in a folder without known files, not a name
// that only looks similar, not a folder.
TEST(PartFile, LeftoversOfKnownFilesGoAtStart) {
  EngineHarness h;
  const oc::model::Observation seen{1, 1};
  const oc::model::Known known = {
      {oc::RelPath("top"), seen}, {oc::RelPath("d/f"), seen}, {oc::RelPath("d/f.3.part"), seen}};
  const std::map<std::string, bool> files = {  // name: removed
      {"top.7.part", true},   {"d/f.1.part", true},    {"d/f.3.part", false},  {"d/g.2.part", false},
      {"d/f.x.part", false},  {"d/f..part", false},    {"d/f.1.part.bak", false}, {"d/sub/f.1.part", false},
      {"top.9.part/inside", false},
  };
  for (const auto& [name, removed] : files) h.store->put(name, "x");
  EXPECT_EQ(dl::remove_leftover_parts(*h.store, known), 2u);
  for (const auto& [name, removed] : files) {
    EXPECT_EQ(std::filesystem::exists(h.store->backing(oc::RelPath(name))), !removed) << name;
  }

  // At start: before any download runs.
  h.engine->with_ledger([&](oc::engine::Ledger& l) { l.observe(oc::RelPath("d/f"), seen); });
  h.store->put("d/f.5.part", "left by a killed run");
  const auto left = h.store->backing(oc::RelPath("d/f.5.part"));
  oc::engine::release_engine(h.engine);
  auto store = std::make_unique<ombrix_testing::FakeLocalStore>(h.dir / "root", h.dir / "ombrix.db");
  h.store = store.get();
  h.engine = oc::engine::Engine::spin_up(h.rt, oc::remote::Remote(h.remote), std::move(store), h.transfers, h.clock);
  EXPECT_FALSE(std::filesystem::exists(left));
}

// Every way a download ends, seen by a waiter that was already waiting and by one that comes afterwards.
TEST(Reader, DoneReportsHowTheDownloadEnded) {
  struct Case {
    const char* name;
    std::function<void(oc::runtime::WatchSender<DownloadProgress>&)> end;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"done", [](auto& tx) { tx.send({5, DownloadStatus::done({5, 1})}); }, std::nullopt},
      {"failed", [](auto& tx) { tx.send({5, DownloadStatus::failed()}); }, "download failed"},
      {"dropped", [](auto& tx) { auto gone = std::move(tx); }, "download aborted"},
      {"progress then dropped",
       [](auto& tx) {
         tx.send({3, DownloadStatus::running()});
         auto gone = std::move(tx);
       },
       "download aborted"},
  };
  oc::runtime::Runtime rt(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oc::runtime::watch(DownloadProgress{0, DownloadStatus::running()});
    auto reader = std::make_shared<dl::Reader>(dl::Reader{std::move(rx)});
    auto early = oc::runtime::spawn(rt, reader->done());
    c.end(tx);
    auto early_result = oc::runtime::block_on(rt, early.join());
    ASSERT_TRUE(early_result.has_value());
    auto late_result = oc::runtime::block_on(rt, reader->done());
    for (const auto& r : {*early_result, late_result}) {
      if (c.error) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, *c.error);
        EXPECT_EQ(r.error().kind, oc::IoKind::Other);
      } else {
        EXPECT_TRUE(r.has_value());
      }
    }
  }
  rt.shutdown();
}

bool has_part_files(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".part") return true;
  }
  return false;
}

class DownloadTest : public ::testing::Test {
 public:
  std::filesystem::path local(std::string_view path) const { return h.store->backing(oc::RelPath(path)); }
  std::optional<oc::model::Observation> recorded(std::string_view path) {
    return h.engine->with_ledger([&](const oc::engine::Ledger& l) { return l.observation(oc::RelPath(path)); });
  }
  std::size_t downloads_running() {
    return h.engine->transfers().downloads.with([](dl::Downloads& m) { return m.size(); });
  }

  // A request for `path` as the hydration cache makes it, to run with `dl::stream` directly.
  struct Prepared {
    StreamRequest request;
    std::shared_ptr<dl::Reader> reader;
  };
  Prepared prepare(std::string_view path, oc::model::Observation expected) {
    auto target = local(path);
    auto part = dl::create_part(target);
    EXPECT_TRUE(part);
    auto [tx, rx] = oc::runtime::watch(DownloadProgress{0, DownloadStatus::running()});
    auto reader = std::make_shared<dl::Reader>(dl::Reader{std::move(rx)});
    h.engine->transfers().downloads.with([&](dl::Downloads& m) { m.emplace(oc::RelPath(path), reader); });
    return {StreamRequest{oc::RelPath(path), std::move(*part), std::move(tx), expected, std::nullopt,
                          dl::stamp_of(target)},
            reader};
  }

  QuillmereServer server;
  EngineHarness h{remote_of(server), std::make_shared<ombrix_testing::HydratingTransfers>()};
  oc::log::Capture log;
};

// Recorded: the server's size and time, the signature from the block size on, and the digest of every length.
TEST_F(DownloadTest, WholeReadInstallsTheFileAndRecordsIt) {
  for (std::size_t size : {std::size_t{0}, std::size_t{2047}, std::size_t{2048}, std::size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    std::string name = "d/f" + std::to_string(size);
    std::string content(size, 'x');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    server.server_mkdir("/d");
    server.server_save("/" + name, content, kServerTime);
    ombrix_testing::write_file(local(name), "old content");

    auto reader = oc::runtime::block_on(h.rt, oc::engine::cache::fetch_start(*h.engine, oc::RelPath(name),
                                                                               std::nullopt, std::nullopt));
    ASSERT_TRUE(reader.has_value() && *reader);
    ASSERT_TRUE(oc::runtime::block_on(h.rt, (*reader)->done()).has_value());

    EXPECT_EQ(ombrix_testing::read_file(local(name)), content);
    auto mtime = std::filesystem::file_time_type::clock::to_sys(std::filesystem::last_write_time(local(name)));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count(),
              static_cast<long>(kServerTime));
    oc::model::Observation expected{size, static_cast<std::uint64_t>(kServerTime)};
    EXPECT_EQ(recorded(name), expected);
    auto signature = h.engine->with_ledger([&](oc::engine::Ledger& l) { return l.sign_get(oc::RelPath(name)); });
    ASSERT_EQ(signature.has_value(), size >= 2048);
    if (signature) {
      EXPECT_EQ(std::string(signature->begin(), signature->end()), oc::engine::rsync::signature_of(content));
    }
    auto digest = h.engine->with_ledger([&](oc::engine::Ledger& l) { return l.digest_get(oc::RelPath(name)); });
    ASSERT_TRUE(digest);
    EXPECT_EQ(oc::engine::rsync::digest_bytes(oc::engine::rsync::sha256(content)),
              std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
    DownloadProgress last = (*reader)->status.borrow();
    EXPECT_EQ(last.first, size);
    EXPECT_EQ(last.second, DownloadStatus::done(expected));
    EXPECT_TRUE(log.contains(oc::log::Level::Info, fmt::format("cached {} ({} bytes)", name, size)));
    EXPECT_EQ(downloads_running(), 0u);
    EXPECT_FALSE(has_part_files(h.dir / "root"));
    auto transfers = h.engine->activity()->snapshot().transfers;
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.front().name, "/" + name);
    EXPECT_EQ(transfers.front().outcome, oc::activity::Outcome::done());
  }
}

// With an old copy of a large file at hand, only what changed crosses the wire.
TEST_F(DownloadTest, LargeFileWithAnOldCopyComesAsADelta) {
  std::string old_content(2 << 20, '\0');
  for (std::size_t i = 0; i < old_content.size(); ++i) old_content[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string new_content = old_content;
  for (std::size_t i = 900'000; i < 1'000'000; ++i) new_content[i] = static_cast<char>(i);
  server.server_save("/big", new_content, kServerTime);
  ombrix_testing::write_file(local("big"), old_content);
  server.take_requests();

  auto reader = oc::runtime::block_on(h.rt, oc::engine::cache::fetch_start(*h.engine, oc::RelPath("big"),
                                                                             std::nullopt, std::nullopt));
  ASSERT_TRUE(reader.has_value() && *reader);
  ASSERT_TRUE(oc::runtime::block_on(h.rt, (*reader)->done()).has_value());

  EXPECT_TRUE(ombrix_testing::read_file(local("big")) == new_content);
  EXPECT_EQ(recorded("big"), (oc::model::Observation{new_content.size(), static_cast<std::uint64_t>(kServerTime)}));
  EXPECT_EQ((*reader)->status.borrow().first, new_content.size());
  std::uint64_t ranged = 0;
  for (const auto& r : server.take_requests()) {
    if (r.path != "/api/files/cat" || r.method != "GET") continue;
    ASSERT_TRUE(r.header("Range") || r.header("Accept").value_or("").find("delta") != std::string::npos)
        << "a whole read of the file was sent";
    if (r.header("Range")) ++ranged;
  }
  EXPECT_GE(ranged, 1u);
  EXPECT_TRUE(log.mentions("cached big (2097152 bytes)"));
}

// A failed download leaves the local file and the ledger as they were, and removes its part file and map entry.
TEST_F(DownloadTest, FailureLeavesTheLocalFileAndTheLedgerAlone) {
  struct Case {
    const char* name;
    std::function<void(DownloadTest&, Prepared&)> setup;
    std::string logged;  // part of the warning after "hydrate f: "
  };
  const Case cases[] = {
      {"server error",
       [](DownloadTest& t, Prepared&) {
         t.server.add_fault({.endpoint = "/api/files/cat", .method = "GET", .status = 500});
       },
       "api error: unexpected status 500"},
      // The body ends before its Content-Length: an error, never a complete file.
      {"short body",
       [](DownloadTest& t, Prepared&) {
         t.server.add_fault({.endpoint = "/api/files/cat", .method = "GET", .cut = 1000});
       },
       "error sending request: transfer closed with 4000 bytes remaining"},
      {"connection dropped",
       [](DownloadTest& t, Prepared&) {
         t.server.add_fault({.endpoint = "/api/files/cat", .method = "GET", .drop = true});
       },
       "error sending request"},
      // Answers that are not the version the download was decided on (5000 bytes, modified at kServerTime).
      {"an answer of another length",
       [](DownloadTest& t, Prepared&) {
         t.server.add_fault({.endpoint = "/api/files/cat", .method = "GET", .status = 200,
                             .headers = {{"Content-Type", "application/octet-stream"},
                                         {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}},
                             .body = "JUNK!"});
       },
       "answer of 5 bytes instead of 5000"},
      {"an answer of another time",
       [](DownloadTest& t, Prepared&) {
         t.server.add_fault({.endpoint = "/api/files/cat", .method = "GET", .status = 200,
                             .headers = {{"Content-Type", "application/octet-stream"},
                                         {"Last-Modified", "Tue, 14 Nov 2023 22:13:21 GMT"}},
                             .body = std::string(5000, 's')});
       },
       "answer modified at 1700000001 instead of 1700000000"},
      // Without a length only the closed connection ends the body: a cut looks like a whole body.
      {"a body without length cut by a close",
       [](DownloadTest& t, Prepared&) {
         t.server.add_fault({.endpoint = "/api/files/cat", .method = "GET", .cut = 1000, .unframed = true});
       },
       "content of 1000 bytes instead of 5000"},
      // Local data waiting for upload (here a save not yet settled, which carries no write mark).
      {"pending upload",
       [](DownloadTest& t, Prepared&) {
         t.h.engine->with_ledger([](oc::engine::Ledger& l) { l.add_pending(oc::RelPath("f")); });
       },
       "superseded by a local edit"},
      {"journaled local write",
       [](DownloadTest& t, Prepared&) { t.h.engine->record(oc::model::Operation::write(oc::RelPath("f"))); },
       "superseded by a local edit"},
      // A program wrote the file after the download was decided on, before any write was journaled.
      {"local file changed",
       [](DownloadTest& t, Prepared&) { ombrix_testing::write_file(t.local("f"), "edited locally, longer"); },
       "superseded by a local edit"},
      // The rename over the local file fails (here a folder stands in the way): nothing is replaced.
      {"rename refused",
       [](DownloadTest& t, Prepared& p) {
         std::filesystem::remove(t.local("f"));
         std::filesystem::create_directories(t.local("f") / "inside");
         p.request.decided_on = dl::stamp_of(t.local("f"));
       },
       "Is a directory"},
      {"part file removed",
       [](DownloadTest&, Prepared& p) { std::filesystem::remove(p.request.part.path); },
       "part file replaced or removed"},
      {"not on the server",
       [](DownloadTest& t, Prepared&) { std::filesystem::remove(t.server.root() / "f"); },
       "entity not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.server_save("/f", std::string(5000, 's'), kServerTime);
    ombrix_testing::write_file(local("f"), "old");
    h.engine->with_ledger([](oc::engine::Ledger& l) {
      l.forget(oc::RelPath("f"));
      l.drop_pending(oc::RelPath("f"));
    });
    oc::log::Capture failures;
    Prepared p = prepare("f", {5000, static_cast<std::uint64_t>(kServerTime)});
    c.setup(*this, p);
    std::string before = ombrix_testing::read_file(local("f"));
    auto part = p.request.part.path;

    oc::runtime::block_on(h.rt, dl::stream(h.engine, std::move(p.request)));

    auto done = oc::runtime::block_on(h.rt, p.reader->done());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text, "download failed");
    EXPECT_EQ(ombrix_testing::read_file(local("f")), before);
    EXPECT_EQ(recorded("f"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_EQ(downloads_running(), 0u);
    EXPECT_TRUE(failures.mentions("hydrate f: " + c.logged)) << "expected: hydrate f: " << c.logged;
    EXPECT_EQ(h.engine->activity()->snapshot().transfers.front().outcome.state,
              oc::activity::Outcome::State::Failed);
    EXPECT_EQ(std::filesystem::is_directory(local("f")), std::string_view(c.name) == "rename refused");
    std::filesystem::remove_all(local("f"));
    server.clear_faults();
  }
}

// A server file named like the part file of a download under way, downloaded meanwhile, is installed under
// that name: the first download's part file is then not its own any more, and is neither installed over its
// target nor removed.
TEST_F(DownloadTest, APartFileTakenOverIsNeitherInstalledNorRemoved) {
  const std::string content(3 << 20, 'x');
  server.server_save("/x.bin", content, kServerTime);
  ombrix_testing::write_file(local("x.bin"), "old");
  Prepared p = prepare("x.bin", {content.size(), static_cast<std::uint64_t>(kServerTime)});
  const std::string taken = p.request.part.path.filename().string();
  server.server_save("/" + taken, std::string(5000, 'p'), kServerTime);

  oc::engine::cache::Cache cache(*h.engine);
  auto other = oc::runtime::block_on(h.rt, cache.hydrate(oc::RelPath(taken), std::nullopt, std::nullopt));
  ASSERT_TRUE(other) << other.error().display();
  oc::runtime::block_on(h.rt, dl::stream(h.engine, std::move(p.request)));

  auto done = oc::runtime::block_on(h.rt, p.reader->done());
  ASSERT_FALSE(done);
  EXPECT_TRUE(log.mentions("hydrate x.bin: part file replaced or removed"));
  EXPECT_EQ(ombrix_testing::read_file(local("x.bin")), "old");
  EXPECT_EQ(recorded("x.bin"), std::nullopt);
  EXPECT_EQ(ombrix_testing::read_file(local(taken)), std::string(5000, 'p'));
  EXPECT_EQ(recorded(taken), (oc::model::Observation{5000, static_cast<std::uint64_t>(kServerTime)}));
}

// A back-end whose file bodies end early without an error, as a transport that misses the cut might.
class ShortBodies : public ombrix_testing::ForwardingBackend {
 public:
  using Res = oc::remote::Result<std::pair<oc::remote::FileInfo, oc::ByteStream>>;
  oc::Task<Res> cat(std::string path) const override {
    auto whole = co_await fake->cat(std::move(path));
    if (!whole) co_return whole;
    auto bytes = co_await whole->second.collect();
    bytes->resize(bytes->size() / 2);
    co_return std::pair(whole->first, oc::ByteStream::from_bytes(std::move(*bytes)));
  }
};

TEST(DownloadShortBody, IsAnErrorNeverAFile) {
  auto backend = std::make_shared<ShortBodies>();
  EngineHarness h(oc::remote::Remote(backend), std::make_shared<ombrix_testing::HydratingTransfers>());
  backend->fake->put_file("/f", std::string(4000, 'n'));
  h.store->put("f", "old");
  oc::log::Capture log;

  oc::engine::cache::Cache cache(*h.engine);
  auto r = oc::runtime::block_on(h.rt, cache.hydrate(oc::RelPath("f"), std::nullopt, std::nullopt));

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "download failed");
  EXPECT_EQ(ombrix_testing::read_file(h.store->backing(oc::RelPath("f"))), "old");
  EXPECT_TRUE(log.mentions("hydrate f: short body: 2000 of 4000 bytes"));
}

// A back-end that gives no modification times.
class Timeless : public ombrix_testing::ForwardingBackend {
 public:
  using Res = oc::remote::Result<std::pair<oc::remote::FileInfo, oc::ByteStream>>;
  oc::Task<Res> cat(std::string path) const override {
    auto r = co_await fake->cat(std::move(path));
    if (r) r->first.mtime.reset();
    co_return r;
  }
};

// Without a server time the file keeps the time of its writing, and the ledger records time 0.
TEST(DownloadNoServerTime, RecordsTimeZero) {
  auto backend = std::make_shared<Timeless>();
  EngineHarness h(oc::remote::Remote(backend), std::make_shared<ombrix_testing::HydratingTransfers>());
  backend->fake->put_file("/f", "abc");
  auto before = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5);

  oc::engine::cache::Cache cache(*h.engine);
  auto r = oc::runtime::block_on(h.rt, cache.hydrate(oc::RelPath("f"), std::nullopt, std::nullopt));

  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto local = h.store->backing(oc::RelPath("f"));
  EXPECT_EQ(ombrix_testing::read_file(local), "abc");
  EXPECT_GT(std::filesystem::last_write_time(local), before);
  auto seen = h.engine->with_ledger([](oc::engine::Ledger& l) { return l.observation(oc::RelPath("f")); });
  EXPECT_EQ(seen, (oc::model::Observation{3, 0}));
}

// A download task dropped while it waits for the server leaves no part file, no entry in the downloads map and
// no transfer shown as running; its waiters read an aborted download.
TEST(DownloadDropped, LeavesNoPartFileEntryOrRunningTransfer) {
  auto backend = std::make_shared<ombrix_testing::ForwardingBackend>();
  EngineHarness h(oc::remote::Remote(backend), std::make_shared<ombrix_testing::HydratingTransfers>());
  backend->fake->put_file("/f", "abc");
  auto held = backend->fake->hold("cat", "/f");
  auto target = h.store->backing(oc::RelPath("f"));
  auto created = dl::create_part(target);
  ASSERT_TRUE(created);
  auto part = created->path;
  auto [tx, rx] = oc::runtime::watch(DownloadProgress{0, DownloadStatus::running()});
  auto reader = std::make_shared<dl::Reader>(dl::Reader{std::move(rx)});
  h.engine->transfers().downloads.with([&](dl::Downloads& m) { m.emplace(oc::RelPath("f"), reader); });
  auto task = oc::runtime::spawn(
      h.rt, dl::stream(h.engine, StreamRequest{oc::RelPath("f"), std::move(*created), std::move(tx),
                                               oc::model::Observation{3, 0}, std::nullopt, dl::stamp_of(target)}));
  ASSERT_TRUE(ombrix_testing::eventually([&] { return held->arrived() == 1; }));

  task.abort();
  (void)oc::runtime::block_on(h.rt, task.join());
  held->open();

  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(h.engine->transfers().downloads.with([](dl::Downloads& m) { return m.size(); }), 0u);
  auto shown = h.engine->activity()->snapshot().transfers;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].outcome, oc::activity::Outcome::failed("download aborted"));
  auto waited = oc::runtime::block_on(h.rt, reader->done());
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text, "download aborted");
}

}  // namespace
