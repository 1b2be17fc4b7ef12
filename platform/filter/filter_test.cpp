/*
 * Exercises the in-process filter that serves a sync root, with a FakeProvider standing in for the
 * program that answers the root's callbacks. FilterTest gives each test a fresh scratch folder
 * registered as the root, a provider that is not yet connected, and the Filter it exposes. Each
 * test installs handlers such as on_fetch, on_delete, on_rename or on_populate, places
 * placeholders, and drives the Filter's file operations. It then checks the returned errno values,
 * the callback counts and threads, the recorded answers, the stored placeholder state and the
 * change records. Promises, latches and HeldFetch pause a callback on its platform thread so that
 * a test can act while a request is open. The last test checks ChangeJournal on its own:
 * per-watcher buffers, overflow and closing.
 */
#include "platform/filter/filter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <latch>
#include <random>

#include "ombrix-core/text/text.hpp"
#include "platform/automation/automation.hpp"
#include "testing/platform/fake_provider.hpp"
#include "testing/platform/files.hpp"
#include "testing/platform/machine.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::filter {
namespace {

using namespace std::chrono_literals;
using cf::CallbackType;
using cf::OperationType;

// The same seed always yields the same bytes, so a failing comparison can be reproduced; each char
// keeps the low 8 bits of one 32-bit generator output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Holds the first fetch: its callback hands its info to the test and returns only once released.
struct HeldFetch {
  // The shared future is taken once, here, so the callback can wait on `release` from any platform
  // thread. The callback captures `this`, so the HeldFetch must outlive every fetch it may
  // receive. Only one fetch may arrive, because a second set_value on `info` throws
  // std::future_error.
  explicit HeldFetch(FakeProvider& provider) {
    provider.on_fetch = [this, released = release.get_future().share()](const cf::CallbackInfo& callback,
                                                                         const cf::CallbackParameters&) {
      info.set_value(callback);
      released.wait();
    };
  }
  // Set by the callback with the held request's info, which the test needs to answer or cancel
  // that request later.
  std::promise<cf::CallbackInfo> info;
  // The test sets this once it is done with the held request; only then does the callback return
  // to the filter.
  std::promise<void> release;
};

// A sync root served in process (its folder is its own backing folder), with a fake provider not yet connected.
class FilterTest : public ::testing::Test {
 protected:
  // A 20 s callback time-out is long enough that only a test that shortens it on purpose sees
  // ETIMEDOUT.
  void SetUp() override { open_filter(20s); }

  // Can be called again from a test body to replace what SetUp built, as the time-out test does
  // with 300 ms. The old provider goes before the old filter, and a failed ASSERT returns early
  // with provider_ or filter_ left unset.
  void open_filter(std::chrono::milliseconds timeout) {
    provider_.reset();
    filter_.reset();
    provider_ = std::make_unique<FakeProvider>(dir_.path());
    ASSERT_EQ(provider_->registered(), win32::kOk);
    filter_ = provider_->filter();
    ASSERT_TRUE(filter_);
    filter_->set_callback_timeout(timeout);
  }

  // An empty `rel` names the root itself; `path / ""` would add a trailing separator instead.
  std::u16string platform(const std::string& rel) const {
    return win32::platform_path(rel.empty() ? dir_.path() : dir_.path() / rel);
  }

  // Creates the entries in folder `base`, relative to the root, without asking for a processed
  // count; any failing entry fails the test.
  void place(const std::string& base, std::vector<cf::PlaceholderCreateInfo> entries) {
    ASSERT_EQ(cf::create_placeholders(platform(base), entries, cf::create_flags::kNone, nullptr), win32::kOk);
  }
  // A dehydrated placeholder in sync whose data the provider serves.
  void place_file(const std::string& rel, const std::string& data) {
    // Splits `rel` into parent and name: for "d/a.txt" the placeholder "a.txt" goes into "d", for
    // "f" into the root. Its size is that of `data`, and the provider is told to serve `data`
    // under `rel`, so later fetches for that path can be answered.
    RelPath path(rel);
    place(path.parent_or_root().str(), {FakeProvider::entry(std::string(path.name()), std::ssize(data))});
    provider_->serve(rel, data);
  }

  // Reads sequentially into a 1 MiB buffer at offset out.size() until a read returns 0. The
  // descriptor is closed on that end read and on any error, and the errno is passed back. For a
  // file of 3 MiB + 123 bytes the final, empty read is at offset 3145851.
  Errno<std::string> read_all(const std::string& rel, const Interrupt* interrupt = nullptr) {
    auto fd = filter_->open_file(RelPath(rel), O_RDONLY, interrupt);
    if (!fd) return std::unexpected(fd.error());
    std::string out;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      auto n = filter_->read(RelPath(rel), *fd, out.size(), buffer, interrupt);
      if (!n || *n == 0) {
        filter_->close_file(*fd);
        if (!n) return std::unexpected(n.error());
        return out;
      }
      out.append(buffer.data(), *n);
    }
  }

  // A provider's fetch that transfers exactly the range asked, out of `data`.
  static FakeProvider::Handler serve_exactly(const std::string& data) {
    // The handler captures `data` by reference, so the caller's string must outlive every fetch
    // the handler serves. substr clamps a range that runs past the end to the bytes that exist.
    return [&data](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
      auto offset = p.fetch_data.required_file_offset, length = p.fetch_data.required_length;
      EXPECT_EQ(FakeProvider::transfer(info, offset, std::string_view(data).substr(offset, length)), win32::kOk);
    };
  }

  // Reads the attribute tag and converts it into placeholder-state bits. EXPECT keeps the test
  // going on failure, with a default tag.
  std::uint32_t placeholder_bits(const std::string& rel) {
    cf::AttributeTag tag;
    EXPECT_EQ(cf::attribute_tag_of(platform(rel), &tag), win32::kOk);
    return cf::placeholder_state_from_attribute_tag(tag.file_attributes, tag.reparse_tag);
  }

  // Members are destroyed in reverse order: the filter, then the provider, then the scratch
  // folder, and machine_ last.
  testing::TestMachine machine_;
  ombrix_testing::ScratchDir dir_{"ombrix-filter"};
  std::unique_ptr<FakeProvider> provider_;
  std::shared_ptr<Filter> filter_;
};

