/*
 * Tests how the wire layer answers cloud-files callbacks on a served test root: each test installs
 * a fetch, populate, delete or rename handler on the `ServedRoot`, connects, places placeholders
 * and drives the root's `Automation` program so the platform raises the callback. It then checks
 * the recorded answers and the captured log. The parameterized suites run every handler outcome
 * (success, error, thrown panic) through one test body, with the expected log level and text
 * carried in the case. Further tests cover the errors of `connect` and `unregister`, and that
 * disconnecting waits for a callback that is still running.
 */
#include "ombrix-windows/wire/wire.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/panic.hpp"
#include "ombrix-windows/wire/placeholder.hpp"
#include "testing/eventually.hpp"
#include "testing/wire/served_root.hpp"

namespace ombrix_windows::wire {
namespace {

namespace log = ombrix_core::log;
namespace win32 = ombrix_platform::win32;
using ombrix_core::IoKind;
using ombrix_platform::automation::Automation;

// Fixture shared by every test here: a served root, the program acting on it, and a capture of the
// log records written while the test runs.
class ConnectedRoot : public testing::Test {
 protected:
  void place_file(std::string_view name, std::uint64_t size) {
    // A fatal assertion inside a void helper returns only from the helper, so a test that calls it
    // keeps running after a failed placement.
    ASSERT_TRUE(create_placeholder(root_.root(), RelPath(name), size, SystemTime{}));
  }
  void place_dir(std::string_view name) {
    ASSERT_TRUE(create_dir_placeholder(root_.root(), RelPath(name), SystemTime{}));
  }
  // True when metadata for the item under the root can be read, so a removed or renamed-away entry
  // reads as false.
  bool exists(std::string_view name) {
    win32::FileMetadata m;
    return win32::succeeded(win32::get_file_metadata(root_.path(name), &m));
  }

