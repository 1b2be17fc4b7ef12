// The delta fetch: reading COPY commands out of librsync deltas (rdiff's among them), the ranges left to
// fetch, and whole fetches against the Quillmere test server: ranges asked for, bridged gaps, the give-up
// point, and the fallbacks that keep a wrong file from ever being reported as the download.

#include "ombrix-core/engine/delta.hpp"

#include <gtest/gtest.h>

#include "ombrix-core/activity.hpp"
#include "ombrix-core/engine/delta_fetch.hpp"
#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/remote/quillmere/quillmere.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/local_store.hpp"
#include "testing/process.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/random.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_core::engine::delta {
namespace {

using namespace std::chrono_literals;
using ombrix_testing::random_bytes;
using ombrix_testing::read_file;
using ombrix_testing::write_file;

const std::string kMagic = "rs\x02\x36";
constexpr std::uint64_t kMiB = 1024 * 1024;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

using Copies = std::optional<std::vector<Copy>>;

TEST(CopyMapTest, ReadsCopiesAndRefusesDamagedDeltas) {
  const std::string eight_and_eight = bytes({0x54, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 1, 0});
  struct Case {
    const char* name;
    std::string delta;
    Copies expected;
  };
  const Case cases[] = {
      {"magic and END", kMagic + bytes({0}), std::vector<Copy>{}},
      {"magic alone", kMagic, std::nullopt},
      {"nothing", "", std::nullopt},
      {"other magic", bytes({'r', 's', 2, 0x37, 0}), std::nullopt},
      {"literal moves the position", kMagic + bytes({3, 'a', 'b', 'c', 0x45, 0x10, 0x20, 0}),
       std::vector<Copy>{{0x10, 3, 0x20}}},
      {"8-byte offset and length", kMagic + eight_and_eight + bytes({0}),
       std::vector<Copy>{{0x0102030405060708, 0, 0x100}}},
      {"length byte missing", kMagic + eight_and_eight.substr(0, 16), std::nullopt},
      {"long literal, then copies in order",
       kMagic + bytes({0x42, 0x01, 0x00}) + std::string(256, 'x') + bytes({0x49, 0x01, 0x00, 0x05, 0x45, 0, 7, 0}),
       std::vector<Copy>{{0x100, 256, 5}, {0, 261, 7}}},
      {"literal data cut off", kMagic + bytes({0x05, 'a', 'b'}), std::nullopt},
      {"command 0x55", kMagic + bytes({0x55, 0}), std::nullopt},
      {"no END", kMagic + bytes({0x45, 1, 1}), std::nullopt},
      {"bytes after END ignored", kMagic + bytes({0x45, 1, 1, 0, 0x99, 0x99}), std::vector<Copy>{{1, 0, 1}}},
      {"literal length overflows",
       kMagic + bytes({0x45, 0, 1, 0x44, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_map(c.delta), c.expected);
    // Fed a byte at a time, the reader comes to the same result.
    CopyReader reader;
    bool readable = true;
    for (char b : c.delta) readable = reader.feed(std::string_view(&b, 1)) && readable;
    EXPECT_EQ(std::move(reader).finish(), c.expected);
    if (c.expected) {
      EXPECT_TRUE(readable);
    }
  }
}

// A delta made by rdiff of the old content against the new content's signature: every copy names bytes that
// the two really share, and together with its literals it covers the old content exactly.
TEST(CopyMapTest, CopiesOfAnRdiffDeltaNameSharedBytes) {
  ombrix_testing::ScratchDir dir;
  const std::string fresh = random_bytes(600'000, 1);
  std::string old = fresh.substr(100'000, 300'000) + random_bytes(7'000, 2) + fresh.substr(0, 90'000);
  write_file(dir / "new", fresh);
  write_file(dir / "old", old);
  write_file(dir / "sig", rsync::signature_of(fresh));
  const auto [status, out] = ombrix_testing::run_shell("rdiff -f delta '" + (dir / "sig").string() + "' '" +
                                                       (dir / "old").string() + "' '" + (dir / "delta").string() + "'");
  ASSERT_EQ(status, 0) << out;
  auto copies = copy_map(read_file(dir / "delta"));
  ASSERT_TRUE(copies);
  std::uint64_t copied = 0;
  for (const Copy& c : *copies) {
    ASSERT_LE(c.target + c.length, old.size());
    EXPECT_TRUE(old.compare(c.target, c.length, fresh, c.source, c.length) == 0) << c.source << " " << c.target;
    copied += c.length;
  }
  EXPECT_GE(copied, 380'000u);  // all but the partial blocks around the cuts
}

TEST(MissingRangesTest, UncoveredStretchesMergedAcrossSmallGaps) {
  const std::vector<Copy> two = {{20, 0, 10}, {0, 50, 10}};  // covering [0, 10) and [20, 30), out of order
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    std::uint64_t length;
    std::uint64_t gap;
    std::vector<Range> expected;
  };
  const Case cases[] = {
      {"no copies", {}, 100, 0, {{0, 100}}},
      {"empty file", {}, 0, 65536, {}},
      {"two gaps", two, 40, 0, {{10, 20}, {30, 40}}},
      {"gap of 10 bridged", two, 40, 10, {{10, 40}}},
      {"gap of 9 not bridged", two, 40, 9, {{10, 20}, {30, 40}}},
      {"overlapping copies", {{5, 0, 20}, {0, 0, 10}, {8, 0, 2}}, 30, 0, {{25, 30}}},
      {"copy past the end is cut", {{90, 0, 50}, {200, 0, 5}}, 100, 0, {{0, 90}}},
      {"whole file covered", {{0, 0, 100}}, 100, 65536, {}},
      {"huge copy does not wrap", {{10, 0, UINT64_MAX}}, 100, 0, {{0, 10}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(missing_ranges(c.copies, c.length, c.gap), c.expected) << c.name;
  }
}

// An engine over the Quillmere test server, a local copy of one file in its root and a part file to fill.
class FetchDeltaTest : public testing::Test {
 protected:
  FetchDeltaTest() {
    std::filesystem::create_directories(root());
    auto q = remote::quillmere::Quillmere::create(server_.url(), server_.token(), false, 30s);
    EXPECT_TRUE(q) << q.error().display();
    engine_ = Engine::spin_up(rt_, remote::Remote(*q),
                              std::make_unique<ombrix_testing::FakeLocalStore>(root(), dir_ / "ombrix.db"),
                              std::make_shared<ombrix_testing::FakeTransfers>(), clock_);
    transfer_ = engine_->activity()->begin("/f.bin", activity::Direction::Down, 0);
  }
  ~FetchDeltaTest() override {
    release_engine(engine_);
    rt_.shutdown();
  }

  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path part() const { return dir_ / "f.bin.0.part"; }

  // The server holds `fresh`, the local copy is `old`.
  void prepare(const std::string& old, const std::string& fresh) {
    write_file(root() / "f.bin", old);
    write_file(server_.root() / "f.bin", fresh);
    std::filesystem::remove(part());
    auto created = os::create_new(part());
    ASSERT_TRUE(created);
    part_fd_ = std::make_shared<const os::Fd>(std::move(*created));
    server_.clear_requests();
  }

  struct Run {
    IoResult<std::optional<Fetched>> result;
    std::uint64_t published = 0;
  };
  Run fetch(std::uint64_t size, std::optional<std::filesystem::path> base = std::nullopt) {
    auto [tx, rx] = runtime::watch<DownloadProgress>({0, DownloadStatus::running()});
    auto call = [&]() -> Task<IoResult<std::optional<Fetched>>> {
      co_return co_await fetch_delta(*engine_, RelPath("f.bin"), RelPath("f.bin"), tx, model::Observation{size, 1},
                                     base, part_fd_, transfer_);
    };
    auto result = runtime::block_on(rt_, call());
    EXPECT_EQ(rx.borrow().second, DownloadStatus::running());
    return {std::move(result), rx.borrow().first};
  }

  // The Range headers of the GET requests for the file, in order.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (auto range = r.header("Range")) out.push_back(*range);
    }
    return out;
  }
  std::string dump_log() const {
    std::string out;
    for (const auto& r : log_.records()) out += r.target + ": " + r.message + "\n";
    return out;
  }
  activity::Transfer record() const { return engine_->activity()->snapshot().transfers.front(); }

  // A signature answer that the server did not make: these bytes of signature and this digest.
  void serve_signature(const std::string& signature, const rsync::Digest& digest) {
    server_.add_fault({.endpoint = "/api/files/cat",
                       .method = "GET",
                       .status = 200,
                       .headers = {{"Content-Type", "application/vnd.quillmere.delta.rdiff"}},
                       .body = signature + std::string(rsync::digest_bytes(digest))});
  }

  runtime::Runtime rt_{4};
  ombrix_testing::ScratchDir dir_{"ombrix-delta"};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  ombrix_testing::QuillmereServer server_;
  std::shared_ptr<Engine> engine_;
  std::uint64_t transfer_ = 0;
  std::shared_ptr<const os::Fd> part_fd_;  // the part file, as a download creates it
  log::Capture log_;
};

TEST_F(FetchDeltaTest, FetchesOnlyTheChangedMiddleAndChecksTheDigest) {
  const std::string old = random_bytes(2 * kMiB, 10);
  std::string fresh = old;
  fresh.replace(kMiB / 2, kMiB, random_bytes(kMiB, 11));
  prepare(old, fresh);

  Run run = fetch(fresh.size());
  ASSERT_TRUE(run.result) << run.result.error().display();
  ASSERT_TRUE(*run.result);
  EXPECT_EQ((*run.result)->written, 2 * kMiB);
  // The answer's record described the signature; the size reported is the file's.
  EXPECT_EQ((*run.result)->info.size, 2 * kMiB);
  EXPECT_TRUE(read_file(part()) == fresh);
  EXPECT_EQ(run.published, 2 * kMiB);

  // One request for the changed megabyte (widened to the blocks it touches), no more.
  const std::vector<std::string> asked = ranges();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "bytes=" + std::to_string(kMiB / 2) + "-" + std::to_string(kMiB / 2 + kMiB - 1)) << asked[0];
  EXPECT_TRUE(log_.contains(log::Level::Info, "delta f.bin (1048576 of 2097152 bytes fetched)"));
  const activity::Transfer t = record();
  EXPECT_EQ(t.mode, activity::Mode::Delta);
  EXPECT_EQ(t.wire, 12 + 20 * 1024 + 32 + kMiB);
}

TEST_F(FetchDeltaTest, GapsUpTo64KiBAreBridgedLongerOnesAreNot) {
  const std::string old = random_bytes(4 * kMiB, 20);
  std::string fresh = old;
  auto edit = [&](std::uint64_t at) { fresh.replace(at, 4096, random_bytes(4096, at)); };
  edit(1 * kMiB);            // [1 MiB, 1 MiB + 4 KiB)
  edit(1 * kMiB + 68 * 1024);  // 64 KiB after the first edit's end: one request covers both
  edit(3 * kMiB);            // far away: a request of its own
  prepare(old, fresh);

  Run run = fetch(fresh.size());
  ASSERT_TRUE(run.result && *run.result) << (run.result ? "not applicable" : run.result.error().display());
  EXPECT_TRUE(read_file(part()) == fresh);
  const std::uint64_t a = kMiB;
  const std::uint64_t b = kMiB + 72 * 1024;
  const std::uint64_t c = 3 * kMiB;
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=" + std::to_string(a) + "-" + std::to_string(b - 1),
                                                "bytes=" + std::to_string(c) + "-" + std::to_string(c + 4095)}));
}

