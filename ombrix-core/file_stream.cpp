#include "ombrix-core/file_stream.hpp"

#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

#include "ombrix-core/runtime/runtime.hpp"

namespace ombrix_core {
namespace {

IoError background_failed() { return IoError::other("background task failed"); }

// An open descriptor, closed when the last owner lets go. The stream and each read job in flight share it:
// a task that is cancelled while a read (or the open) still runs on the blocking pool drops its stream at
// once, and the descriptor must outlive that job, or the job would read from (or leak) a number that the
// process may already have handed to another file or socket.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

class FileSource final : public ByteStream::Source {
 public:
  FileSource(runtime::Runtime& rt, std::shared_ptr<const OwnedFd> fd) : rt_(rt), fd_(std::move(fd)) {}

  boost::asio::awaitable<std::optional<ByteStream::Item>> next() override {
    auto job = [fd = fd_]() -> IoResult<Bytes> {
      Bytes buf(kFileStreamChunk);
      for (;;) {
        ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
    };
    auto read = co_await runtime::spawn_blocking(rt_, std::move(job));
    if (!read) co_return ByteStream::Item(std::unexpected(background_failed()));
    if (!*read) co_return ByteStream::Item(std::unexpected(read->error()));
    if ((*read)->empty()) co_return std::nullopt;
    co_return ByteStream::Item(std::move(**read));
  }

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<const OwnedFd> fd_;
};

}  // namespace

boost::asio::awaitable<IoResult<ByteStream>> file_stream(std::filesystem::path path) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) throw Panic("file_stream awaited outside a runtime");
  // Named, not written inside the co_await: g++ 12 may destroy such a temporary twice.
  // The result owns the descriptor: when the awaiting task was cancelled meanwhile, dropping it closes the file.
  auto open_file = [path = std::move(path)]() -> IoResult<std::shared_ptr<const OwnedFd>> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return std::make_shared<const OwnedFd>(fd);
  };
  auto opened = co_await runtime::spawn_blocking(*rt, std::move(open_file));
  if (!opened) co_return std::unexpected(background_failed());
  if (!*opened) co_return std::unexpected(opened->error());
  co_return ByteStream(std::make_unique<FileSource>(*rt, std::move(**opened)));
}

}  // namespace ombrix_core