  ombrix_testing::ServedRoot root_;
  // Members are initialised in declaration order, so `root_` exists before its program is bound
  // here.
  Automation& program_ = root_.program();
  log::Capture log_;
};

namespace cf = ombrix_platform::cloud_files;

// The range of the one fetch the test's read raised, as the debug record names it.
std::pair<std::int64_t, std::int64_t> asked_range(const log::Capture& log) {
  // Uses the first record from the wire target whose message parses; `%*s` skips the path token
  // without storing it, so a message such as "fetch path=d/f.txt offset=0 length=10000" yields {0,
  // 10000}. Because `%s` stops at whitespace, a path containing a space does not match.
  for (const auto& r : log.records()) {
    long long offset = 0, length = 0;
    if (r.target == "ombrix_windows::wire" &&
        std::sscanf(r.message.c_str(), "fetch path=%*s offset=%lld length=%lld", &offset, &length) == 2)
      return {offset, length};
  }
  // Non-fatal, so the caller's range comparison also runs and sees {-1, -1}.
  ADD_FAILURE() << "no fetch record";
  return {-1, -1};
}

// One outcome of the fetch handler: `name` becomes the test's name, `handler` runs inside the
// fetch callback, and `level` with `message` is the log record that outcome must write.
struct FetchCase {
  const char* name;
  std::function<IoResult<std::uint64_t>(const Sink&)> handler;
  bool delivered;  // the read gets the file
  log::Level level;
  std::string message;
};
// gtest calls this to print the parameter, and `PrintToStringParamName` builds each instantiated
// test's name from it, so each name must be unique and usable as an identifier.
void PrintTo(const FetchCase& c, std::ostream* out) { *out << c.name; }

// 10000 bytes: "Delivered" sends all of them and expects "(10000 bytes)" in its record, while
// "FailedAfterAPiece" sends only the first 4096.
const std::string kContent(10000, 'q');

class Fetch : public ConnectedRoot, public testing::WithParamInterface<FetchCase> {};

// Every outcome of the handler answers the platform exactly once: through the sink's transfers, or with one
// failure of exactly the range that the reader asked for, whatever was delivered before.
TEST_P(Fetch, AnswersEachOutcomeOnceAndFailsTheAskedRange) {
  const FetchCase& c = GetParam();
  // Captures `c` by reference; the `GetParam` reference stays valid for the whole test, including
  // a callback that runs on another thread.
  root_.fetch = [&](const RelPath& path, std::int64_t size, const Sink& sink) {
    EXPECT_EQ(path, RelPath("d/f.txt"));
    EXPECT_EQ(size, static_cast<std::int64_t>(kContent.size()));
    return c.handler(sink);
  };
  root_.connect();
  place_dir("d");
  place_file("d/f.txt", kContent.size());

  auto read = program_.read_file(RelPath("d/f.txt"));
  EXPECT_EQ(read.has_value(), c.delivered);
  if (read) { EXPECT_EQ(*read, kContent); }
  // A reader served by the sink may return before the handler does and writes its record.
  EXPECT_TRUE(ombrix_testing::eventually([&] { return log_.contains(c.level, c.message); })) << c.message;

  // Collects every answer given to FetchData callbacks, whether a transfer of data or a failure.
  auto transfers = root_.answers(cf::CallbackType::FetchData);
  ASSERT_FALSE(transfers.empty());
  int failures = 0;
  for (const auto& a : transfers) {
    // Each answer's own call must succeed; only its completion status tells success from failure.
    EXPECT_EQ(a.result, win32::kOk);
    if (a.completion_status == win32::kStatusSuccess) continue;
    ++failures;
    EXPECT_EQ(a.completion_status, win32::kStatusUnsuccessful);
    // The failure covers the range the fetch record names, not what was still missing. For
    // "FailedAfterAPiece" the answer for bytes 0 to 4096 succeeds first, and the failure still
    // carries the record's offset and length rather than offset 4096.
    EXPECT_EQ(std::pair(a.offset, a.length), asked_range(log_));
  }
  // Exactly one failure answer for each undelivered outcome, and none when the read got the file.
  EXPECT_EQ(failures, c.delivered ? 0 : 1);
}

// Sends a prefix of `kContent`; `substr` clamps, so a count above 10000 sends the whole content.
IoResult<std::uint64_t> deliver(const Sink& sink, std::size_t bytes) {
  return ombrix_testing::ServedRoot::deliver(sink, std::string_view(kContent).substr(0, bytes));
}

// Six outcomes: a full delivery (Info), NotFound (Warn), an error after a partial delivery, and
// three kinds of throw (all Error).
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Fetch,
    testing::Values(
        FetchCase{"Delivered", [](const Sink& s) { return deliver(s, kContent.size()); }, true, log::Level::Info,
                  "hydrated d/f.txt (10000 bytes)"},
        FetchCase{"GoneOnTheServer",
                  [](const Sink&) -> IoResult<std::uint64_t> {
                    return std::unexpected(IoError::of_kind(IoKind::NotFound));
                  },
                  false, log::Level::Warn, "hydrate d/f.txt: gone on the server"},
        FetchCase{"FailedAfterAPiece",
                  [](const Sink& s) -> IoResult<std::uint64_t> {
                    // A failed first delivery is returned as it stands, so the "connection reset"
                    // error is reached only after 4096 bytes went out.
                    if (auto piece = deliver(s, 4096); !piece) return piece;
                    return std::unexpected(IoError::other("connection reset"));
                  },
                  false, log::Level::Error, "hydrate d/f.txt: connection reset"},
        FetchCase{"Panicked",
                  [](const Sink&) -> IoResult<std::uint64_t> { throw ombrix_core::Panic("broken invariant"); },
                  false, log::Level::Error, "panic fetching d/f.txt: broken invariant"},
        FetchCase{"PanickedWithoutText", [](const Sink&) -> IoResult<std::uint64_t> { throw 42; }, false,
                  log::Level::Error, "panic fetching d/f.txt: non-string panic payload"},
        FetchCase{"AbortedByTheRuntime",
                  [](const Sink&) -> IoResult<std::uint64_t> {
                    // A boost `system_error` is treated like any panic; the expected record embeds
                    // its `what()` text, so the test does not depend on how that text reads.
                    throw boost::system::system_error(boost::asio::error::operation_aborted);
                  },
                  false, log::Level::Error,
                  std::string("panic fetching d/f.txt: ") +
                      boost::system::system_error(boost::asio::error::operation_aborted).what()}),
    testing::PrintToStringParamName());

// The handler blocks until the reader has given up, then calls the sink. The sink must refuse with
// an error of kind Other prefixed "reader gave up: ", and the platform's cancel result must be
// logged at Debug level only.
TEST_F(ConnectedRoot, ASinkCalledAfterTheReaderGaveUpSaysSo) {
  std::latch entered(1);
  std::promise<void> given_up;
  std::promise<IoResult<void>> sent;
  // The future is made shared because a `std::function` must be copyable and a `shared_future` is
  // copyable while a plain future is not.
  root_.fetch = [&, gave_up = given_up.get_future().share()](const RelPath&, std::int64_t, const Sink& sink) {
    // Counting down the latch tells the test thread the fetch callback is running before it gives
    // up the read.
    entered.count_down();
    gave_up.wait();
    // Offset 0 with the first 4096 bytes of the content.
    auto result = sink(0, std::span(reinterpret_cast<const std::uint8_t*>(kContent.data()), 4096));
    sent.set_value(result);
    return result ? IoResult<std::uint64_t>(4096) : std::unexpected(result.error());
  };
  root_.connect();
  place_file("f.txt", kContent.size());
  // Runs on its own thread because `read_file` blocks until the filter is done with the read.
  auto reader = std::async(std::launch::async, [&] { return program_.read_file(RelPath("f.txt")); });
  entered.wait();
  while (program_.give_up(RelPath("f.txt")) == 0) std::this_thread::yield();
  // The read fails while the handler is still blocked, before any data has been sent.
  EXPECT_FALSE(reader.get().has_value());
  given_up.set_value();
  auto result = sent.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with("reader gave up: ")) << result.error().text;
  EXPECT_EQ(result.error().kind, IoKind::Other);
  // The failure answer that follows the handler's error meets the cancelled request too: only noted.
  EXPECT_TRUE(ombrix_testing::eventually([&] {
    // Logged at Debug level, not Error: the later failure answer also meets the cancelled request.
    return log_.contains(log::Level::Debug,
                         "CfExecute(TRANSFER_DATA): reader gave up: " + win32::hresult_text(win32::kRequestCanceled));
  }));
}

