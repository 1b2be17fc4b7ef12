#include "ombrix-windows/adapter/cache.hpp"

#include <fcntl.h>

#include <atomic>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/activity.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/log/log.hpp"
#include "testing/adapter/fixture.hpp"
#include "testing/eventually.hpp"

namespace ombrix_windows::adapter {
namespace {

namespace log = ombrix_core::log;
namespace cf = ombrix_platform::cloud_files;
using ombrix_core::ByteStream;
using ombrix_core::Bytes;
using ombrix_core::activity::Outcome;
using ombrix_testing::Background;
using ombrix_testing::eventually;
using ombrix_testing::FileInfo;
using ombrix_testing::Latch;
using ombrix_testing::Result;

constexpr std::size_t MiB = std::size_t{1} << 20;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// How the served file's content comes over: chunk sizes (the last repeated to the end), whether the server
// states its size, where it stops early, an error after the content, a latch the stream waits for after
// `pause_after` chunks.
struct Delivery {
  std::vector<std::size_t> chunks{64 * 1024};
  bool sized = true;
  std::optional<std::size_t> stop_at;
  std::optional<ombrix_core::IoError> error;
  std::size_t extra = 0;  // bytes sent beyond the content
  std::shared_ptr<Latch> pause;
  std::size_t pause_after = 0;
  std::optional<ombrix_testing::Error> refused;  // the answer to `cat` itself
};

class ChunkedBackend : public ombrix_testing::ForwardingBackend {
 public:
  ombrix_core::Task<Result<std::pair<FileInfo, ByteStream>>> cat(std::string path) const override {
    if (delivery.refused) co_return std::unexpected(*delivery.refused);
    auto info = fake->info(path);
    if (!info) co_return std::unexpected(ombrix_testing::Error::not_found());
    if (!delivery.sized) info->size.reset();
    std::string content = *fake->content(path) + std::string(delivery.extra, 'x');
    if (delivery.stop_at) content.resize(*delivery.stop_at);
    co_return std::pair(*info, ByteStream(std::make_unique<Source>(std::move(content), delivery, pulled)));
  }

  Delivery delivery;
  std::shared_ptr<std::atomic<std::size_t>> pulled = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  struct Source : ByteStream::Source {
    Source(std::string content, Delivery d, std::shared_ptr<std::atomic<std::size_t>> pulled)
        : content(std::move(content)), delivery(std::move(d)), pulled(std::move(pulled)) {}
    ombrix_core::Task<std::optional<ByteStream::Item>> next() override {
      if (delivery.pause && *pulled == delivery.pause_after) co_await delivery.pause->wait();
      if (at == content.size()) {
        if (delivery.error) co_return ByteStream::Item(std::unexpected(*std::exchange(delivery.error, std::nullopt)));
        co_return std::nullopt;
      }
      std::size_t size = delivery.chunks[std::min<std::size_t>(pulled->load(), delivery.chunks.size() - 1)];
      size = std::min(size, content.size() - at);
      Bytes chunk(content.begin() + static_cast<std::ptrdiff_t>(at), content.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
      ++*pulled;
      co_return ByteStream::Item(std::move(chunk));
    }
    std::string content;
    Delivery delivery;
    std::shared_ptr<std::atomic<std::size_t>> pulled;
    std::size_t at = 0;
  };
};

class Serving : public ombrix_testing::AdapterTest {
 protected:
  Serving() {
    chunked_->fake = server_;
    backend_ = chunked_;
  }

  // One piece as the platform received it: its offset, its length, and how many chunks had been read then.
  struct Piece {
    std::uint64_t offset, length;
    std::size_t pulled;
    friend bool operator==(const Piece&, const Piece&) = default;
  };
  // Fetches `path` straight through `Cache::fetch` with a sink that records each piece and its bytes.
  ombrix_core::IoResult<std::uint64_t> fetch(std::string_view path, std::int64_t size) {
    pieces_.clear();
    received_.clear();
    wire::Sink sink = [&](std::uint64_t offset, std::span<const std::uint8_t> data) -> ombrix_core::IoResult<void> {
      EXPECT_EQ(offset, received_.size());
      pieces_.push_back({offset, data.size(), chunked_->pulled->load()});
      received_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return {};
    };
    *chunked_->pulled = 0;
    return Cache(*adapter_).fetch(p(path), size, sink);
  }
  ombrix_core::activity::Transfer last_transfer() {
    auto snapshot = adapter_->engine().activity()->snapshot();
    EXPECT_FALSE(snapshot.transfers.empty());
    return snapshot.transfers.empty() ? ombrix_core::activity::Transfer{} : snapshot.transfers.front();
  }