TEST_F(FilterTest, ReadOfDehydratedFileFetchesTheProvidersBytesOnce) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  // 3 MiB + 123 bytes is not a multiple of 4096 (remainder 123), so the last piece transferred is
  // a short tail ending at the end of the file.
  std::string data = random_bytes(3 * 1024 * 1024 + 123, 1);
  place_file("big.bin", data);
  auto backing = dir_.path() / "big.bin";
  struct ::stat before {};
  ASSERT_EQ(::stat(backing.c_str(), &before), 0);
  EXPECT_EQ(before.st_size, std::ssize(data));
  EXPECT_FALSE(testing::holds_data(backing)) << "a dehydrated file is all hole";
  namespace ps = cf::placeholder_state;
  // Before any read the placeholder is in sync and Partial; after hydration only Partial should
  // disappear.
  EXPECT_EQ(placeholder_bits("big.bin"), ps::kPlaceholder | ps::kInSync | ps::kPartial);

  auto read = read_all("big.bin");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read == data);
  // read_all issues several 1 MiB reads, yet only one fetch may be counted for the whole file.
  EXPECT_EQ(provider_->count(CallbackType::FetchData), 1u);
  EXPECT_EQ(placeholder_bits("big.bin"), ps::kPlaceholder | ps::kInSync);
  struct ::stat after {};
  ASSERT_EQ(::stat(backing.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "hydration keeps the last-write time";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Hydration is answered by transfers alone.
  for (const auto& a : filter_->answers()) {
    EXPECT_EQ(a.operation, OperationType::TransferData);
    EXPECT_EQ(a.result, win32::kOk);
  }
}

TEST_F(FilterTest, FetchAsksForTheAlignedRangeOfTheRead) {
  std::promise<cf::CallbackParameters::FetchData> asked;
  // Asked for one block, the provider sends two (4096..12287), which leaves data on disk but not
  // the whole file.
  provider_->on_fetch = [&](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    asked.set_value(p.fetch_data);
    EXPECT_EQ(info.file_size, 20000);
    EXPECT_EQ(FakeProvider::transfer(info, 4096, std::string(8192, 'x')), win32::kOk);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  // With 20000 bytes, the read below at 5000..7999 lies inside the single 4096-byte block
  // 4096..8191, so the expected asked range is offset 4096, length 4096.
  place_file("f", std::string(20000, 'x'));
  auto fd = filter_->open_file(RelPath("f"), O_RDONLY);
  ASSERT_TRUE(fd);
  std::vector<char> out(3000);
  auto n = filter_->read(RelPath("f"), *fd, 5000, out);
  filter_->close_file(*fd);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3000u);
  auto range = asked.get_future().get();
  EXPECT_EQ(range.required_file_offset, 4096);
  EXPECT_EQ(range.required_length, 4096);
  // Partial because bytes 0..4095 and 12288..19999 are still missing; PartiallyOnDisk because the
  // transferred 4096..12287 is kept.
  EXPECT_EQ(placeholder_bits("f"), cf::placeholder_state::kPlaceholder | cf::placeholder_state::kInSync |
                                       cf::placeholder_state::kPartial | cf::placeholder_state::kPartiallyOnDisk);
}

TEST_F(FilterTest, ScatteredReadsOfALargeFileAllSucceed) {
  // A provider that serves exactly the range asked: every read leaves one more piece on disk, more pieces
  // than the file's state can list.
  std::string data = random_bytes(300 * 8192, 7);
  // Each 100-byte read at block * 8192 + 17 lies inside one 4096-byte block, so each fetch leaves
  // a 4096-byte piece followed by a hole of the same size. Block 5, for example, reads
  // 40977..41076 out of 40960..45055.
  provider_->on_fetch = serve_exactly(data);
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("big", data);
  auto fd = filter_->open_file(RelPath("big"), O_RDONLY);
  ASSERT_TRUE(fd);
  std::vector<char> out(100);
  // The second round re-reads ranges already on disk, which must succeed whether or not they are
  // fetched again.
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t block = 0; block < 300; ++block) {
      auto n = filter_->read(RelPath("big"), *fd, block * 8192 + 17, out);
      ASSERT_TRUE(n) << "block " << block << ": " << std::strerror(n.error());
      ASSERT_EQ(std::string_view(out.data(), *n), std::string_view(data).substr(block * 8192 + 17, 100));
    }
  }
  filter_->close_file(*fd);
  // At least one fetch per block in the first round; the second round may add more.
  EXPECT_GE(provider_->count(CallbackType::FetchData), 300u);
}

TEST_F(FilterTest, ReadFailsWhenTheProviderFailsOrIsAway) {
  place_file("f", "hello");
  // The provider is registered but not connected, so the fetch reaches nobody.
  EXPECT_EQ(read_all("f").error(), EIO) << "no provider connected";

  provider_->on_fetch = [](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    EXPECT_EQ(FakeProvider::fail_fetch(info, p.fetch_data.required_file_offset, p.fetch_data.required_length),
              win32::kOk);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  EXPECT_EQ(read_all("f").error(), EIO);
  // Zero attributes and a zero reparse tag must yield no placeholder bits, which makes the nonzero
  // check below meaningful.
  EXPECT_TRUE(cf::placeholder_state_from_attribute_tag(0, 0) == 0);
  EXPECT_NE(placeholder_bits("f") & cf::placeholder_state::kPartial, 0u) << "nothing arrived";
}

TEST_F(FilterTest, TransferDataIsCheckedAsThePlatformDoes) {
  // The file is 10000 bytes: two whole blocks and a 1808-byte tail.
  HeldFetch held(*provider_);
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", std::string(10000, 'a'));
  auto reader = std::async(std::launch::async, [&] { return read_all("f"); });
  cf::CallbackInfo info = held.info.get_future().get();

  // 12288 bytes covers the longest length any case hands over.
  std::string block(12288, 'a');
  struct Case {
    const char* what;
    std::int64_t offset, length;
    bool null_buffer;
    win32::Hresult expected;
  } cases[] = {
      {"first block", 0, 4096, false, win32::kOk},
      {"unaligned offset", 100, 4096, false, win32::kInvalidArg},
      {"partial block inside the file", 4096, 100, false, win32::kInvalidArg},
      {"past the end", 8192, 4096, false, win32::kInvalidArg},
      {"negative offset", -4096, 4096, false, win32::kInvalidArg},
      {"empty", 0, 0, false, win32::kInvalidArg},
      {"no buffer", 0, 4096, true, win32::kInvalidArg},
      {"tail ending at the end of the file", 8192, 1808, false, win32::kOk},
      {"middle block", 4096, 4096, false, win32::kOk},
  };
  // The accepted cases transfer 0..4095, 8192..9999 and 4096..8191, which together cover the whole
  // 10000 bytes, so the read can finish once the callback returns.
  for (const auto& c : cases) {
    cf::OperationParameters p;
    p.transfer_data = {.buffer = c.null_buffer ? nullptr : block.data(), .offset = c.offset, .length = c.length};
    EXPECT_EQ(cf::execute(FakeProvider::info_of(info, OperationType::TransferData), p), c.expected) << c.what;
  }
  held.release.set_value();
  auto read = reader.get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::string(10000, 'a'));
  // Refused answers are recorded too: one record per case, nine in all.
  EXPECT_EQ(filter_->answers().size(), std::size(cases));
}

TEST_F(FilterTest, EachRequestTakesOneAnswerWithItsOwnKeysAndKind) {
  std::vector<win32::Hresult> results;
  std::promise<void> handler_done;
  provider_->on_delete = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    // `op` is the one valid answer to this delete; each variant below breaks a single field of it.
    auto op = FakeProvider::info_of(info, OperationType::AckDelete);
    cf::OperationParameters p;
    auto wrong_transfer = op;
    wrong_transfer.transfer_key += 1;
    auto wrong_connection = op;
    wrong_connection.connection_key += 1;
    auto wrong_size = op;
    // Any struct size other than the one info_of fills in is refused as a bad argument, not as a
    // bad request.
    wrong_size.struct_size = 40;
    results.push_back(cf::execute(wrong_transfer, p));
    results.push_back(cf::execute(wrong_connection, p));
    results.push_back(cf::execute(wrong_size, p));
    // The right keys with the wrong kind: an AckRename does not answer a delete request.
    results.push_back(cf::execute(FakeProvider::info_of(info, OperationType::AckRename), p));
    results.push_back(cf::execute(op, p));  // the one real answer
    results.push_back(cf::execute(op, p));  // once only
    handler_done.set_value();
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", "x");
  ASSERT_TRUE(filter_->remove(RelPath("f"), false));
  // `results` is written on the callback's thread; waiting on the future orders those writes
  // before the check below.
  handler_done.get_future().get();  // the deletion went ahead at the first valid answer
  EXPECT_EQ(results, (std::vector<win32::Hresult>{win32::kInvalidRequest, win32::kInvalidRequest, win32::kInvalidArg,
                                                  win32::kInvalidRequest, win32::kOk, win32::kInvalidRequest}));
  // A connection key that no root issued reaches no filter; every other answer is on the record.
  auto answers = filter_->answers();
  // Five records, because the wrong connection key is left out: wrong transfer key, wrong size,
  // wrong kind, the real answer, the repeat. The real answer is therefore index 3.
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[3].callback, CallbackType::NotifyDelete);
  EXPECT_EQ(answers[3].path, RelPath("f"));
  EXPECT_EQ(answers[3].result, win32::kOk);
}