// One outcome of the populate handler, with the flags and completion status the answer for "docs"
// must carry, and an optional log record.
struct PopulateCase {
  const char* name;
  std::function<IoResult<void>()> handler;
  std::uint32_t flags;
  win32::NtStatus status;
  std::optional<std::pair<log::Level, std::string>> record;
};
void PrintTo(const PopulateCase& c, std::ostream* out) { *out << c.name; }

class Populate : public ConnectedRoot, public testing::WithParamInterface<PopulateCase> {};

TEST_P(Populate, AnswersOnceAndStopsOnDemandPopulationOnlyOnSuccess) {
  const PopulateCase& c = GetParam();
  std::vector<RelPath> asked;
  // The root always succeeds, so only the population of "docs" exercises the case's handler.
  root_.populate = [&](const RelPath& dir) {
    asked.push_back(dir);
    return dir.is_root() ? IoResult<void>() : c.handler();
  };
  root_.connect();
  place_dir("docs");
  auto listed = program_.list(RelPath("docs"));
  // The listing succeeds only when the answer's status is success.
  EXPECT_EQ(listed.has_value(), c.status == win32::kStatusSuccess);
  // `back()` is used because the root can be asked before "docs".
  EXPECT_EQ(asked.back(), RelPath("docs"));

  std::vector<ombrix_platform::filter::Answer> docs;
  // Keeps only the answers for "docs"; exactly one must exist, whatever the outcome.
  for (const auto& a : root_.answers(cf::CallbackType::FetchPlaceholders))
    if (a.path == RelPath("docs")) docs.push_back(a);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].operation, cf::OperationType::TransferPlaceholders);
  // On success the answer sets `kDisableOnDemandPopulation`; on failure the flags are 0.
  EXPECT_EQ(docs[0].flags, c.flags);
  EXPECT_EQ(docs[0].completion_status, c.status);
  if (c.record) { EXPECT_TRUE(log_.contains(c.record->first, c.record->second)) << c.record->second; }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Populate,
    testing::Values(
        PopulateCase{"Listed", [] { return IoResult<void>(); }, cf::transfer_placeholders_flags::kDisableOnDemandPopulation,
                     win32::kStatusSuccess, std::pair(log::Level::Debug, "fetch-placeholders dir=docs")},
        PopulateCase{"Failed", [] { return IoResult<void>(std::unexpected(IoError::other("api error: 500"))); }, 0,
                     win32::kStatusUnsuccessful, std::pair(log::Level::Error, "list docs: api error: 500")},
        PopulateCase{"Panicked", []() -> IoResult<void> { throw ombrix_core::Panic("no adapter"); }, 0,
                     win32::kStatusUnsuccessful, std::pair(log::Level::Error, "panic listing docs: no adapter")}),
    testing::PrintToStringParamName());

// One outcome of a delete or rename handler; `allowed` is whether the operation goes through.
struct VetoCase {
  const char* name;
  std::function<IoResult<void>()> handler;
  bool allowed;
  std::optional<std::pair<log::Level, std::string>> record;  // with "{}" for the label
};
void PrintTo(const VetoCase& c, std::ostream* out) { *out << c.name; }

