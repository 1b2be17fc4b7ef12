#include "ombrix-core/write_atomic.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ombrix-core/os/os.hpp"

namespace ombrix_core {
namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp = path;
  temp += ".tmp";

  // O_EXCL creates a new file or fails, and never follows a link at the name: with the unlink before it, no
  // stale file's mode and no planted link's target can reach the bytes written here.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return last_error();
  os::Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return last_error();
  if (::fchmod(file.get(), 0600) != 0) return last_error();  // the umask may have taken bits away

  if (auto written = os::write_all(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0) return last_error();
  file.reset();

  if (std::rename(temp.c_str(), path.c_str()) != 0) return last_error();
  return os::sync_dir(path.parent_path());
}

IoResult<void> write_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  return write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ombrix_core