TEST_F(FetchDeltaTest, ALongMissingRangeIsFetchedInBoundedRequests) {
  const std::string old = random_bytes(18 * kMiB, 25);
  std::string fresh = old;
  fresh.replace(4 * kMiB, 9 * kMiB, random_bytes(9 * kMiB, 26));
  prepare(old, fresh);
  Run run = fetch(fresh.size());
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_TRUE(read_file(part()) == fresh);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=4194304-12582911", "bytes=12582912-13631487"}));
}

TEST_F(FetchDeltaTest, GivesUpWhenMoreThan60PercentIsMissing) {
  const std::string old = random_bytes(2 * kMiB, 30);
  std::string fresh = old;
  // 61% new: just over the limit. (With 59% it goes ahead: see the case below.)
  const std::uint64_t changed = 2 * kMiB * 61 / 100 / 2048 * 2048 + 2048;
  fresh.replace(0, changed, random_bytes(changed, 31));
  prepare(old, fresh);
  Run run = fetch(fresh.size());
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(*run.result);
  EXPECT_TRUE(ranges().empty());
  EXPECT_TRUE(log_.contains(log::Level::Debug, fmt::format("delta f.bin: {} of {} bytes missing", changed,
                                                           fresh.size())));
  EXPECT_EQ(run.published, 0u);

  const std::uint64_t fewer = 2 * kMiB * 59 / 100 / 2048 * 2048;
  fresh = old;
  fresh.replace(0, fewer, random_bytes(fewer, 32));
  prepare(old, fresh);
  run = fetch(fresh.size());
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_TRUE(read_file(part()) == fresh);
}