// Shared by the Delete and Rename suites, which substitute their own label for "{}".
const auto kVetoCases = testing::Values(
    VetoCase{"Allowed", [] { return IoResult<void>(); }, true, std::nullopt},
    VetoCase{"Vetoed", [] { return IoResult<void>(std::unexpected(IoError::other("pending upload"))); }, false,
             std::pair(log::Level::Warn, "{}: pending upload; denying")},
    VetoCase{"Panicked", []() -> IoResult<void> { throw ombrix_core::Panic("lock poisoned"); }, false,
             std::pair(log::Level::Error, "panic in {}: lock poisoned")});

// Replaces only the first "{}"; `find` returning npos would make `replace` throw `out_of_range`,
// and each record in `kVetoCases` has exactly one.
std::string with_label(const std::string& text, const std::string& label) {
  std::string out = text;
  out.replace(out.find("{}"), 2, label);
  return out;
}

class Delete : public ConnectedRoot, public testing::WithParamInterface<VetoCase> {};

TEST_P(Delete, AsksTheHandlerAndAcknowledgesOnce) {
  const VetoCase& c = GetParam();
  std::vector<std::pair<RelPath, bool>> asked;
  // Records the path and the directory flag, so the test can check that a file is reported with
  // `false`.
  root_.delete_ = [&](const RelPath& p, bool directory) {
    asked.emplace_back(p, directory);
    return c.handler();
  };
  root_.connect();
  place_dir("d");
  place_file("d/f.txt", 3);
  // `remove` succeeds only when the handler allows it, and the file stays in place when vetoed.
  EXPECT_EQ(program_.remove(RelPath("d/f.txt")).has_value(), c.allowed);
  EXPECT_EQ(exists("d/f.txt"), !c.allowed);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::pair(RelPath("d/f.txt"), false));
  // Exactly one acknowledgement: AckDelete with success, or with access denied when vetoed.
  auto acks = root_.answers(cf::CallbackType::NotifyDelete);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].operation, cf::OperationType::AckDelete);
  EXPECT_EQ(acks[0].completion_status, c.allowed ? win32::kStatusSuccess : win32::kStatusAccessDenied);
  if (c.record) { EXPECT_TRUE(log_.contains(c.record->first, with_label(c.record->second, "delete d/f.txt"))); }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, Delete, kVetoCases, testing::PrintToStringParamName());

class Rename : public ConnectedRoot, public testing::WithParamInterface<VetoCase> {};

TEST_P(Rename, InsideTheRootAsksTheHandlerAndAcknowledgesOnce) {
  const VetoCase& c = GetParam();
  std::vector<std::tuple<RelPath, RelPath, bool>> asked;
  // Records source, target and directory flag; the renamed entry here is a folder, so the flag
  // must be true.
  root_.rename = [&](const RelPath& from, const RelPath& to, bool directory) {
    asked.emplace_back(from, to, directory);
    return c.handler();
  };
  root_.connect();
  place_dir("d");
  EXPECT_EQ(program_.rename(RelPath("d"), RelPath("e")).has_value(), c.allowed);
  EXPECT_EQ(exists("e"), c.allowed);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::tuple(RelPath("d"), RelPath("e"), true));
  auto acks = root_.answers(cf::CallbackType::NotifyRename);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].completion_status, c.allowed ? win32::kStatusSuccess : win32::kStatusAccessDenied);
  if (c.record) { EXPECT_TRUE(log_.contains(c.record->first, with_label(c.record->second, "rename d"))); }
}

// Recycling moves the folder out of the root, so it must reach the delete handler and never the
// rename handler. The acknowledgement still answers the NotifyRename callback.
TEST_P(Rename, IntoTheRecycleBinIsADeletion) {
  const VetoCase& c = GetParam();
  std::vector<std::pair<RelPath, bool>> asked;
  root_.delete_ = [&](const RelPath& p, bool directory) {
    asked.emplace_back(p, directory);
    return c.handler();
  };
  // Fails the test if a recycle ever reaches the rename handler.
  root_.rename = [](const RelPath&, const RelPath&, bool) -> IoResult<void> {
    ADD_FAILURE() << "a recycled entry is deleted, not renamed";
    return {};
  };
  root_.connect();
  place_dir("d");
  EXPECT_EQ(program_.recycle(RelPath("d")).has_value(), c.allowed);
  EXPECT_EQ(exists("d"), !c.allowed);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::pair(RelPath("d"), true));
  auto acks = root_.answers(cf::CallbackType::NotifyRename);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].completion_status, c.allowed ? win32::kStatusSuccess : win32::kStatusAccessDenied);
  if (c.record) { EXPECT_TRUE(log_.contains(c.record->first, with_label(c.record->second, "recycle d"))); }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, Rename, kVetoCases, testing::PrintToStringParamName());

