#include "ombrix-core/file_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ombrix-core/runtime/runtime.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/eventually.hpp"

namespace ombrix_core {
namespace {

using runtime::Task;

struct Read {
  std::vector<std::size_t> chunks;
  std::string content;
  std::optional<IoError> error;
  int waits = 0;  // items, the end included, that were not ready when asked for
};

Task<IoResult<Read>> read_all(std::filesystem::path p) {
  auto opened = co_await file_stream(std::move(p));
  if (!opened) co_return std::unexpected(opened.error());
  Read r;
  while (true) {
    if (!opened->ready()) ++r.waits;
    auto item = co_await opened->next();
    if (!item) break;
    if (!*item) {
      r.error = item->error();
      continue;
    }
    r.chunks.push_back((*item)->size());
    r.content.append((*item)->begin(), (*item)->end());
  }
  co_return r;
}

TEST(FileStream, YieldsChunksOfAtMost4096Bytes) {
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {{0, {}}, {1, {1}}, {4096, {4096}}, {10000, {4096, 4096, 1808}}};
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7);
    auto p = dir / ("f" + std::to_string(c.size));
    ombrix_testing::write_file(p, content);
    auto r = block_on(rt, read_all(p));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->chunks, c.chunks) << c.size;
    EXPECT_EQ(r->content, content);
    EXPECT_FALSE(r->error.has_value());
    // Just written, so in the page cache: every chunk and the end are ready without a wait.
    EXPECT_EQ(r->waits, 0) << c.size;
  }
}

TEST(FileStream, OpenErrorsComeBeforeAnyStream) {
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  auto missing = block_on(rt, read_all(dir / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(FileStream, AReadErrorIsOneItemAndEndsTheStream) {
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  // A directory opens read-only but every read fails with EISDIR.
  auto r = block_on(rt, read_all(dir.path()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->chunks.empty());
  ASSERT_TRUE(r->error.has_value());
  EXPECT_NE(r->error->os_code, 0);
}

TEST(FileStream, AFileRemovedWhileStreamedStillReadsWhatWasOpened) {
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  auto p = dir / "vanishing";
  ombrix_testing::write_file(p, std::string(9000, 'x'));
  auto r = block_on(rt, [](std::filesystem::path p) -> Task<IoResult<std::size_t>> {
    auto s = co_await file_stream(p);
    if (!s) co_return std::unexpected(s.error());
    std::filesystem::remove(p);
    std::size_t total = 0;
    while (auto item = co_await s->next()) {
      if (!*item) co_return std::unexpected(item->error());
      total += (*item)->size();
    }
    co_return total;
  }(p));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 9000u);
}

// The descriptors of this process that refer to `p`.
std::set<int> fds_on(const std::filesystem::path& p) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == p) out.insert(std::stoi(entry.path().filename()));
  }
  return out;
}

// The system call a thread of this process sits in, as /proc/self/task/<task>/syscall reports it: its number
// and first argument; none while the thread runs, or once it has ended.
std::optional<std::pair<long, long long>> syscall_of(const std::string& task) {
  std::ifstream in("/proc/self/task/" + task + "/syscall");
  long nr = -1;
  std::string first;
  if (!(in >> nr >> first)) return std::nullopt;
  return std::pair(nr, std::stoll(first, nullptr, 16));
}

// The task id of a thread other than the calling one that sits in the system call `number` (with the first
// argument `arg0` unless that is negative); none when there is no such thread. The calling thread is left out:
// it reads its own syscall file through a descriptor of its own, and would seem to read that number.
std::optional<std::string> thread_in_syscall(long number, long long arg0 = -1) {
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string id = task.path().filename().string();
    if (id == self) continue;
    auto call = syscall_of(id);
    if (call && call->first == number && (arg0 < 0 || call->second == arg0)) return id;
  }
  return std::nullopt;
}

// True once the thread `task` waits (in futex, as an idle pool thread does) or has ended: the job it ran is over.
bool idle_or_gone(const std::string& task) {
  if (!std::filesystem::exists("/proc/self/task/" + task)) return true;
  auto call = syscall_of(task);
  return call && call->first == 202;  // futex
}

using ombrix_testing::eventually;

