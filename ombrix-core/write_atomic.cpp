#include "ombrix-core/write_atomic.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace ombrix_core {
namespace {

// Owns a descriptor so that every early return closes it; a failed close is not reported.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

IoResult<void> write_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::filesystem::path temp = path;
  temp += ".tmp";

  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));

  const std::byte* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    data += n;
    left -= static_cast<std::size_t>(n);
  }

  if (::fsync(file.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  file.close();

  if (std::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_atomic(path, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace ombrix_core
