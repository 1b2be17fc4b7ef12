#pragma once
// OpenSSH's sftp-server as a local SFTP peer over a socket pair, no SSH in between, plus `FdChannel`, the
// client's byte stream over any connected socket. For tests of the SFTP client against a real server.
//
// The server starts in `root` (relative paths are resolved against it) and logs at DEBUG3 to `log`. The
// destructor stops it by its process id and reaps it. One owner; not shared.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrix-core/remote/sftp/client.hpp"
#include "ombrix-core/runtime/channel.hpp"

namespace ombrix_testing {

// A `Channel` over a connected stream socket: one thread reads, one writes. `close` shuts the socket down and
// waits for the reader, which ends the stream.
class FdChannel final : public ombrix_core::remote::sftp::Channel {
 public:
  explicit FdChannel(int fd);  // takes ownership
  ~FdChannel() override;
  bool send(std::string bytes) override;
  ombrix_core::Task<std::optional<std::string>> recv() override;
  void close() override;

 private:
  int fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  bool closed_ = false;
  ombrix_core::runtime::Receiver<std::string> in_;
  std::thread reader_, writer_;
  std::once_flag reader_joined_;
};

class SftpServer {
 public:
  // `extra` goes on the server's command line (for example {"-P", "posix-rename"} to deny a request).
  SftpServer(std::filesystem::path root, std::filesystem::path log, std::vector<std::string> extra = {});
  ~SftpServer();
  SftpServer(const SftpServer&) = delete;
  SftpServer& operator=(const SftpServer&) = delete;

  // The client's end of the socket pair, once.
  std::unique_ptr<ombrix_core::remote::sftp::Channel> channel();
  std::string log() const;

 private:
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int client_fd_ = -1;
};

}  // namespace ombrix_testing