TEST_F(FilterTest, UnansweredFetchTimesOutAndLaterAnswersAreRefused) {
  // Replaces SetUp's filter with one whose callbacks time out after 300 ms.
  open_filter(300ms);
  std::promise<cf::CallbackInfo> fetch_info;
  provider_->on_fetch = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    fetch_info.set_value(info);  // and never answer
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", "hello");
  EXPECT_EQ(read_all("f").error(), ETIMEDOUT);
  auto info = fetch_info.get_future().get();
  // The request ended at the time-out, so a late answer is refused as cancelled rather than
  // written.
  EXPECT_EQ(FakeProvider::transfer(info, 0, "hello"), win32::kRequestCanceled);
}

TEST_F(FilterTest, InterruptedReadCancelsItsRequest) {
  HeldFetch held(*provider_);
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", "hello");
  Interrupt interrupt{false};
  auto reader = std::async(std::launch::async, [&] { return read_all("f", &interrupt); });
  auto info = held.info.get_future().get();
  // Setting the flag alone is not enough: wake() makes the waiting reader check it.
  interrupt = true;
  filter_->wake();
  EXPECT_EQ(reader.get().error(), EINTR);
  EXPECT_EQ(FakeProvider::transfer(info, 0, "hello"), win32::kRequestCanceled) << "the reader gave up";
  // Lets the callback return before `held` leaves scope, since the callback waits on state `held`
  // owns.
  held.release.set_value();
}

TEST_F(FilterTest, AFileMovedOrDeletedWhileItsFetchRuns) {
  ombrix_testing::ScratchDir outside("ombrix-outside");
  struct Case {
    const char* what;
    std::function<Errno<void>(Filter&)> act;
    const char* after;  // where the file is then; null: gone from the root
  } cases[] = {
      {"renamed", [](Filter& f) { return f.rename(RelPath("f"), RelPath("g"), 0); }, "g"},
      {"moved to a folder", [](Filter& f) { return f.rename(RelPath("f"), RelPath("d/f"), 0); }, "d/f"},
      {"deleted", [](Filter& f) { return f.remove(RelPath("f"), false); }, nullptr},
      {"moved out", [&](Filter& f) { return f.move_out(RelPath("f"), outside.path() / "f"); }, nullptr},
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  // The folder "d" is placed once for all cases; each case's leftovers are removed at the start of
  // the next iteration.
  place("", {FakeProvider::entry("d", -1)});
  for (const auto& c : cases) {
    // std::filesystem::remove returns false for a missing path, so the first case and the delete
    // cases pass through.
    std::filesystem::remove(dir_ / "g");
    std::filesystem::remove(dir_ / "d" / "f");
    // Each case installs a fresh HeldFetch, replacing the previous case's on_fetch.
    HeldFetch held(*provider_);
    place_file("f", "hello");
    auto reader = std::async(std::launch::async, [&] { return read_all("f"); });
    auto info = held.info.get_future().get();
    // The rename, delete or move runs while the fetch for "f" is still held open.
    ASSERT_TRUE(c.act(*filter_)) << c.what;
    if (c.after) {
      // The request follows its file: the answers land at the new name and the reader gets them.
      EXPECT_EQ(FakeProvider::transfer(info, 0, "hello"), win32::kOk) << c.what;
      held.release.set_value();
      EXPECT_EQ(reader.get().value_or("(failed)"), "hello") << c.what;
      auto state = filter_->stored_state(RelPath(c.after));
      EXPECT_TRUE(state && state->full && state->in_sync) << c.what;
    } else {
      // The reader fails at once (not at the time-out), and the provider learns that the request is gone.
      EXPECT_EQ(reader.get().error(), EIO) << c.what;
      EXPECT_EQ(FakeProvider::transfer(info, 0, "hello"), win32::kRequestCanceled) << c.what;
      held.release.set_value();
    }
    // The held callback ends before the next case replaces it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (filter_->running_callbacks() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The wait above exists because `held` is destroyed at the end of this iteration while its
    // callback may still be unwinding.
    ASSERT_EQ(filter_->running_callbacks(), 0);
  }
}

TEST_F(FilterTest, ADescriptorFollowsItsFileThroughARenameItsProgramMissed) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  std::string data = random_bytes(3 * 4096 + 5, 3);
  place_file("f", data);
  // O_RDWR so the same descriptor can both read and write after the rename.
  auto fd = filter_->open_file(RelPath("f"), O_RDWR);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(filter_->rename(RelPath("f"), RelPath("g"), 0));
  provider_->serve("g", data);  // the provider follows the rename it approved
  // A program that still names the file by its old path (the kernel of a mount that did not see the rename).
  std::string out(data.size(), '\0');
  // `out` is sized to the whole file, 12293 bytes, so a single read must return all of it through
  // the descriptor opened before the rename.
  EXPECT_EQ(filter_->read(RelPath("f"), *fd, 0, out).value_or(0), data.size());
  EXPECT_TRUE(out == data) << "the provider's bytes, not the empty file's zeros";
  ASSERT_TRUE(filter_->write(RelPath("f"), *fd, 0, std::string_view("X")));
  // The write names the old path "f", but the state that changes is the one stored at "g".
  EXPECT_FALSE(filter_->stored_state(RelPath("g"))->in_sync) << "the change clears in-sync at the file's name";
  filter_->close_file(*fd);
}

TEST_F(FilterTest, ADeletedFileKeepsOnlyTheDataItHad) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", "hello");
  auto fd = filter_->open_file(RelPath("f"), O_RDONLY);
  ASSERT_TRUE(fd);
  // The descriptor stays open across the removal.
  ASSERT_TRUE(filter_->remove(RelPath("f"), false));
  place_file("f", "other");  // a new file under the old name
  std::string out(5, '\0');
  auto read = filter_->read(RelPath("f"), *fd, 0, out);
  // Maps success to 0, so the check fails both when the read succeeds and when it fails with
  // another errno.
  EXPECT_EQ(read ? 0 : read.error(), EIO) << "not the empty file's zeros";
  EXPECT_EQ(provider_->count(CallbackType::FetchData), 0u) << "nor a fetch for the file that has the name now";
  filter_->close_file(*fd);
}

