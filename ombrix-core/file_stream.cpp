#include "ombrix-core/file_stream.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "ombrix-core/runtime/runtime.hpp"

namespace ombrix_core {
namespace {

IoError background_failed() { return IoError::other("background task failed"); }

class FileSource final : public ByteStream::Source {
 public:
  FileSource(runtime::Runtime& rt, int fd) : rt_(rt), fd_(fd) {}
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  boost::asio::awaitable<std::optional<ByteStream::Item>> next() override {
    int fd = fd_;
    auto job = [fd]() -> IoResult<Bytes> {
      Bytes buf(kFileStreamChunk);
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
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
  int fd_;
};

}  // namespace

boost::asio::awaitable<IoResult<ByteStream>> file_stream(std::filesystem::path path) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) throw Panic("file_stream awaited outside a runtime");
  // Named, not written inside the co_await: g++ 12 may destroy such a temporary twice.
  auto open_file = [path = std::move(path)]() -> IoResult<int> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return fd;
  };
  auto opened = co_await runtime::spawn_blocking(*rt, std::move(open_file));
  if (!opened) co_return std::unexpected(background_failed());
  if (!*opened) co_return std::unexpected(opened->error());
  co_return ByteStream(std::make_unique<FileSource>(*rt, **opened));
}

}  // namespace ombrix_core
