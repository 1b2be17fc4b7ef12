#pragma once
// The automation socket: the automation of a running program (acting as the user and the programs), reached
// by tests and people from other processes (protocol.hpp gives the lines spoken).
//
// The socket "control" lives in a private folder: created 0700 when missing, and refused when it exists but
// is a link, belongs to another user or lets others in. The socket itself is 0600. Each connection's peer is
// checked (its user id, as the kernel reports it for the connection) and anyone but the server's own user is
// answered "error refused" and disconnected. A malformed request is answered with an error and the
// connection stays; a line longer than protocol::kMaxLine is answered with an error and the connection is
// closed; an answer longer than that (a big file's content) is replaced by an error. Requests of one
// connection run one after the other, connections side by side.
//
// Command groups (group.hpp) add operations of their own; a server may also serve groups alone, without a
// sync root (`automation` null: its own operations but ping are then answered "error unavailable").
//
// `ControlServer` is safe from any thread; dropping it stops accepting, ends every connection (waiting for
// the requests running on them), and removes the socket.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrix-core/os/os.hpp"
#include "platform/automation/automation.hpp"
#include "platform/automation/group.hpp"
#include "platform/automation/protocol.hpp"

namespace ombrix_platform::automation {

// $OMBRIX_PLATFORM_HOME/automation (default ~/.ombrix-platform/automation).
std::filesystem::path default_control_folder();

// What the server answers to one request.
protocol::Answer serve(Automation& automation, const protocol::Request& request);

class ControlServer {
 public:
  static std::expected<std::unique_ptr<ControlServer>, std::string> start(
      std::shared_ptr<Automation> automation, const std::filesystem::path& folder,
      std::vector<std::shared_ptr<CommandGroup>> groups = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  ControlServer(std::shared_ptr<Automation> automation, std::vector<std::shared_ptr<CommandGroup>> groups,
                std::filesystem::path socket_path, ombrix_core::os::Fd listener, ombrix_core::os::Fd wake);
  void accept_loop();
  void connection(int fd);
  protocol::Answer answer(std::string_view line);

  std::shared_ptr<Automation> automation_;
  std::vector<std::shared_ptr<CommandGroup>> groups_;
  std::filesystem::path socket_path_;
  ombrix_core::os::Fd listener_;
  ombrix_core::os::Fd wake_;  // an eventfd: written to stop the accept loop
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> connections_;  // open connection descriptors; mu_
  std::vector<std::thread> threads_;  // mu_
  std::vector<std::thread::id> finished_;  // threads of ended connections, not yet joined; mu_
  std::thread acceptor_;
};

// A connection to a control socket. One owner; not shared between threads.
class ControlClient {
 public:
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