TEST_F(FilterTest, ARenameAnsweredWhileTheRootDisconnectsGoesAhead) {
  std::promise<void> entered, release;
  // Starts at kFail, so a callback that never acked cannot pass as kOk.
  std::atomic<Hresult> acked{win32::kFail};
  provider_->on_rename = [&, released = release.get_future().share()](const cf::CallbackInfo& info,
                                                                      const cf::CallbackParameters&) {
    entered.set_value();
    released.wait();
    acked = FakeProvider::ack(info, OperationType::AckRename, 0);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", "x");
  auto renamer = std::async(std::launch::async, [&] { return filter_->rename(RelPath("f"), RelPath("g"), 0); });
  entered.get_future().get();
  // Disconnecting runs on its own thread because it waits for the held rename callback to end.
  auto disconnector = std::async(std::launch::async, [&] { provider_->disconnect(); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (filter_->accepting_callbacks() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(filter_->accepting_callbacks()) << "the disconnect has begun";
  release.set_value();
  disconnector.get();
  // The answer is given after the root stopped accepting callbacks and is still honoured, because
  // the callback was already running.
  EXPECT_EQ(acked.load(), win32::kOk) << "the callback still runs, so its answer counts";
  EXPECT_TRUE(renamer.get());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "g"));
  EXPECT_EQ(filter_->running_callbacks(), 0);
}

TEST_F(FilterTest, CallbacksRunOnPlatformThreadsSeveralAtOnce) {
  // If the filter ran fetch callbacks one at a time, the first fetch would wait here forever.
  std::latch both(2);
  // The default fetch handler is copied into `serve` before on_fetch is replaced, so each waiting
  // fetch is still answered afterwards.
  provider_->on_fetch = [&, serve = provider_->on_fetch](const cf::CallbackInfo& info,
                                                         const cf::CallbackParameters& p) {
    both.arrive_and_wait();  // only returns when two fetches run at the same time
    serve(info, p);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("a", "aaa");
  place_file("b", "bbb");
  std::thread::id reader_a, reader_b;
  auto a = std::async(std::launch::async, [&] { reader_a = std::this_thread::get_id(); return read_all("a"); });
  auto b = std::async(std::launch::async, [&] { reader_b = std::this_thread::get_id(); return read_all("b"); });
  EXPECT_EQ(a.get().value_or(""), "aaa");
  EXPECT_EQ(b.get().value_or(""), "bbb");
  // No callback may run on a reader's thread or on the test's own thread.
  for (const auto& call : provider_->calls()) {
    EXPECT_NE(call.thread, reader_a);
    EXPECT_NE(call.thread, reader_b);
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }
}

TEST_F(FilterTest, DisconnectRefusesNewCallbacksAndWaitsForRunningOnes) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> callback_done{false};
  provider_->on_delete = [&, released](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    entered.set_value();
    released.wait();
    callback_done = true;
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", "x");
  // "d" holds a placeholder already on disk, so listing it can succeed without asking the
  // provider.
  place("", {FakeProvider::entry("d", -1)});
  place("d", {FakeProvider::entry("on-disk.txt", 1)});
  auto deleter = std::async(std::launch::async, [&] { return filter_->remove(RelPath("f"), false); });
  entered.get_future().get();
  bool done_when_disconnected = false;
  auto disconnector = std::async(std::launch::async, [&] {
    provider_->disconnect();
    // Read once disconnect() returns, this shows whether disconnecting waited for the held
    // callback.
    done_when_disconnected = callback_done;
  });
  // Once the disconnect began, a folder that populates on demand lists what it holds and asks nobody.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (filter_->accepting_callbacks() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(filter_->accepting_callbacks());
  auto listed = filter_->list(RelPath("d"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(provider_->count(CallbackType::FetchPlaceholders), 0u);
  // The deletion's callback is still held, so one callback is running while new ones are refused.
  EXPECT_EQ(filter_->running_callbacks(), 1);  // the held deletion
  EXPECT_FALSE(callback_done);
  release.set_value();
  disconnector.get();
  EXPECT_TRUE(done_when_disconnected);
  // The callback returned without acking, so the deletion is not carried out and the file stays.
  EXPECT_EQ(deleter.get().error(), EIO) << "the unanswered deletion fails";
  EXPECT_TRUE(std::filesystem::exists(dir_ / "f"));
}

TEST_F(FilterTest, DeletionsAndRenamesOfPlaceholdersAskTheProviderFirst) {
  struct Case {
    const char* what;
    bool rename;
    win32::NtStatus answer;
    int expected_errno;  // 0: done
  } cases[] = {
      {"approved delete", false, 0, 0},
      {"vetoed delete", false, win32::kStatusAccessDenied, EACCES},
      {"approved rename", true, 0, 0},
      {"vetoed rename", true, win32::kStatusAccessDenied, EACCES},
  };
  // Each case sets this before acting; both handlers read it when they ack.
  win32::NtStatus answer = 0;
  cf::CallbackParameters::Rename asked;
  provider_->on_delete = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    FakeProvider::ack(info, OperationType::AckDelete, answer);
  };
  provider_->on_rename = [&](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    asked = p.rename;
    FakeProvider::ack(info, OperationType::AckRename, answer);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  int i = 0;
  for (const auto& c : cases) {
    // A distinct name per case (f0..f3) keeps one case's outcome from affecting the next.
    std::string name = "f" + std::to_string(i++), moved = name + ".moved";
    place_file(name, "x");
    answer = c.answer;
    auto result = c.rename ? filter_->rename(RelPath(name), RelPath(moved), 0) : filter_->remove(RelPath(name), false);
    EXPECT_EQ(result ? 0 : result.error(), c.expected_errno) << c.what;
    // The source survives exactly when the provider refused.
    EXPECT_EQ(std::filesystem::exists(dir_ / name), c.expected_errno != 0) << c.what;
    if (c.rename) {
      EXPECT_EQ(asked.target_path, platform(moved)) << c.what;
      EXPECT_EQ(asked.flags, cf::rename_flags::kSourceInScope | cf::rename_flags::kTargetInScope) << c.what;
    }
  }
  // Two of the four cases are deletes and two are renames, so each callback kind was asked twice.
  EXPECT_EQ(provider_->count(CallbackType::NotifyDelete), 2u);
  EXPECT_EQ(provider_->count(CallbackType::NotifyRename), 2u);

  // A plain file is nobody's business.
  ombrix_testing::write_file(dir_ / "plain", "p");
  // A file that was never a placeholder is removed without any NotifyDelete.
  EXPECT_TRUE(filter_->remove(RelPath("plain"), false));
  EXPECT_EQ(provider_->count(CallbackType::NotifyDelete), 2u);
}

TEST_F(FilterTest, AMoveOutOfTheRootAsksWithoutTargetInScope) {
  ombrix_testing::ScratchDir outside("ombrix-outside");
  win32::NtStatus answer = 0;
  std::vector<cf::CallbackParameters::Rename> asked;
  provider_->on_rename = [&](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    asked.push_back(p.rename);
    FakeProvider::ack(info, OperationType::AckRename, answer);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("kept", "k");
  place_file("moved", "m");
  ombrix_testing::write_file(dir_ / "plain", "p");
  struct Case {
    const char* name;
    win32::NtStatus answer;
    int expected_errno;
    bool asks;
  } cases[] = {{"kept", win32::kStatusAccessDenied, EACCES, true}, {"moved", 0, 0, true}, {"plain", 0, 0, false}};
  for (const auto& c : cases) {
    answer = c.answer;
    asked.clear();
    auto result = filter_->move_out(RelPath(c.name), outside / c.name);
    EXPECT_EQ(result ? 0 : result.error(), c.expected_errno) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir_ / c.name), c.expected_errno != 0) << c.name;
    EXPECT_EQ(std::filesystem::exists(outside / c.name), c.expected_errno == 0) << c.name;
    ASSERT_EQ(asked.size(), c.asks ? 1u : 0u) << c.name;
    if (c.asks) {
      // The target lies outside the root, so only the source is flagged in scope.
      EXPECT_EQ(asked[0].flags, cf::rename_flags::kSourceInScope) << c.name;
      EXPECT_EQ(asked[0].target_path, win32::platform_path(outside / c.name)) << c.name;
    }
  }
  // A destination inside the root is not a move out, so it fails with EXDEV without moving the
  // file.
  EXPECT_EQ(filter_->move_out(RelPath("kept"), dir_ / "elsewhere").error(), EXDEV) << "still inside the root";
}

TEST_F(FilterTest, RenamedDirectoryKeepsTheStateOfEverythingBelow) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("d", -1)});
  place("d", {FakeProvider::entry("a.txt", 3)});
  ASSERT_TRUE(filter_->rename(RelPath("d"), RelPath("e"), 0));
  // State stored under "d/a.txt" must now be found under "e/a.txt".
  auto moved = filter_->stored_state(RelPath("e/a.txt"));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->placeholder && moved->in_sync && !moved->full);
  // The provider was asked about the folder only, by its old path in UTF-8.
  EXPECT_EQ(provider_->calls().back().type, CallbackType::NotifyRename);
  EXPECT_EQ(provider_->calls().back().path, ombrix_core::text::utf8_from_utf16(platform("d")));
}