// A task cancelled while its open or read still runs on the blocking pool: the descriptor stays open
// exactly as long as that job needs it, and is closed once the job ends (never leaked, never read after
// its number may have been reused).
TEST(FileStream, ACancelledTaskNeitherLeaksNorEarlyClosesItsFile) {
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "needs /proc";
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Cancelled during the open: a read-only open of a FIFO waits for a writer.
  auto opening = runtime::spawn(rt, [](std::filesystem::path p) -> Task<void> {
    (void)co_await file_stream(p);
  }(fifo));
  std::string opener;
  ASSERT_TRUE(eventually([&] {
    opener = thread_in_syscall(257).value_or("");  // openat
    return !opener.empty();
  })) << "the open never started";
  opening.abort();
  EXPECT_FALSE(block_on(rt, opening.join()).has_value());
  int writer = ::open(fifo.c_str(), O_WRONLY);  // lets the pending open finish; its result is dropped
  ASSERT_GE(writer, 0);
  // The writer's open returns before the reader's descriptor is in place: only once the job's thread has
  // moved on is the job over.
  EXPECT_TRUE(eventually([&] { return idle_or_gone(opener) && fds_on(fifo) == std::set<int>{writer}; }))
      << "the opened file leaked";

  // Cancelled during a read: nothing has been written, so the read waits.
  auto reading = runtime::spawn(rt, [](std::filesystem::path p) -> Task<void> {
    auto stream = co_await file_stream(p);
    if (stream) (void)co_await stream->next();
  }(fifo));
  int reader = -1;
  ASSERT_TRUE(eventually([&] {
    auto fds = fds_on(fifo);
    fds.erase(writer);
    if (fds.size() == 1) reader = *fds.begin();
    return reader >= 0 && thread_in_syscall(0, reader).has_value();  // read
  }));
  reading.abort();
  EXPECT_FALSE(block_on(rt, reading.join()).has_value());
  ASSERT_TRUE(fds_on(fifo).contains(reader)) << "closed while a read on it was still running";
  ::signal(SIGPIPE, SIG_IGN);  // a reader gone early fails the write below instead of killing the test
  ASSERT_EQ(::write(writer, "x", 1), 1) << "no reader left: " << std::strerror(errno);  // ends the read
  EXPECT_TRUE(eventually([&] { return fds_on(fifo) == std::set<int>{writer}; }));
  ::close(writer);
}

// A block that had to be read on the pool is followed by a read of the next one there, under way while the
// stream hands out the block before it: the stream is ready once that read has its bytes, without being asked,
// and not before. A FIFO makes each read wait for what the test writes.
TEST(FileStream, ReadsTheNextBlockAheadOnceABlockHadToWait) {
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "needs /proc";
  runtime::Runtime rt(2);
  ombrix_testing::ScratchDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int writer = ::open(fifo.c_str(), O_RDWR);  // a writer is there, so the stream's open does not wait
  ASSERT_GE(writer, 0);
  auto opened = block_on(rt, [](std::filesystem::path p) -> Task<IoResult<ByteStream>> {
    co_return co_await file_stream(p);
  }(fifo));
  ASSERT_TRUE(opened.has_value());
  ByteStream& stream = *opened;
  auto fds = fds_on(fifo);
  fds.erase(writer);
  ASSERT_EQ(fds.size(), 1u);
  const int reader = *fds.begin();
  auto next = [&] {
    return block_on(rt, [](ByteStream* s) -> Task<std::optional<ByteStream::Item>> { co_return co_await s->next(); }(
                            &stream));
  };
  auto bytes = [](const std::optional<ByteStream::Item>& item) {
    return item && *item ? std::string((*item)->begin(), (*item)->end()) : std::string("(none)");
  };

  // Nothing to read yet: the first block is read on the pool, and waits there for the writer.
  EXPECT_FALSE(stream.ready());
  auto first = std::async(std::launch::async, next);
  ASSERT_TRUE(eventually([&] { return thread_in_syscall(0, reader).has_value(); })) << "no read on the pool";
  const std::string a(5000, 'a');
  ASSERT_EQ(::write(writer, a.data(), a.size()), static_cast<ssize_t>(a.size()));
  EXPECT_EQ(bytes(first.get()), a.substr(0, kFileStreamChunk));
  EXPECT_TRUE(stream.ready()) << "the rest of the block is at hand";
  EXPECT_EQ(bytes(next()), a.substr(kFileStreamChunk));

  // The read of the next block is under way, and waits for the writer too.
  ASSERT_TRUE(eventually([&] { return thread_in_syscall(0, reader).has_value(); })) << "nothing read ahead";
  EXPECT_FALSE(stream.ready());
  const std::string b(3000, 'b');
  ASSERT_EQ(::write(writer, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  EXPECT_TRUE(eventually([&] { return stream.ready(); })) << "the block read ahead never came";
  EXPECT_EQ(bytes(next()), b);

  ::close(writer);  // the end, for the read ahead after the second block
  EXPECT_TRUE(eventually([&] { return stream.ready(); }));
  EXPECT_FALSE(next().has_value());
}

TEST(ByteStream, CollectsAndStopsAtTheFirstError) {
  runtime::Runtime rt(2);
  auto whole = block_on(rt, [](ByteStream s) -> Task<IoResult<Bytes>> { co_return co_await s.collect(); }(
                                ByteStream::from_bytes(Bytes{1, 2, 3, 4, 5}, 2)));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, (Bytes{1, 2, 3, 4, 5}));
  auto failed = block_on(rt, [](ByteStream s) -> Task<IoResult<Bytes>> { co_return co_await s.collect(); }(
                                 ByteStream::failing(IoError::of_kind(IoKind::TimedOut))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, IoKind::TimedOut);
}

}  // namespace
}  // namespace ombrix_core
