#pragma once
// What the file system holds of a backing file, for tests: whether any of its data is on the disk, asked as
// the file system answers it (SEEK_DATA), never from the allocated size, which counts blocks that extended
// attributes may take of their own.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace ombrix_platform::testing {

// True when some byte of the file is data on the disk; false for a file that is all hole (a placeholder
// without its data) or missing.
inline bool holds_data(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  off_t at = ::lseek(fd, 0, SEEK_DATA);
  ::close(fd);
  return at >= 0;
}

}  // namespace ombrix_platform::testing