TEST_F(FilterTest, InSyncIsClearedByChangesOfDataOrLastWriteTimeOnly) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  struct Case {
    const char* what;
    std::function<void(Filter&, const std::string&)> act;
    const char* path_after;  // "" for the same path
    bool in_sync;
  } cases[] = {
      {"write",
       [](Filter& f, const std::string& p) {
         auto fd = f.open_file(RelPath(p), O_WRONLY);
         ASSERT_TRUE(fd);
         EXPECT_TRUE(f.write(RelPath(p), *fd, 0, std::string_view("X")));
         f.close_file(*fd);
       },
       "", false},
      {"truncate", [](Filter& f, const std::string& p) { EXPECT_TRUE(f.truncate(RelPath(p), 1)); }, "", false},
      {"last-write time",
       [](Filter& f, const std::string& p) {
         // Index 0 is the access time and index 1 the last-write time, as for utimensat;
         // UTIME_OMIT leaves that one unchanged.
         struct ::timespec t[2] = {{0, UTIME_OMIT}, {1000, 0}};
         EXPECT_TRUE(f.set_times(RelPath(p), t));
       },
       "", false},
      {"access time only",
       [](Filter& f, const std::string& p) {
         struct ::timespec t[2] = {{1000, 0}, {0, UTIME_OMIT}};
         EXPECT_TRUE(f.set_times(RelPath(p), t));
       },
       "", true},
      {"rename", [](Filter& f, const std::string& p) { EXPECT_TRUE(f.rename(RelPath(p), RelPath("renamed"), 0)); },
       "renamed", true},
      {"pin", [](Filter& f, const std::string& p) { EXPECT_TRUE(f.set_pin_state(RelPath(p), cf::PinState::Pinned)); },
       "", true},
      {"hydration",
       [](Filter& f, const std::string& p) {
         cf::ProtectedHandle h;
         ASSERT_EQ(cf::open_file_with_oplock(f.platform_path_of(RelPath(p)), cf::open_flags::kWriteAccess, &h),
                   win32::kOk);
         // Offset 0 with length -1 hydrates the whole file; filling in data the placeholder
         // already stood for keeps it in sync.
         EXPECT_EQ(cf::hydrate_placeholder(h, 0, -1, 0), win32::kOk);
         cf::close_handle(h);
       },
       "", true},
      // The root's in-sync policy names a file's last-write time only: `touch`, `tar x` and `cp -a` set a
      // folder's all the time.
      {"a folder's last-write time",
       [](Filter& f, const std::string& p) {
         struct ::timespec t[2] = {{0, UTIME_OMIT}, {1000, 0}};
         EXPECT_TRUE(f.set_times(RelPath(p + "-dir"), t));
       },
       "-dir", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "c" + std::to_string(i++);
    place_file(name, "hello");
    place("", {FakeProvider::entry(name + "-dir", -1)});
    auto before = filter_->usn(RelPath(name)).value();
    c.act(*filter_, name);
    // "-dir" selects the case's own folder, any other non-empty value is a literal path, and ""
    // keeps the file's name. For case 7 this gives "c7-dir".
    std::string after = std::string(c.path_after) == "-dir" ? name + "-dir" : *c.path_after ? c.path_after : name;
    auto state = filter_->stored_state(RelPath(after));
    ASSERT_TRUE(state) << c.what;
    EXPECT_EQ(state->in_sync, c.in_sync) << c.what;
    // The change number moves with exactly the changes that clear in-sync.
    if (after == name || after == "renamed") {
      EXPECT_EQ(filter_->usn(RelPath(after)).value() == before, c.in_sync) << c.what;
    }
  }
}

TEST_F(FilterTest, InSyncByChangeNumberRefusesAFileChangedSinceItWasRead) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", "hello");
  ASSERT_TRUE(read_all("f"));
  auto write = [&](std::string_view data) {
    auto fd = filter_->open_file(RelPath("f"), O_WRONLY);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(filter_->write(RelPath("f"), *fd, 0, data));
    filter_->close_file(*fd);
  };
  // The write clears in-sync, so the marking below has something to restore.
  write("HELLO");
  // The uploader reads the file's number through its protected handle, then marks it in sync by it.
  auto mark = [&](cf::Usn* usn) {
    cf::ProtectedHandle h;
    EXPECT_EQ(cf::open_file_with_oplock(platform("f"), cf::open_flags::kWriteAccess, &h), win32::kOk);
    auto hr = cf::set_in_sync_state(h, cf::InSyncState::InSync, cf::in_sync_flags::kNone, usn);
    cf::close_handle(h);
    return hr;
  };
  // The uploader's view of the file: the number taken when it read the contents.
  cf::Usn read_at = filter_->usn(RelPath("f")).value();
  write("Hello");  // an edit lands between the read and the mark
  cf::Usn stale = read_at;
  // The edit moved the number past `stale`, so marking by it is refused and the file stays not in
  // sync.
  EXPECT_EQ(mark(&stale), win32::kNotInSync);
  EXPECT_FALSE(filter_->stored_state(RelPath("f"))->in_sync);
  cf::Usn current = filter_->usn(RelPath("f")).value();
  cf::Usn given = current;
  EXPECT_EQ(mark(&given), win32::kOk);
  // The number passed in is written back; with no change in between it equals `current`.
  EXPECT_EQ(given, current) << "the number it has after the marking";
  EXPECT_TRUE(filter_->stored_state(RelPath("f"))->in_sync);
  cf::Usn none = 0;
  EXPECT_EQ(mark(&none), win32::kOk) << "0 asks for no check";
}

