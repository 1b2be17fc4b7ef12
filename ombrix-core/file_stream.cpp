#include "ombrix-core/file_stream.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/runtime/runtime.hpp"

namespace ombrix_core {
namespace {

// The stream and each read job in flight share the descriptor: a task that is cancelled while a read (or the
// open) still runs on the blocking pool drops its stream at once, and the descriptor must outlive that job, or
// the job would read from (or leak) a number that the process may already have handed to another file or
// socket.
using SharedFd = std::shared_ptr<const os::Fd>;

// The read of the next block on the blocking pool, under way while the stream hands out the block before it.
// Shared by the stream and the job: a stream dropped meanwhile leaves the job its own state to finish into.
struct ReadAhead {
  std::mutex mutex;
  std::optional<IoResult<Bytes>> result;
  std::shared_ptr<runtime::Pending<runtime::Unit>> waiter;

  void finish(IoResult<Bytes> r) {
    std::shared_ptr<runtime::Pending<runtime::Unit>> woken;
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
      woken = std::move(waiter);
    }
    if (woken) woken->complete({});
  }
  bool done() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
};

// One read of up to a block at the file position; empty at the end of the file.
IoResult<Bytes> read_block(const os::Fd& fd) {
  Bytes buf(kFileStreamRead);
  auto n = os::read_some(fd.get(), buf);
  if (!n) return std::unexpected(n.error());
  buf.resize(*n);
  return buf;
}

class FileSource final : public ByteStream::Source {
 public:
  FileSource(runtime::Runtime& rt, SharedFd fd, std::optional<std::uint64_t> size)
      : rt_(rt), fd_(std::move(fd)), size_(size) {}

  boost::asio::awaitable<std::optional<ByteStream::Item>> next() override {
    if (ended_) co_return std::nullopt;
    if (taken_ == block_.size()) {
      std::optional<IoResult<Bytes>> read = std::move(cached_);
      cached_.reset();
      bool from_pool = false;
      if (!read && reading_) {
        read = co_await take_read_ahead();
        from_pool = true;
      }
      if (!read) read = read_cached();
      if (!read) {
        read = co_await read_on_pool();
        from_pool = true;
      }
      if (!*read) {
        ended_ = true;
        co_return ByteStream::Item(std::unexpected(read->error()));
      }
      block_ = std::move(**read);
      taken_ = 0;
      if (block_.empty()) {
        ended_ = true;
        co_return std::nullopt;
      }
      // The page cache did not have it, so it will not have the next block either: that one is read on the
      // pool while this one is handed out.
      if (from_pool) start_read_ahead();
    }
    const std::size_t n = std::min(kFileStreamChunk, block_.size() - taken_);
    const auto from = block_.begin() + static_cast<std::ptrdiff_t>(taken_);
    Bytes chunk(from, from + static_cast<std::ptrdiff_t>(n));
    taken_ += n;
    offset_ += n;
    co_return ByteStream::Item(std::move(chunk));
  }

  // Ready while the block holds bytes not handed out, once the read ahead of the next block has finished, when
  // the next block is in the page cache (it is read now and kept for `next`), and at the end of the file as it
  // was when opened.
  bool ready() override {
    if (ended_ || taken_ < block_.size() || cached_) return true;
    if (reading_) return reading_->done();
    cached_ = read_cached();
    if (cached_) return true;
    return at_end_ && size_ && offset_ >= *size_;
  }

 private:
  // The next block, read here when the page cache holds it (no wait for the disk, so no worker thread is held
  // up): none when the read would wait, or found only the end (the pool decides that). The trip to the pool
  // and back costs far more than copying a block, so a file that was just written or read streams at memory
  // speed. Never while a read ahead is under way: both read at the file position.
  std::optional<IoResult<Bytes>> read_cached() {
    Bytes buf(kFileStreamRead);
    auto cached = os::read_cached(fd_->get(), buf);
    if (!cached) return std::unexpected(cached.error());
    at_end_ = *cached && **cached == 0;
    if (!*cached || **cached == 0) return std::nullopt;
    buf.resize(**cached);
    return buf;
  }

  boost::asio::awaitable<IoResult<Bytes>> read_on_pool() {
    auto job = [fd = fd_] { return read_block(*fd); };
    co_return co_await runtime::run_blocking(rt_, std::move(job));
  }

  void start_read_ahead() {
    auto ahead = std::make_shared<ReadAhead>();
    auto job = [ahead, fd = fd_] {
      try {
        ahead->finish(read_block(*fd));
      } catch (...) {
        ahead->finish(std::unexpected(IoError::other(std::string(runtime::kBackgroundFailed))));
      }
    };
    if (!rt_.blocking().submit(std::move(job)))
      ahead->finish(std::unexpected(IoError::other(std::string(runtime::kBackgroundFailed))));
    reading_ = std::move(ahead);
  }

  // The block read ahead, once its read has finished.
  boost::asio::awaitable<IoResult<Bytes>> take_read_ahead() {
    std::shared_ptr<ReadAhead> ahead = std::move(reading_);
    reading_.reset();
    auto wait = [ahead](std::shared_ptr<runtime::Pending<runtime::Unit>> pending) {
      bool done;
      {
        std::lock_guard lock(ahead->mutex);
        done = ahead->result.has_value();
        if (!done) ahead->waiter = pending;
      }
      if (done) pending->complete({});
    };
    co_await runtime::Pending<runtime::Unit>::wait(std::move(wait));
    std::lock_guard lock(ahead->mutex);
    co_return std::move(*ahead->result);
  }

  runtime::Runtime& rt_;
  SharedFd fd_;
  std::optional<std::uint64_t> size_;  // at the open
  std::uint64_t offset_ = 0;           // bytes handed out
  Bytes block_;                        // the block being handed out
  std::size_t taken_ = 0;              // of `block_`, handed out
  std::optional<IoResult<Bytes>> cached_;  // the next block, read from the page cache by `ready`
  std::shared_ptr<ReadAhead> reading_;     // the next block, being read on the pool
  bool at_end_ = false;  // the last read that must not wait found only the end of the file
  bool ended_ = false;   // after the end of the file or an error item
};

}  // namespace

boost::asio::awaitable<IoResult<ByteStream>> file_stream(std::filesystem::path path) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) throw Panic("file_stream awaited outside a runtime");
  // Named, not written inside the co_await: g++ 12 may destroy such a temporary twice.
  // The result owns the descriptor: when the awaiting task was cancelled meanwhile, dropping it closes the file.
  using Opened = std::pair<SharedFd, std::optional<std::uint64_t>>;
  auto open_file = [path = std::move(path)]() -> IoResult<Opened> {
    auto fd = os::open_read(path);
    if (!fd) return std::unexpected(fd.error());
    auto size = os::file_size(path);
    return Opened{std::make_shared<const os::Fd>(std::move(*fd)), size};
  };
  auto opened = co_await runtime::run_blocking(*rt, std::move(open_file));
  if (!opened) co_return std::unexpected(opened.error());
  co_return ByteStream(std::make_unique<FileSource>(*rt, std::move(opened->first), opened->second));
}

}  // namespace ombrix_core