  std::shared_ptr<ChunkedBackend> chunked_ = std::make_shared<ChunkedBackend>();
  std::vector<Piece> pieces_;
  std::string received_;
};

struct PieceCase {
  const char* name;
  std::size_t size;
  std::vector<std::size_t> chunks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // offset, length; empty: check the rules only
};
void PrintTo(const PieceCase& c, std::ostream* out) { *out << c.name; }

class Pieces : public Serving, public testing::WithParamInterface<PieceCase> {};

// Pieces start at multiples of 4096 and are multiples of 4096 long, at least 1 MiB each, handed on as soon as
// 1 MiB is buffered; the last holds the rest. The whole file arrives and the ledger records the server's copy
// with the digest of what arrived.
TEST_P(Pieces, AreAlignedAndAtLeastOneMiBButTheLast) {
  const PieceCase& c = GetParam();
  std::string content = pattern(c.size);
  server_->put_file("/f.bin", content);
  chunked_->delivery.chunks = c.chunks;
  auto fetched = fetch("f.bin", static_cast<std::int64_t>(c.size));
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(*fetched, c.size);
  EXPECT_TRUE(received_ == content);
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    EXPECT_EQ(pieces_[i].offset % 4096, 0u) << i;
    if (i + 1 < pieces_.size()) {
      EXPECT_EQ(pieces_[i].length % 4096, 0u) << i;
      EXPECT_GE(pieces_[i].length, MiB) << i;
    }
  }
  if (!c.pieces.empty()) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& piece : pieces_) got.emplace_back(piece.offset, piece.length);
    EXPECT_EQ(got, c.pieces);
  }
  EXPECT_EQ(seen("f.bin"), ombrix_core::model::Observation::of(*server_->info("/f.bin")));
  auto digest = adapter_->engine().with_ledger([](auto& l) { return l.digest_get(p("f.bin")); });
  auto expected = ombrix_core::engine::rsync::sha256(content);
  EXPECT_EQ(digest, Bytes(expected.begin(), expected.end()));
  auto transfer = last_transfer();
  EXPECT_EQ(transfer.name, "/f.bin");
  EXPECT_EQ(transfer.outcome, Outcome::done());
  EXPECT_EQ(transfer.wire, c.size);
  EXPECT_EQ(transfer.done, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Pieces,
    testing::Values(PieceCase{"ThreeMiBIn16KiBChunks", 3 * MiB, {16 * 1024}, {{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}}},
                    PieceCase{"OneMiBAndAHundred", MiB + 100, {64 * 1024}, {{0, MiB}, {MiB, 100}}},
                    PieceCase{"OddChunks", 5 * MiB + 12345, {1000, 777777, 99991}, {}},
                    PieceCase{"OneLargeChunk", 3 * MiB + 5000, {3 * MiB + 5000}, {{0, 3 * MiB + 4096}, {3 * MiB + 4096, 904}}},
                    PieceCase{"Small", 5000, {1024}, {{0, 5000}}},
                    PieceCase{"Empty", 0, {1024}, {}}),
    testing::PrintToStringParamName());

TEST_F(Serving, HandsEachPieceOnAsSoonAsItsMiBIsBuffered) {
  server_->put_file("/f.bin", pattern(3 * MiB));
  chunked_->delivery.chunks = {16 * 1024};
  ASSERT_TRUE(fetch("f.bin", 3 * MiB));
  EXPECT_EQ(pieces_, (std::vector<Piece>{{0, MiB, 64}, {MiB, MiB, 128}, {2 * MiB, MiB, 192}}));
  ASSERT_TRUE(fetch("f.bin", 3 * MiB));  // nothing is held back for the end of the stream
}

struct FailureCase {
  const char* name;
  Delivery delivery;
  std::string error;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class Failures : public Serving, public testing::WithParamInterface<FailureCase> {};

// A fetch that does not hand on exactly the expected bytes fails, its transfer with it, and the ledger keeps
// what it had.
TEST_P(Failures, FailTheTransferAndLeaveTheLedger) {
  const FailureCase& c = GetParam();
  server_->put_file("/f.bin", pattern(2 * MiB + 10));
  chunked_->delivery = c.delivery;
  auto fetched = fetch("f.bin", 2 * MiB + 10);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text, c.error);
  EXPECT_EQ(seen("f.bin"), std::nullopt);
  EXPECT_EQ(last_transfer().outcome, Outcome::failed(c.error));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Failures,
    testing::Values(FailureCase{"ShortWithoutAStatedSize", {.sized = false, .stop_at = MiB + 3},
                                "f.bin: short download (1048579 of 2097162 bytes)"},
                    FailureCase{"MoreThanStated", {.extra = 5}, "f.bin: short download (2097167 of 2097162 bytes)"},
                    FailureCase{"BrokenStream", {.error = ombrix_core::IoError::other("connection reset")},
                                "connection reset"}),
    testing::PrintToStringParamName());

// A read the server refuses before the first byte is a failed download in the transfers too.
TEST_F(Serving, AReadRefusedAtOnceIsAFailedTransfer) {
  server_->put_file("/f.bin", pattern(5000));
  for (const auto& [refused, text] : {std::pair{ombrix_testing::Error::not_authenticated(), "not authenticated"},
                                      std::pair{ombrix_testing::Error::not_found(), "entity not found"}}) {
    chunked_->delivery.refused = refused;
    auto fetched = fetch("f.bin", 5000);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, text);
    auto transfer = last_transfer();
    EXPECT_EQ(transfer.name, "/f.bin");
    EXPECT_EQ(transfer.direction, ombrix_core::activity::Direction::Down);
    EXPECT_EQ(transfer.size, 5000u);
    EXPECT_EQ(transfer.outcome, Outcome::failed(text));
  }
  EXPECT_TRUE(pieces_.empty());
}