// An asynchronous provider answers from a thread of its own after its callback returned. Once the reader has
// its range and went on (here the user edits the file), the request is over: a late piece is refused and the
// edit stays.
TEST_F(FilterTest, ATransferAfterTheReaderWasServedIsRefused) {
  std::string data(3 * 4096, 'o');
  std::promise<cf::CallbackInfo> first;
  std::atomic<int> fetches{0};
  provider_->on_fetch = [&, serve = serve_exactly(data)](const cf::CallbackInfo& info,
                                                           const cf::CallbackParameters& p) {
    // The first fetch is only recorded; the test answers it later from its own thread, while later
    // fetches are served at once.
    if (fetches++ == 0) return first.set_value(info);  // answered later, from the test's thread
    serve(info, p);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", data);
  auto fd = filter_->open_file(RelPath("f"), O_RDWR);
  ASSERT_TRUE(fd);
  std::vector<char> out(100);
  auto reader = std::async(std::launch::async, [&] { return filter_->read(RelPath("f"), *fd, 0, out); });
  auto info = first.get_future().get();
  // Transfers just the first block, which covers the 100 bytes asked at offset 0.
  EXPECT_EQ(FakeProvider::transfer(info, 0, std::string_view(data).substr(0, 4096)), win32::kOk);
  ASSERT_EQ(reader.get().value_or(0), 100u);
  // The user's edit needs the whole file: the rest comes through a request of its own.
  ASSERT_TRUE(filter_->write(RelPath("f"), *fd, 5000, std::string_view("EDIT")));
  // The reader has been served and the write fetched 4096.. through fresh requests, so this late
  // piece on the first request is refused.
  EXPECT_EQ(FakeProvider::transfer(info, 4096, std::string_view(data).substr(4096, 4096)), win32::kInvalidRequest);
  std::string now(data.size(), '\0');
  // Reads straight from the descriptor, bypassing the filter, so the check sees what is on disk.
  ASSERT_EQ(::pread(*fd, now.data(), now.size(), 0), std::ssize(now));
  EXPECT_EQ(now.substr(5000, 4), "EDIT");
  filter_->close_file(*fd);
}

TEST_F(FilterTest, DirectoryPopulatesOnDemandUntilTheProviderSaysOtherwise) {
  // The first populate answer turns on-demand population off for its folder.
  std::uint32_t flags = cf::transfer_placeholders_flags::kDisableOnDemandPopulation;
  win32::NtStatus status = 0;
  provider_->on_populate = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    std::vector<cf::PlaceholderCreateInfo> entries{FakeProvider::entry("x", 1)};
    auto dir = win32::local_path(info.normalized_path);
    // create_placeholders refuses a name that already exists; "once" was placed with "x"
    // beforehand, so creating it again is skipped.
    if (status == 0 && !std::filesystem::exists(dir / "x")) {
      EXPECT_EQ(cf::create_placeholders(info.normalized_path, entries, 0, nullptr), win32::kOk);
    }
    FakeProvider::transfer_placeholders(info, flags, status);
  };
  place("", {FakeProvider::entry("once", -1), FakeProvider::entry("always", -1), FakeProvider::entry("broken", -1)});
  place("once", {FakeProvider::entry("x", 1)});
  // Nobody to ask: the folder lists what it holds, and stays on demand.
  auto offline = filter_->list(RelPath("once"));
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->size(), 1u);
  EXPECT_TRUE(filter_->stored_state(RelPath("once"))->on_demand_population);
  ASSERT_EQ(provider_->connect(), win32::kOk);

  for (int i = 0; i < 2; ++i) {
    auto listed = filter_->list(RelPath("once"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "x");
  }
  // Only the first listing asked; its answer disabled population, so the second listing asked
  // nobody.
  EXPECT_EQ(provider_->count(CallbackType::FetchPlaceholders), 1u);

  // With no disable flag, every listing of "always" asks again: two more fetches, three in all.
  flags = 0;
  ASSERT_TRUE(filter_->list(RelPath("always")));
  ASSERT_TRUE(filter_->list(RelPath("always")));
  EXPECT_EQ(provider_->count(CallbackType::FetchPlaceholders), 3u);

  status = win32::kStatusUnsuccessful;
  // A failing status in the provider's answer fails the listing.
  EXPECT_EQ(filter_->list(RelPath("broken")).error(), EIO);
}

TEST_F(FilterTest, CreatePlaceholdersRefusesExistingNamesAndKeepsTimes) {
  ombrix_testing::write_file(dir_ / "taken", "mine");
  ombrix_testing::write_file(dir_ / "\xC3\xA4rger", "mine");  // ärger
  // 1970-01-01 plus 1.5 s and 300 ns.
  constexpr cf::FileTime kTime = 116444736000000000 + 15'000'000 + 3;
  struct Case {
    const char* name;
    win32::Hresult result;
  } cases[] = {
      {"taken", win32::kAlreadyExists},
      {"TAKEN", win32::kAlreadyExists},       // names differ only in case: one name, as on Windows
      {"\xC3\x84rger", win32::kAlreadyExists},  // Ärger
      {"new", win32::kOk},
      {"NEW", win32::kAlreadyExists},         // the one just made in the same call
      {"a\\b", win32::kInvalidArg},
      {"..", win32::kInvalidArg},
      {"a:b", win32::kInvalidName},
      {"what?", win32::kInvalidName},
      {"\"quoted\"", win32::kInvalidName},
      {"a<b>c|d*e", win32::kInvalidName},
      {"tab\there", win32::kInvalidName},
  };
  std::vector<cf::PlaceholderCreateInfo> entries;
  for (const auto& c : cases)
    entries.push_back(std::string_view(c.name) == "new" ? FakeProvider::entry("new", 10, true, kTime)
                                                         : FakeProvider::entry(c.name, 10));
  std::uint32_t processed = 0;
  // Without a stop flag every entry is processed and gets its own result, while the call as a
  // whole returns kAlreadyExists.
  EXPECT_EQ(cf::create_placeholders(platform(""), entries, 0, &processed), win32::kAlreadyExists);
  // Twelve entries processed, one per case.
  EXPECT_EQ(processed, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(entries[i].result, cases[i].result) << cases[i].name;
  // The refused "taken" keeps its own contents.
  EXPECT_EQ(ombrix_testing::read_file(dir_ / "taken"), "mine");
  struct ::stat sb {};
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtim.tv_sec, 1);
  EXPECT_EQ(sb.st_mtim.tv_nsec, 500'000'300);
  // The same entries under a folder that does not exist, and then under a path outside any sync
  // root.
  EXPECT_EQ(cf::create_placeholders(platform("missing"), entries, 0, nullptr), win32::kPathNotFound);
  EXPECT_EQ(cf::create_placeholders(u"\\nowhere\\at\\all", entries, 0, nullptr), win32::kNotUnderSyncRoot);
}

