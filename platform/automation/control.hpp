#pragma once
// The automation socket: the automation of a running program (acting as the user and the programs), reached
// by tests and people from other processes (protocol.hpp gives the lines spoken; commands.hpp the commands,
// besides "ping" and "help", which every socket answers).
//
// The socket "control" lives in a private folder: created 0700 when missing, and refused when it exists but
// is a link, belongs to another user or lets others in, or when a folder above it can be changed by another
// user (one that is writable by others, unless it is sticky and belongs to root or to this user, as /tmp
// does: then nobody else can move our folder away). The socket itself is 0600. Each connection's peer is
// checked (its user id, as the kernel reports it for the connection) and anyone but the server's own user is
// answered "error refused" and disconnected; the client checks the server's user id the same way. A
// malformed request is answered with an error and the connection stays; a line longer than
// protocol::kMaxLine is answered with an error and the connection is closed; an answer longer than that (a
// big file's content) is replaced by an error. Requests of one connection run one after the other,
// connections side by side.
//
// `ControlServer` is safe from any thread; dropping it stops accepting, ends every connection (a request
// running on one still gets its answer, unless its client takes none for 5 s), and removes the socket.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ombrix-core/os/os.hpp"
#include "platform/automation/commands.hpp"
#include "platform/automation/protocol.hpp"

namespace ombrix_platform::automation {

// "automation" in the platform's home folder (host.hpp), else "ombrix-automation" in $XDG_RUNTIME_DIR; none
// when there is neither.
std::optional<std::filesystem::path> default_control_folder(const std::optional<std::filesystem::path>& home);

// What the server answers to one request (a command of a served group, "ping" or "help").
protocol::Answer serve(const protocol::Request& request);
// The parser's view of what a server serves: the groups' commands, "ping" and "help".
protocol::ShapeOf shapes();

class ControlServer {
 public:
  static std::expected<std::unique_ptr<ControlServer>, std::string> start(const std::filesystem::path& folder);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  ControlServer(std::filesystem::path socket_path, ombrix_core::os::Fd listener, ombrix_core::os::Fd wake);
  void accept_loop();
  void connection(int fd);

  std::filesystem::path socket_path_;
  ombrix_core::os::Fd listener_;
  ombrix_core::os::Fd wake_;  // an eventfd: written to stop the accept loop
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> connections_;  // open connection descriptors; mu_
  std::condition_variable closed_;  // a connection left connections_
  std::vector<std::thread> threads_;  // mu_
  std::vector<std::thread::id> finished_;  // threads of ended connections, not yet joined; mu_
  std::thread acceptor_;
};

// A connection to a control socket. One owner; not shared between threads.
class ControlClient {
 public:
  // Refuses ("refused: ...") a socket served by another user.
  static std::expected<ControlClient, std::string> connect(const std::filesystem::path& socket);

  // Sends a request and reads its answer; an error when the connection fails or the answer is malformed.
  std::expected<protocol::Answer, std::string> call(const protocol::Request& request);
  // Sends one raw line (LF added) and reads the answer: for speaking to the server as a faulty peer would.
  std::expected<protocol::Answer, std::string> call_raw(std::string_view line);

 private:
  explicit ControlClient(ombrix_core::os::Fd fd) : fd_(std::move(fd)) {}
  std::expected<protocol::Answer, std::string> read_answer();

  ombrix_core::os::Fd fd_;
  std::string pending_;
};

// One request on a connection of its own.
std::expected<protocol::Answer, std::string> call(const std::filesystem::path& socket, const protocol::Request& request);

}  // namespace ombrix_platform::automation