// The platform asks again for a read that failed, each time through a fetch of its own (the kernel retries
// the read, a program its open): the transfers show one row per file, whose last attempt decides its outcome,
// in the place of the first.
struct RetryCase {
  const char* name;
  // The fetches in order: the file (f.bin unless named) and how its content comes over.
  std::vector<std::pair<std::string, Delivery>> attempts;
  std::vector<std::string> rows;  // newest first
};
void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class Retries : public Serving, public testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, ShowOneRowPerOpen) {
  const RetryCase& c = GetParam();
  server_->put_file("/f.bin", pattern(2 * MiB + 10));
  server_->put_file("/g.bin", pattern(10));
  for (const auto& [path, delivery] : c.attempts) {
    chunked_->delivery = delivery;
    (void)fetch(path, static_cast<std::int64_t>(server_->info("/" + path)->size.value()));
  }
  std::vector<std::string> rows;
  for (const auto& t : adapter_->engine().activity()->snapshot().transfers) {
    std::string state = t.outcome.state == Outcome::State::Done ? "done" : t.outcome.is_running() ? "running" : "failed";
    rows.push_back(fmt::format("{} {} {}/{}{}", t.name, state, t.done, t.size,
                               t.outcome.message.empty() ? "" : ": " + t.outcome.message));
  }
  EXPECT_EQ(rows, c.rows);
}

const Delivery kCut{.stop_at = MiB + 5, .error = ombrix_core::IoError::other("transfer closed")};
const Delivery kWhole{};
const Delivery kRefused{.refused = ombrix_testing::Error::not_authenticated()};

INSTANTIATE_TEST_SUITE_P(
    Attempts, Retries,
    testing::Values(RetryCase{"CutThenDeliveredOnTheRetry", {{"f.bin", kCut}, {"f.bin", kWhole}},
                              {"/f.bin done 2097162/2097162"}},
                    RetryCase{"CutEveryTime", {{"f.bin", kCut}, {"f.bin", kCut}, {"f.bin", kCut}},
                              {"/f.bin failed 1048576/2097162: transfer closed"}},
                    RetryCase{"RefusedToken", {{"f.bin", kRefused}, {"f.bin", kRefused}},
                              {"/f.bin failed 0/2097162: not authenticated"}},
                    RetryCase{"RefusedThenDelivered", {{"f.bin", kRefused}, {"f.bin", kWhole}},
                              {"/f.bin done 2097162/2097162"}},
                    // Another file read meanwhile keeps its place before the retried one.
                    RetryCase{"RetriedAfterAnotherFile", {{"f.bin", kCut}, {"g.bin", kWhole}, {"f.bin", kWhole}},
                              {"/g.bin done 10/10", "/f.bin done 2097162/2097162"}},
                    RetryCase{"DeliveredThenReadAgain", {{"f.bin", kWhole}, {"f.bin", kWhole}},
                              {"/f.bin done 2097162/2097162", "/f.bin done 2097162/2097162"}}),
    testing::PrintToStringParamName());