// A large batch is placed in pieces: every entry before a failure is a whole placeholder (state, size, identity)
// under its name, a name taken meanwhile is refused, and with kStopOnError nothing after the failure is placed.
TEST_F(FilterTest, ALargeBatchPlacesWholePlaceholdersUpToAStopOnError) {
  ombrix_testing::write_file(dir_ / "file-150", "mine");
  std::vector<cf::PlaceholderCreateInfo> entries;
  for (int i = 0; i < 200; ++i) entries.push_back(FakeProvider::entry(fmt::format("file-{:03}", i), i));
  // Case-insensitive names make "FILE-003" collide with the earlier "file-003", so index 70 fails.
  entries[70] = FakeProvider::entry("FILE-003", 1);  // another spelling of one placed in the piece before
  std::uint32_t processed = 0;
  EXPECT_EQ(cf::create_placeholders(platform(""), entries, cf::create_flags::kStopOnError, &processed),
            win32::kAlreadyExists);
  // With kStopOnError the count runs through the failing entry: indices 0..70, 71 entries.
  EXPECT_EQ(processed, 71u);
  for (int i = 0; i < 70; ++i) {
    auto name = fmt::format("file-{:03}", i);
    auto state = filter_->stored_state(RelPath(name));
    ASSERT_TRUE(state && state->placeholder && state->in_sync) << name;
    // Only file-000 has size 0, so it alone is complete without any data.
    EXPECT_EQ(state->full, i == 0) << name;
    EXPECT_EQ(std::string(state->identity.begin(), state->identity.end()), name);
    EXPECT_EQ(std::filesystem::file_size(dir_ / name), static_cast<std::uintmax_t>(i));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "file-071"));

  // Retries the 129 entries after the failure, this time without the stop flag.
  entries.erase(entries.begin(), entries.begin() + 71);
  processed = 0;
  EXPECT_EQ(cf::create_placeholders(platform(""), entries, 0, &processed), win32::kAlreadyExists);
  EXPECT_EQ(processed, entries.size());
  for (const auto& e : entries) {
    auto name = ombrix_core::text::utf8_from_utf16(e.relative_file_name);
    EXPECT_EQ(e.result, name == "file-150" ? win32::kAlreadyExists : win32::kOk) << name;
  }
  EXPECT_EQ(ombrix_testing::read_file(dir_ / "file-150"), "mine");
  EXPECT_TRUE(filter_->stored_state(RelPath("file-199"))->placeholder);
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++names;
  // 70 placeholders (0..69), 128 from the retry, and the user's own file-150 make 199; file-070 is
  // never placed, since its entry was replaced.
  EXPECT_EQ(names, 199u) << "every entry but the refused ones under its name, once";
}

// Whether the file system under `dir` keeps a small extended attribute inside the inode (ext4 with inodes of
// 256 bytes or more does; others take a block for any).
bool keeps_small_attributes_in_the_inode(const std::filesystem::path& dir) {
  // The probe is removed whatever the outcome; if setxattr fails the check short-circuits to
  // false.
  auto probe = dir / ".probe";
  ombrix_testing::write_file(probe, "");
  struct ::stat sb {};
  bool inside = ::setxattr(probe.c_str(), kStateAttribute, "0123456789ab", 12, 0) == 0 &&
                ::stat(probe.c_str(), &sb) == 0 && sb.st_blocks == 0;
  std::filesystem::remove(probe);
  return inside;
}

TEST_F(FilterTest, APlaceholdersStateTakesNoBlockAndItsIdentityFollowsTheFile) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  std::vector<cf::PlaceholderCreateInfo> entries = {FakeProvider::entry("deep", -1), FakeProvider::entry("f.bin", 9000),
                                                    FakeProvider::entry("hidden", 9000, false)};
  std::string long_identity = "a path/" + std::string(300, 'p') + "/as long as the provider likes";
  entries[1].file_identity.assign(long_identity.begin(), long_identity.end());
  entries[2].fs_metadata.basic_info.file_attributes |= cf::attribute::kHidden;
  place("", entries);
  // Counting blocks only means something where the file system keeps the state in the inode;
  // elsewhere the check is skipped.
  if (keeps_small_attributes_in_the_inode(dir_.path())) {
    for (const char* rel : {"f.bin", "hidden"}) {
      struct ::stat sb {};
      ASSERT_EQ(::lstat((dir_ / rel).c_str(), &sb), 0);
      EXPECT_EQ(sb.st_blocks, 0) << rel << ": a dehydrated placeholder holds no block, not even for its state";
    }
  }
  std::vector<std::string> fetched_identities;
  provider_->on_fetch = [&](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    fetched_identities.emplace_back(info.file_identity.begin(), info.file_identity.end());
    FakeProvider::transfer(info, p.fetch_data.required_file_offset, std::string(9000, 'd'));
  };
  ASSERT_TRUE(filter_->rename(RelPath("f.bin"), RelPath("deep/moved.bin"), 0));
  ASSERT_TRUE(read_all("deep/moved.bin"));
  // The identity placed with f.bin is delivered to the fetch after the file was renamed into
  // "deep".
  EXPECT_EQ(fetched_identities, std::vector<std::string>{long_identity});
  auto state = filter_->stored_state(RelPath("deep/moved.bin"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->in_sync && state->full);
  EXPECT_EQ(std::string(state->identity.begin(), state->identity.end()), long_identity);
  // Only the hidden attribute is stored, nothing beyond it.
  EXPECT_EQ(filter_->stored_state(RelPath("hidden"))->attributes, cf::attribute::kHidden);
  EXPECT_EQ(filter_->stored_state(RelPath("deep"))->identity, std::vector<std::uint8_t>({'d', 'e', 'e', 'p'}));

  // The next placeholder of the name is a file of its own, whatever inode number it gets.
  ASSERT_TRUE(filter_->remove(RelPath("deep/moved.bin"), false));
  std::vector<cf::PlaceholderCreateInfo> again = {FakeProvider::entry("moved.bin", 10)};
  // The new placeholder gets an empty identity, so any identity found could only come from the
  // removed file.
  again[0].file_identity.clear();
  place("deep", again);
  EXPECT_TRUE(filter_->stored_state(RelPath("deep/moved.bin"))->identity.empty());
}

TEST_F(FilterTest, DehydrationNeedsAnUnpinnedFileInSync) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place_file("f", std::string(9000, 'f'));
  ASSERT_TRUE(read_all("f"));
  // Each operation runs on its own protected handle, closed right afterwards, so no handle stays
  // open between steps.
  auto with_handle = [&](auto op) {
    cf::ProtectedHandle h;
    EXPECT_EQ(cf::open_file_with_oplock(platform("f"), cf::open_flags::kWriteAccess, &h), win32::kOk);
    auto hr = op(h);
    cf::close_handle(h);
    return hr;
  };
  auto dehydrate = [](cf::ProtectedHandle h) { return cf::dehydrate_placeholder(h, 0, -1, 0); };
  EXPECT_EQ(with_handle([](auto h) { return cf::set_pin_state(h, cf::PinState::Pinned, 0); }), win32::kOk);
  // A pinned file must keep its data.
  EXPECT_EQ(with_handle(dehydrate), win32::kPinned);
  EXPECT_EQ(with_handle([](auto h) { return cf::set_pin_state(h, cf::PinState::Unspecified, 0); }), win32::kOk);
  EXPECT_EQ(with_handle([](auto h) { return cf::set_in_sync_state(h, cf::InSyncState::NotInSync, 0, nullptr); }),
            win32::kOk);
  // A file not in sync holds changes the provider does not have, so it may not be dehydrated.
  EXPECT_EQ(with_handle(dehydrate), win32::kNotInSync);
  EXPECT_EQ(with_handle([](auto h) { return cf::set_in_sync_state(h, cf::InSyncState::InSync, 0, nullptr); }),
            win32::kOk);
  auto reader = filter_->open_file(RelPath("f"), O_RDONLY);
  ASSERT_TRUE(reader);
  // An open descriptor from the filter blocks dehydration until it is closed.
  EXPECT_EQ(with_handle(dehydrate), win32::kInUse) << "a program holds it open";
  filter_->close_file(*reader);
  EXPECT_EQ(with_handle(dehydrate), win32::kOk);
  struct ::stat sb {};
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 9000);
  EXPECT_FALSE(testing::holds_data(dir_ / "f"));
  EXPECT_NE(placeholder_bits("f") & cf::placeholder_state::kPartial, 0u);
  // Dehydration kept the size and dropped the data, so reading fetches it again.
  EXPECT_EQ(read_all("f").value_or(""), std::string(9000, 'f'));

  // Explorer's "free up space" does the same.
  ASSERT_TRUE(filter_->set_pin_state(RelPath("f"), cf::PinState::Unpinned));
  // read_all just rehydrated the file, so Partial here means that setting Unpinned dehydrated it
  // again.
  EXPECT_NE(placeholder_bits("f") & cf::placeholder_state::kPartial, 0u);
}