// Everything that goes wrong with the signature or after it leaves the download to a whole fetch, with its
// reason logged; none of them reports a file. An answer longer than it can be is not read whole.
TEST_F(FetchDeltaTest, FailuresAfterTheSignatureFallBackToAWholeDownload) {
  // The old copy ends with a stretch that the new content lacks (short enough that a signature of both has no
  // more blocks than one of the new content alone).
  const std::string tail = random_bytes(1000, 42);
  const std::string old = random_bytes(kMiB + 5000, 40) + tail;
  std::string fresh = old.substr(0, kMiB + 5000);
  fresh.replace(300'000, 10'000, random_bytes(10'000, 41));
  const rsync::Digest right = rsync::sha256(fresh);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"digest of other content", [&] { serve_signature(rsync::signature_of(fresh), rsync::sha256(old)); },
       "checksum mismatch"},
      // The signature describes more content than the server announced, and the old copy holds that extra
      // tail: the delta copies into bytes beyond the new file's end.
      {"copy beyond the announced size", [&] { serve_signature(rsync::signature_of(fresh + tail), right); },
       "copy out of bounds"},
      {"unparsable signature", [&] { serve_signature(std::string(24, 'X'), right); }, "bad signature: "},
      {"range ignored", [&] { server_.set_features({{"ranges", false}}); }, "api error: range ignored: 200"},
      {"short range",
       [&] {
         server_.add_fault({.endpoint = "/api/files/cat", .method = "GET", .count = 1});  // the signature: served
         server_.add_fault({.endpoint = "/api/files/cat", .method = "GET", .status = 206,
                            .headers = {{"Content-Type", "application/octet-stream"}}, .body = "abc"});
       },
       "short range"},
      {"a signature longer than one of a file of this size",
       [&] { serve_signature(std::string(2 * kMiB, 'X'), right); },
       "error decoding response body: body longer than " + std::to_string(remote::max_signature_answer(fresh.size())) +
           " bytes"},
      {"a range answer longer than the range",
       [&] {
         server_.add_fault({.endpoint = "/api/files/cat", .method = "GET", .count = 1});  // the signature: served
         server_.add_fault({.endpoint = "/api/files/cat", .method = "GET", .status = 206,
                            .headers = {{"Content-Type", "application/octet-stream"}}, .body = std::string(2 * kMiB, 'r')});
       },
       "error decoding response body: body longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(old, fresh);
    server_.clear_faults();
    server_.set_features({{"ranges", true}});
    c.arrange();
    Run run = fetch(fresh.size());
    ASSERT_TRUE(run.result) << run.result.error().display();
    EXPECT_FALSE(*run.result);
    EXPECT_TRUE(log_.mentions("delta f.bin: " + c.reason)) << c.reason << "\n" << dump_log();
    EXPECT_EQ(run.published, 0u);
    EXPECT_LE(std::filesystem::file_size(part()), fresh.size());
  }
}

TEST_F(FetchDeltaTest, NotTriedWithoutALargeFileAndAReadableBaseOrASignature) {
  const std::string fresh = random_bytes(kMiB, 50);
  struct Case {
    const char* name;
    std::uint64_t size;
    std::optional<std::string> local;  // none: no local file
    std::function<void()> arrange;
    std::string log;
  };
  const Case cases[] = {
      {"below 1 MiB", kMiB - 1, fresh, [] {}, "delta f.bin: 1048575 bytes is below the threshold"},
      {"no local copy", kMiB, std::nullopt, [] {}, "delta f.bin: no local base"},
      {"empty local copy", kMiB, "", [] {}, "delta f.bin: empty local base"},
      {"signature refused", kMiB, fresh,
       [&] { server_.add_fault({.endpoint = "/api/files/cat", .method = "GET", .status = 503}); }, "delta f.bin: "},
      {"signature too short", kMiB, fresh,
       [&] {
         server_.add_fault({.endpoint = "/api/files/cat", .method = "GET", .status = 200,
                            .headers = {{"Content-Type", "application/vnd.quillmere.delta.rdiff"}},
                            .body = std::string(43, 'x')});
       },
       "delta f.bin: api error: truncated signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare("", fresh);
    std::filesystem::remove(root() / "f.bin");
    if (c.local) write_file(root() / "f.bin", *c.local);
    server_.clear_faults();
    c.arrange();
    Run run = fetch(c.size);
    ASSERT_TRUE(run.result) << run.result.error().display();
    EXPECT_FALSE(*run.result);
    EXPECT_TRUE(log_.mentions(c.log)) << c.log << "\n" << dump_log();
    EXPECT_TRUE(ranges().empty());
  }
  // A base given by the caller is used in place of the local file.
  write_file(dir_ / "older", fresh);
  prepare("", fresh);
  std::filesystem::remove(root() / "f.bin");
  Run run = fetch(fresh.size(), dir_ / "older");
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_TRUE(read_file(part()) == fresh);
  EXPECT_TRUE(ranges().empty());
}

TEST_F(FetchDeltaTest, AServerWithoutDeltasSendsTheWholeFileIntoThePart) {
  server_.set_delta(false);
  const std::string fresh = random_bytes(3 * kMiB + 17, 60);
  prepare(random_bytes(2 * kMiB, 61), fresh);
  write_file(part(), "stale bytes from an earlier attempt that are longer than nothing");
  Run run = fetch(fresh.size());
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_EQ((*run.result)->written, fresh.size());
  EXPECT_EQ((*run.result)->info.size, fresh.size());
  EXPECT_TRUE(read_file(part()) == fresh);
  EXPECT_EQ(run.published, fresh.size());
  EXPECT_TRUE(ranges().empty());
  EXPECT_EQ(record().wire, fresh.size());
  EXPECT_EQ(record().done, fresh.size());

  // A body cut short in this branch fails the download: the answer is used up, nothing to fall back on.
  server_.add_fault({.endpoint = "/api/files/cat", .method = "GET", .cut = 100'000});
  write_file(part(), "");
  run = fetch(fresh.size());
  EXPECT_FALSE(run.result);
}

}  // namespace
}  // namespace ombrix_core::engine::delta