TEST_F(Serving, AFileTheServerGivesNoSizeForIsServedAtThePlaceholdersSize) {
  server_->put_file("/f.bin", pattern(10000));
  chunked_->delivery.sized = false;
  auto fetched = fetch("f.bin", 10000);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, 10000u);
}

// The platform asks for a range late in the file; the whole file still comes from offset 0.
TEST_F(Serving, ARangeAskedAtEightMiBIsServedFromTheStart) {
  std::string content = pattern(10 * MiB);
  server_->put_file("/big.bin", content);
  ASSERT_TRUE(program().list(p("")));
  auto& filter = program().filter();
  auto fd = filter.open_file(p("big.bin"), O_RDONLY);
  ASSERT_TRUE(fd);
  std::string tail(4096, '\0');
  auto got = filter.read(p("big.bin"), *fd, 8 * MiB, std::span(tail.data(), tail.size()));
  filter.close_file(*fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(tail, content.substr(8 * MiB, 4096));
  EXPECT_EQ(read("big.bin"), content);
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (const auto& a : root_.answers(cf::CallbackType::FetchData)) ranges.emplace_back(a.offset, a.length);
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front().first, 0);
  EXPECT_EQ(ranges.back().first + ranges.back().second, static_cast<std::int64_t>(10 * MiB));
  EXPECT_EQ(ranges.size(), 10u) << "one fetch, in pieces of 1 MiB";
}

// A reader that gave up while its fetch waited for the server makes the hand-over fail, and the fetch with it.
TEST_F(Serving, AReaderThatGaveUpEndsTheFetch) {
  server_->put_file("/f.bin", pattern(3 * MiB));
  ASSERT_TRUE(program().list(p("")));
  chunked_->delivery.chunks = {MiB};
  chunked_->delivery.pause = std::make_shared<Latch>();
  chunked_->delivery.pause_after = 0;
  std::string got;
  {
    Background reader([&] { got = read("f.bin"); });
    ASSERT_TRUE(eventually([&] { return chunked_->delivery.pause->arrived() == 1; }));
    ASSERT_TRUE(eventually([&] { return program().give_up(p("f.bin")) == 1; }));
    // The server answers only once the reader has left: data landing first would satisfy its read.
    ASSERT_TRUE(eventually([&] { return reader.done(); }));
    chunked_->delivery.pause->open();
  }
  EXPECT_THAT(got, testing::StartsWith("error"));
  ASSERT_TRUE(eventually([&] { return !last_transfer().outcome.is_running(); }));
  EXPECT_THAT(last_transfer().outcome.message, testing::StartsWith("reader gave up: "));
}

// A placeholder of the wrong size fails the read at once and is rebuilt 750 ms later; the next read succeeds.
// Reads failed together (a program retrying, the kernel reading ahead) rebuild it once: a second rebuild
// would take away the healed file while a program opens it.
TEST_F(Serving, APlaceholderOfTheWrongSizeIsHealedOnce) {
  log::Capture captured;
  server_->put_file("/f.txt", std::string(120, 'n'));
  ASSERT_TRUE(wire::create_placeholder(root_.root(), p("f.txt"), 100, std::chrono::system_clock::now()));
  EXPECT_THAT(read("f.txt"), testing::StartsWith("error"));
  EXPECT_TRUE(captured.contains(log::Level::Info, "f.txt: placeholder said 100 bytes, server has 120; failing this read and healing"));
  EXPECT_TRUE(captured.contains(log::Level::Error, "hydrate f.txt: f.txt: size changed on the server; healing the placeholder"));
  EXPECT_THAT(read("f.txt"), testing::StartsWith("error"));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 2; }));
  clock_->advance(std::chrono::milliseconds(749));
  EXPECT_EQ(clock_->sleepers(), 2u) << "not before 750 ms";
  clock_->advance(std::chrono::milliseconds(1));
  auto count = [&](std::string_view message) {
    auto records = captured.records();
    return std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.message.starts_with(message); });
  };
  auto heals_ended = [&] { return count("rebuilt placeholder f.txt") + count("f.txt is healed already") + count("heal f.txt:"); };
  ASSERT_TRUE(eventually([&] { return heals_ended() == 2; }));
  EXPECT_EQ(count("rebuilt placeholder f.txt (120 bytes)"), 1);
  EXPECT_EQ(count("heal f.txt:"), 0);
  EXPECT_EQ(read("f.txt"), std::string(120, 'n'));
}

}  // namespace
}  // namespace ombrix_windows::adapter