TEST_F(FilterTest, ARecursivePinPassesLinksOver) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("d", -1)});
  place("d", {FakeProvider::entry("sub", -1)});
  place_file("d/a.txt", "aaa");
  place_file("d/sub/b.txt", "bbb");
  ASSERT_EQ(::symlink("a.txt", (dir_ / "d" / "0-link").c_str()), 0);
  // One link points inside "d" and one points nowhere; a recursive pin has to pass over both.
  ASSERT_EQ(::symlink("/nowhere", (dir_ / "d" / "sub" / "dangling").c_str()), 0);
  const char* entries[] = {"d/sub", "d/a.txt", "d/sub/b.txt"};
  auto pin_with = [&](cf::PinState pin, std::uint32_t flags) {
    cf::ProtectedHandle h;
    // Flags 0: the folder is opened without write access just to pin it.
    EXPECT_EQ(cf::open_file_with_oplock(platform("d"), 0, &h), win32::kOk);
    auto hr = cf::set_pin_state(h, pin, flags);
    cf::close_handle(h);
    return hr;
  };

  EXPECT_EQ(pin_with(cf::PinState::Pinned, cf::pin_flags::kRecurseOnlyChildren), win32::kOk);
  // kRecurseOnlyChildren pins everything below "d" but leaves "d" itself unpinned.
  EXPECT_NE(filter_->pin_state(RelPath("d")).value(), cf::PinState::Pinned);
  for (const char* rel : entries) EXPECT_EQ(filter_->pin_state(RelPath(rel)).value(), cf::PinState::Pinned) << rel;
  // kRecurse includes the folder itself.
  EXPECT_EQ(pin_with(cf::PinState::Unpinned, cf::pin_flags::kRecurse), win32::kOk);
  EXPECT_EQ(filter_->pin_state(RelPath("d")).value(), cf::PinState::Unpinned);
  for (const char* rel : entries) EXPECT_EQ(filter_->pin_state(RelPath(rel)).value(), cf::PinState::Unpinned) << rel;
  // The recursion stored no state for either link.
  for (const char* link : {"d/0-link", "d/sub/dangling"}) EXPECT_FALSE(filter_->stored_state(RelPath(link))) << link;
  // Named itself, a link takes no pin.
  EXPECT_EQ(filter_->set_pin_state(RelPath("d/0-link"), cf::PinState::Pinned).error(), EPERM);
}

TEST_F(FilterTest, ChangeRecordsShowProgramsChangesButNotBookkeeping) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  // Records are kept per watcher from the moment it opens, so everything below is captured.
  auto watcher = filter_->changes().watch();  // the watcher starts here
  auto now = [] { return std::chrono::steady_clock::now(); };

  place_file("f", "hello");
  ASSERT_TRUE(read_all("f"));  // hydration
  cf::ProtectedHandle h;
  ASSERT_EQ(cf::open_file_with_oplock(platform("f"), cf::open_flags::kWriteAccess, &h), win32::kOk);
  // Clearing and then restoring in-sync through the handle is bookkeeping and must leave no
  // record.
  EXPECT_EQ(cf::set_in_sync_state(h, cf::InSyncState::NotInSync, 0, nullptr), win32::kOk);
  EXPECT_EQ(cf::set_in_sync_state(h, cf::InSyncState::InSync, 0, nullptr), win32::kOk);
  cf::close_handle(h);
  auto fd = filter_->open_file(RelPath("f"), O_WRONLY);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(filter_->write(RelPath("f"), *fd, 0, std::string_view("J")));
  ASSERT_TRUE(filter_->write(RelPath("f"), *fd, 1, std::string_view("E")));  // coalesced with the first
  filter_->close_file(*fd);
  // Pinning is bookkeeping as well; only the writes and the rename show up.
  ASSERT_TRUE(filter_->set_pin_state(RelPath("f"), cf::PinState::Pinned));
  ASSERT_TRUE(filter_->rename(RelPath("f"), RelPath("g"), 0));

  // Up to 65536 bytes, waiting at most 5 s for records to arrive.
  auto batch = watcher->read(65536, now() + 5s);
  EXPECT_FALSE(batch.overflow);
  // The provider's own placement is not among them: the provider knows what it placed.
  EXPECT_EQ(batch.changes, (std::vector<Change>{{ChangeAction::Modified, RelPath("f")},
                                                {ChangeAction::RenamedOldName, RelPath("f")},
                                                {ChangeAction::RenamedNewName, RelPath("g")}}));
}

TEST(ChangeJournal, EachWatcherHasItsOwnBufferFromItsOpeningOn) {
  ChangeJournal journal;
  auto now = std::chrono::steady_clock::now();
  // Recorded before any watcher exists, so no watcher ever sees it.
  journal.record(ChangeAction::Added, RelPath("before-any-watcher"));
  auto first = journal.watch();
  // "abcd" takes 12 + 8 bytes: three records fit in 64 bytes, a fourth does not.
  for (const char* name : {"abcd", "bcde", "cdef"}) journal.record(ChangeAction::Added, RelPath(name));
  // A deadline of `now` has already passed, so the read returns at once with whatever is buffered.
  auto fits = first->read(64, now);
  EXPECT_FALSE(fits.overflow);
  EXPECT_EQ(fits.changes.size(), 3u) << "nothing from before the watcher";
  auto second = journal.watch();
  journal.record(ChangeAction::Removed, RelPath("x"));
  const std::vector<Change> x{{ChangeAction::Removed, RelPath("x")}};
  // The first watcher's buffer was emptied by its last read, so it now holds only x.
  EXPECT_EQ(first->read(64, now).changes, x);
  EXPECT_EQ(second->read(64, now).changes, x) << "each watcher gets its own copy; one's read takes nothing from the other";
  // Four records of 20 bytes each make 80, more than the 64-byte buffer holds.
  for (const char* name : {"abcd", "bcde", "cdef", "defg"}) journal.record(ChangeAction::Added, RelPath(name));
  // The overflowed buffer is reported as lost with no records, not as the three that would have
  // fit.
  auto lost = first->read(64, now);
  EXPECT_TRUE(lost.overflow);
  EXPECT_TRUE(lost.changes.empty());
  journal.record(ChangeAction::Removed, RelPath("y"));
  // After the overflow has been reported, the watcher collects new records again.
  EXPECT_EQ(first->read(64, now).changes, (std::vector<Change>{{ChangeAction::Removed, RelPath("y")}}));

  // Closing a watcher ends a read blocked on it; the other watcher goes on.
  auto blocked = std::async(std::launch::async, [&] { return first->read(64, std::chrono::steady_clock::now() + 60s); });
  first->close();
  EXPECT_TRUE(blocked.get().closed);
  // The second watcher had read x, then received the same 80-byte burst, so it overflowed too.
  EXPECT_TRUE(second->read(64, now).overflow) << "the burst did not fit its buffer either";
  journal.record(ChangeAction::Removed, RelPath("z"));
  EXPECT_EQ(second->read(64, now).changes, (std::vector<Change>{{ChangeAction::Removed, RelPath("z")}}));
  journal.close();
  // Closing the journal ends the watcher's read at once, whatever its deadline.
  EXPECT_TRUE(second->read(64, now + 60s).closed) << "the root went away";
}

}  // namespace
}  // namespace ombrix_platform::filter
