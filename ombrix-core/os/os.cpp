#include "ombrix-core/os/os.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <ratio>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/random.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ombrix_core::os {

void Fd::reset(int fd) {
  if (fd_ >= 0 && ::close(fd_) != 0 && errno == EBADF) {
    std::fprintf(stderr, "panic: descriptor %d was closed by someone other than its owner\n", fd_);
    std::abort();
  }
  fd_ = fd;
}

IoResult<Fd> open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return Fd(fd);
}

IoResult<std::size_t> read_some(int fd, std::span<unsigned char> out) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<std::optional<std::size_t>> read_cached(int fd, std::span<unsigned char> out) {
  iovec iov{out.data(), out.size()};
  for (;;) {
    // Offset -1: read at (and advance) the file position, as read(2) does.
    ssize_t n = ::preadv2(fd, &iov, 1, -1, RWF_NOWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::size_t> pread_full(int fd, std::span<unsigned char> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;  // past any file's end
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return done;
}

IoResult<void> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(IoError::from_errno(EFBIG));
    }
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<Fd> open_write_existing(const std::filesystem::path& path, bool truncate) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0)));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return fd;
}

IoResult<void> set_length(int fd, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_errno(EFBIG));
  }
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

IoResult<Fd> create_private_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(IoError::from_errno(errno));  // the umask may have taken bits
  return fd;
}

IoResult<Fd> open_append_private(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(IoError::from_errno(errno));
  return fd;
}

IoResult<Fd> lock_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  // flock locks the open file description: a second open of the file, here or in another process, is
  // refused, and only a fork that has not yet exec'd shares it.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return fd;
}

IoResult<Fd> create_new(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return Fd(fd);
}

bool names_file(const std::filesystem::path& path, int fd) {
  struct stat named {}, open {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

IoResult<void> sync_file(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError{IoKind::InvalidInput, "not a regular file", 0, {}});
  std::string out;
  if (static_cast<std::uint64_t>(st.st_size) <= limit) out.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    auto n = read_some(fd.get(), buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (*n > limit - out.size()) return std::unexpected(IoError{IoKind::InvalidData, "file too large", 0, {}});
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

IoResult<Meta> meta_of(int rc, const struct ::stat& st) {
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Meta{};
    return std::unexpected(IoError::from_errno(errno));
  }
  Meta meta;
  if (S_ISREG(st.st_mode)) {
    meta.kind = Kind::Regular;
    meta.size = static_cast<std::uint64_t>(st.st_size);
  } else {
    meta.kind = S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
  }
  meta.last_write = file_time_of(st.st_mtim);
  return meta;
}

}  // namespace

IoResult<Meta> metadata(const Path& path) {
  struct stat st {};
  int rc = ::stat(path.c_str(), &st);
  return meta_of(rc, st);
}

IoResult<Meta> link_metadata(const Path& path) {
  struct stat st {};
  int rc = ::lstat(path.c_str(), &st);
  return meta_of(rc, st);
}

std::optional<FileTime> last_write(const Path& path) {
  auto meta = metadata(path);
  if (!meta || meta->kind == Kind::Missing) return std::nullopt;
  return meta->last_write;
}

IoResult<void> set_last_write(const Path& path, FileTime when) {
  struct ::timespec times[2] = {{0, UTIME_OMIT}, timespec_of(when)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

bool remove_quietly(const Path& path) { return ::remove(path.c_str()) == 0; }

IoResult<std::vector<std::string>> list_names(const Path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(IoError::from_errno(errno));
  std::vector<std::string> names;
  errno = 0;
  while (const struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int failed = errno;
  ::closedir(d);
  if (failed != 0) return std::unexpected(IoError::from_errno(failed));
  return names;
}

IoResult<void> make_dirs(const Path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

IoResult<void> make_private_dir(const std::filesystem::path& dir) {
  // Parents first, so each folder this call creates is made by it with 0700.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs, left as it is
      return std::unexpected(IoError::from_errno(errno));
    }
    // The umask may have taken bits away from 0700.
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

IoResult<void> sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

IoResult<void> random_bytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return std::filesystem::path(profile);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

IoResult<Fd> connect_tcp(std::string_view host, std::uint16_t port) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address literal needs no resolver.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc == EAI_NONAME) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  }
  if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno));
  if (rc != 0) return std::unexpected(IoError::other(::gai_strerror(rc)));
  std::optional<IoError> last_error;
  Fd connected;
  for (addrinfo* a = found; a && !connected; a = a->ai_next) {
    Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      last_error = IoError::from_errno(errno);
      continue;
    }
    int c;
    do {
      c = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
    } while (c != 0 && errno == EINTR);
    if (c == 0) {
      connected = std::move(s);
    } else {
      last_error = IoError::from_errno(errno);
    }
  }
  ::freeaddrinfo(found);
  if (connected) return connected;
  return std::unexpected(last_error.value_or(IoError{IoKind::NotFound, std::string(kNoAddress)}));
}

void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

std::optional<std::pair<std::uint16_t, std::uint16_t>> socket_ports(int fd) {
  auto port_of = [](const sockaddr_storage& a) -> std::optional<std::uint16_t> {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return std::nullopt;
  };
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return std::nullopt;
  }
  auto local_port = port_of(local), peer_port = port_of(peer);
  if (!local_port || !peer_port) return std::nullopt;
  return std::pair{*local_port, *peer_port};
}

IoResult<Fd> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(IoError::from_errno(errno));
  return Fd(copy);
}

IoResult<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(IoError::from_errno(errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

IoResult<int> poll_fds(std::span<PollFd> fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> raw(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    raw[i].fd = fds[i].fd;
    raw[i].events = static_cast<short>((fds[i].want_read ? POLLIN : 0) | (fds[i].want_write ? POLLOUT : 0));
  }
  int rc = ::poll(raw.data(), raw.size(), static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX)));
  if (rc < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  for (std::size_t i = 0; i < fds.size(); ++i) {
    short r = rc > 0 ? raw[i].revents : 0;
    fds[i].readable = r & POLLIN;
    fds[i].writable = r & POLLOUT;
    fds[i].failed = r & (POLLHUP | POLLERR | POLLNVAL);
  }
  return rc < 0 ? 0 : rc;
}

}  // namespace ombrix_core::os