// A move to a folder outside the root is refused before either handler runs: the counter stays 0,
// the file stays, and one NotifyRename acknowledgement carries access denied.
TEST_F(ConnectedRoot, AMoveOutOfTheRootIsDeniedWithoutAskingTheAdapter) {
  int asked = 0;
  root_.delete_ = [&](const RelPath&, bool) -> IoResult<void> { return ++asked, IoResult<void>(); };
  root_.rename = [&](const RelPath&, const RelPath&, bool) -> IoResult<void> { return ++asked, IoResult<void>(); };
  root_.connect();
  place_file("f.txt", 3);
  std::filesystem::create_directory(root_.scratch() / "elsewhere");
  // The target lies in the scratch directory beside the root, so it is outside the sync root.
  EXPECT_FALSE(program_.filter().move_out(RelPath("f.txt"), root_.scratch() / "elsewhere" / "f.txt").has_value());
  EXPECT_TRUE(exists("f.txt"));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(log_.contains(log::Level::Info, "denying move out of the sync root (copy instead hydrates first)"));
  auto acks = root_.answers(cf::CallbackType::NotifyRename);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].completion_status, win32::kStatusAccessDenied);
}

// Three refusals with their texts: an empty root, a plain folder that was never registered, and a
// second connection to a root that is already connected.
TEST_F(ConnectedRoot, ConnectRefusesAnEmptyRootAndAnUnregisteredOne) {
  auto empty = wire::connect(u"", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "cannot make an empty path absolute");

  std::filesystem::create_directory(root_.scratch() / "plain");
  auto unregistered = wire::connect(win32::platform_path(root_.scratch() / "plain"), {});
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().text, "CfConnectSyncRoot: " + win32::hresult_text(win32::kNotUnderSyncRoot));

  root_.connect();
  // `root_` is connected at this point, so this is a second connection to the same root.
  auto twice = wire::connect(root_.root(), {});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().text, "CfConnectSyncRoot: " + win32::hresult_text(win32::kAlreadyConnected));
}

// Unregistering after a disconnect leaves the root unregistered; both a later connect and a second
// unregister fail with the not-under-sync-root result.
TEST_F(ConnectedRoot, UnregisterRemovesTheCloudFilesRegistrationOfTheRoot) {
  root_.connect();
  root_.disconnect();
  ASSERT_TRUE(wire::unregister(root_.root()));
  EXPECT_EQ(wire::connect(root_.root(), {}).error().text,
            "CfConnectSyncRoot: " + win32::hresult_text(win32::kNotUnderSyncRoot));
  auto again = wire::unregister(root_.root());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "CfUnregisterSyncRoot: " + win32::hresult_text(win32::kNotUnderSyncRoot));
}

// Dropping the connection waits for the callbacks running then: the context they use stays until they have
// answered, and the program's listing ends with that one answer.
TEST_F(ConnectedRoot, DroppingTheConnectionWaitsForABlockedPopulation) {
  std::latch entered(1);
  std::promise<void> release;
  // Atomic because the callback thread writes it while the dropper thread reads it.
  std::atomic<bool> returned = false;
  root_.populate = [&, go = release.get_future().share()](const RelPath& dir) -> IoResult<void> {
    // The root's population answers at once, so only "slow" blocks.
    if (dir.is_root()) return {};
    entered.count_down();
    go.wait();
    returned = true;
    return {};
  };
  root_.connect();
  place_dir("slow");
  auto lister = std::async(std::launch::async, [&] { return program_.list(RelPath("slow")); });
  entered.wait();
  // The returned value is true only if the disconnect waited until the callback had returned.
  auto dropper = std::async(std::launch::async, [&] {
    root_.disconnect();
    return returned.load();
  });
  // After 200 ms the disconnect must still be blocked on the held callback.
  EXPECT_EQ(dropper.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(dropper.get()) << "the disconnect returned before the callback did";
  // The listing still succeeds, because the callback answered before the connection went away.
  EXPECT_TRUE(lister.get().has_value());
  std::size_t slow = 0;
  // Adding each comparison counts the answers for "slow"; there must be exactly one.
  for (const auto& a : root_.answers(cf::CallbackType::FetchPlaceholders)) slow += a.path == RelPath("slow");
  EXPECT_EQ(slow, 1u);
}

}  // namespace
}  // namespace ombrix_windows::wire
