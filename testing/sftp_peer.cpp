/*
 * Runs a local sftp-server child wired to one end of a Unix socket pair, and exposes the other end
 * as an SFTP client channel. SftpServer spawns the server with its stdin and stdout on the child's
 * socket and its stderr on the log file, then hands its own end, once, to an FdChannel. FdChannel
 * moves bytes with two threads sharing one descriptor. A reader feeds a runtime channel that recv
 * drains, and a writer empties a mutex-guarded queue that send fills. close must run before the
 * destructor joins the writer and closes the descriptor.
 */
#include "testing/sftp_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ombrix_testing {

namespace sftp = ombrix_core::remote::sftp;

FdChannel::FdChannel(int fd) : fd_(fd) {
  auto [tx, rx] = ombrix_core::runtime::channel<std::string>();
  in_ = std::move(rx);
  // The reader owns the sender and retries on EINTR. It stops on end of stream or a read error.
  // For example, a 100 KiB reply arrives as at least two chunks of up to 64 KiB each.
  reader_ = std::thread([fd, tx = std::move(tx)]() mutable {
    std::string buf(64 * 1024, '\0');
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      tx.send(buf.substr(0, static_cast<std::size_t>(n)));
    }
    // Dropping the sender ends the receiving side.
  });
  // Writes one queued buffer at a time with the lock released, so send never waits on the socket.
  // A failed or zero write sets closed_, so later sends return false.
  writer_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return closed_ || !out_.empty(); });
      // The wait predicate lets an empty queue through only when closed_ is set. close clears the
      // queue, so unsent bytes are dropped.
      if (out_.empty()) return;
      std::string bytes = std::move(out_.front());
      out_.pop_front();
      lock.unlock();
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      lock.lock();
      if (done < bytes.size()) {
        closed_ = true;
        return;
      }
    }
  });
}

FdChannel::~FdChannel() {
  close();
  // The writer has exited because close set closed_ and emptied the queue, so the descriptor is
  // closed only after both threads are gone.
  writer_.join();
  ::close(fd_);
}

bool FdChannel::send(std::string bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  out_.push_back(std::move(bytes));
  cv_.notify_one();
  return true;
}

ombrix_core::Task<std::optional<std::string>> FdChannel::recv() { co_return co_await in_.recv(); }

void FdChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    out_.clear();
    cv_.notify_one();
  }
  ::shutdown(fd_, SHUT_RDWR);
  // The reader ends the stream as it goes, and that end reaches the runtime of the task waiting for it: it
  // happens here, while whoever closes the channel still has that runtime, not later from the reader's thread
  // when the runtime may be gone.
  std::call_once(reader_joined_, [this] { reader_.join(); });
}

SftpServer::SftpServer(std::filesystem::path root, std::filesystem::path log, std::vector<std::string> extra)
    : log_path_(std::move(log)) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's stdin and stdout both go to the child's end; the parent keeps fds[0].
  posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // If the log cannot be opened, the server keeps the parent's stderr.
  if (log_fd >= 0) posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  std::vector<std::string> args = {"/usr/lib/openssh/sftp-server", "-e", "-l", "DEBUG3", "-d", root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start sftp-server");
  }
  client_fd_ = fds[0];
}

SftpServer::~SftpServer() {
  // An end never taken by channel is closed here. Otherwise FdChannel owns and closes it.
  if (client_fd_ >= 0) ::close(client_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::unique_ptr<sftp::Channel> SftpServer::channel() {
  // exchange leaves -1 behind, so a second call throws.
  int fd = std::exchange(client_fd_, -1);
  if (fd < 0) throw std::logic_error("the channel was taken already");
  return std::make_unique<FdChannel>(fd);
}

std::string SftpServer::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ombrix_testing
