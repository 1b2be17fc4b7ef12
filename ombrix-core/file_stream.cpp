#include "ombrix-core/file_stream.hpp"

#include <memory>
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

class FileSource final : public ByteStream::Source {
 public:
  FileSource(runtime::Runtime& rt, SharedFd fd, std::optional<std::uint64_t> size)
      : rt_(rt), fd_(std::move(fd)), size_(size) {}

  boost::asio::awaitable<std::optional<ByteStream::Item>> next() override {
    if (ended_) co_return std::nullopt;
    std::optional<ByteStream::Item> item;
    if (ahead_) {
      item = std::move(ahead_);
      ahead_.reset();
    } else {
      item = co_await read();
    }
    if (!item || !*item) ended_ = true;
    if (item && *item) offset_ += (*item)->size();
    co_return item;
  }

  // Ready when the next chunk is in the page cache (it is read now and kept for `next`), and at the end of
  // the file as it was when opened.
  bool ready() override {
    if (ended_ || ahead_) return true;
    Bytes buf(kFileStreamChunk);
    auto cached = os::read_cached(fd_->get(), buf);
    if (!cached) {
      ahead_ = ByteStream::Item(std::unexpected(cached.error()));
      return true;
    }
    if (*cached && **cached > 0) {
      buf.resize(**cached);
      ahead_ = ByteStream::Item(std::move(buf));
      return true;
    }
    return *cached && size_ && offset_ >= *size_;
  }

 private:
  // One chunk: read here when the page cache holds it (no wait for the disk, so no worker thread is held up),
  // otherwise on the blocking pool. The hop to the pool and back costs far more than copying 4 KiB, so a file
  // that was just written or read streams at memory speed.
  boost::asio::awaitable<std::optional<ByteStream::Item>> read() {
    Bytes buf(kFileStreamChunk);
    auto cached = os::read_cached(fd_->get(), buf);
    if (!cached) co_return ByteStream::Item(std::unexpected(cached.error()));
    if (*cached && **cached > 0) {
      buf.resize(**cached);
      co_return ByteStream::Item(std::move(buf));
    }
    // Not cached, or at the end of the file (a read of nothing may also mean that only the end is cached):
    // the pool decides.
    auto job = [fd = fd_, buf = std::move(buf)]() mutable -> IoResult<Bytes> {
      auto n = os::read_some(fd->get(), buf);
      if (!n) return std::unexpected(n.error());
      buf.resize(*n);
      return std::move(buf);
    };
    auto read = co_await runtime::run_blocking(rt_, std::move(job));
    if (!read) co_return ByteStream::Item(std::unexpected(read.error()));
    if (read->empty()) co_return std::nullopt;
    co_return ByteStream::Item(std::move(*read));
  }

  runtime::Runtime& rt_;
  SharedFd fd_;
  std::optional<std::uint64_t> size_;  // at the open
  std::uint64_t offset_ = 0;           // bytes handed out
  std::optional<ByteStream::Item> ahead_;  // read by `ready`, not yet handed out
  bool ended_ = false;  // after the end of the file or an error item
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
