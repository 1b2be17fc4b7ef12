/*
 * Serves the command table over a Unix stream socket, and connects to such a socket as a client.
 * ControlServer::start checks that the folder is private, clears a stale socket, binds "control"
 * with mode 0600 and creates an eventfd. The constructor then starts an accept thread that checks
 * each peer's user and runs one thread per connection. Each connection thread reads newline-ended
 * request lines, parses them with shapes(), answers through serve() and writes one answer line
 * back. The destructor wakes the acceptor, half-closes connections, joins every thread and removes
 * the socket. ControlClient checks the server's user the same way and exchanges one line per call.
 */
#include "platform/automation/control.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>


namespace ombrix_platform::automation {

namespace fs = std::filesystem;
namespace os = ombrix_core::os;
using protocol::Answer;
using protocol::Request;

namespace {

// send may write only part of the bytes, so it loops. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process. Any error or zero-byte send returns
// false.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// sun_path must hold the path and its NUL, so on Linux, with 108 bytes, a path may be at most 107
// bytes long.
std::expected<sockaddr_un, std::string> address_of(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path)
    return std::unexpected(fmt::format("{}: a socket path must be 1 to {} bytes", text, sizeof addr.sun_path - 1));
  // The copy includes the terminating NUL.
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

std::expected<os::Fd, int> connect_to(const sockaddr_un& addr) {
  os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  // Returns the errno of the failing call; connect failing with ECONNREFUSED or ENOENT is how
  // start tells a stale socket from a live one.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return std::unexpected(errno);
  return fd;
}

// Whether another user can change the folder's entries: writable by others, unless sticky and owned by root
// or this user (then only an entry's owner moves or deletes it). A folder owned by another user but root is
// theirs to change.
bool others_can_change(const struct ::stat& st) {
  // Examples: a folder of another non-root user gives true; root-owned /tmp, mode 1777, is
  // other-writable but sticky, so false; root-owned 0755 gives false; this user's folder of mode
  // 0775 without the sticky bit gives true.
  bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!owner_ok) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return !(st.st_mode & S_ISVTX);
}

// Creates the folder (0700) when missing; refuses one that others could reach into, or that others could
// move away and replace through a folder above it.
std::expected<void, std::string> private_folder(const fs::path& given) {
  std::error_code ec;
  // A trailing slash leaves an empty filename ("/a/b/"), so the folder becomes its parent
  // ("/a/b"); errors from absolute are ignored here.
  fs::path folder = fs::absolute(given, ec).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  // Checks every ancestor up to "/", e.g. for /run/user/1000/x it checks /run/user/1000,
  // /run/user, /run and "/". Ancestors that do not exist yet fail stat and are skipped. The loop
  // ends when parent_path no longer changes.
  for (fs::path above = folder.parent_path();; above = above.parent_path()) {
    struct ::stat st {};
    if (::stat(above.c_str(), &st) == 0 && others_can_change(st))
      return std::unexpected(fmt::format("{}: another user can change {}, which holds it", folder.string(),
                                         above.string()));
    if (above == above.parent_path()) break;
  }
  // Errors here are ignored; the mkdir and lstat below report any folder that cannot be made.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  // EEXIST is accepted so that a folder left by an earlier run is reused, then checked below like
  // a new one.
  if (::mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  struct ::stat st {};
  // lstat, not stat, so a symlink is seen as no folder and refused.
  if (::lstat(folder.c_str(), &st) < 0) return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  // Owned by the effective user with no group or other bits: 0700 or 0500 pass, 0750 fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{}: not a private folder of this user (a folder of mode 0700 is needed)",
                                       folder.string()));
  return {};
}

}  // namespace

// An explicit home wins; else a non-empty XDG_RUNTIME_DIR; else no default, and the caller must
// give a folder.
std::optional<fs::path> default_control_folder(const std::optional<fs::path>& home) {
  if (home) return *home / "automation";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return fs::path(runtime) / "ombrix-automation";
  return std::nullopt;
}

protocol::ShapeOf shapes() {
  return [served = served_shapes()](std::string_view name) -> std::optional<protocol::Shape> {
    // ping and help take no arguments and are answered by serve itself; a registered command of
    // either name would be shadowed.
    if (name == "ping" || name == "help") return protocol::Shape{};
    return served(name);
  };
}

Answer serve(const Request& request) {
  if (request.name == "ping") return Answer{};
  if (request.name == "help") {
    Answer out;
    for (const auto& [group, commands] : command_groups())
      for (const auto& c : commands)
        out.fields.push_back(fmt::format("{}{}{}\t{}", c.name, c.usage.empty() ? "" : " ", c.usage, c.help));
    return out;
  }
  auto command = find_command(request.name);
  if (!command) return Answer::error("request", fmt::format("unknown command \"{}\"", request.name));
  // Runs on this connection's thread with the copied command, so no registry lock is held while it
  // works.
  return command->run(request.args);
}

// ---- Server.

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(const fs::path& folder) {
  if (auto ok = private_folder(folder); !ok) return std::unexpected(ok.error());
  fs::path socket_path = folder / "control";
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  struct ::stat st {};
  // lstat, so a symlink at that name counts as "no socket" and is refused rather than followed.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    // Left by a server that ended without removing it, unless one still answers there.
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(fmt::format("{}: exists and is no socket", socket_path.string()));
    // A successful connect means a live server still owns the name; only an unanswering socket is
    // unlinked and replaced.
    if (connect_to(*addr)) return std::unexpected(fmt::format("{}: another automation socket answers there", socket_path.string()));
    ::unlink(socket_path.c_str());
  }
  os::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  // The private folder keeps others away between bind and chmod.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0 ||
      ::chmod(socket_path.c_str(), 0600) < 0 || ::listen(listener.get(), 16) < 0) {
    // errno is saved before unlink can overwrite it.
    int e = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(fmt::format("{}: {}", socket_path.string(), std::strerror(e)));
  }
  // The eventfd exists only to wake the accept thread's poll when the server stops.
  os::Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) {
    int e = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(fmt::format("eventfd: {}", std::strerror(e)));
  }
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(socket_path), std::move(listener), std::move(wake)));
}

ControlServer::ControlServer(fs::path socket_path, os::Fd listener, os::Fd wake)
    : socket_path_(std::move(socket_path)), listener_(std::move(listener)), wake_(std::move(wake)) {
  // The thread starts only after every member is set, since accept_loop uses them through this.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ControlServer::~ControlServer() {
  // Set before the wake so both the accept loop and connection loops see it once they return to
  // their checks.
  stopping_ = true;
  std::uint64_t one = 1;
  // Writing 1 makes the eventfd readable, ending the acceptor's poll.
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  // The acceptor is joined first, so no new connection or thread is added while the existing ones
  // are shut down.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    // Ends their reads; a request under way still sends its answer (one that quits the program would
    // otherwise never hear that it was done), unless its client does not take it.
    for (int fd : connections_) ::shutdown(fd, SHUT_RD);
    // Waits up to five seconds for connection threads to remove themselves; after that, shutting
    // writes too makes a blocked send fail.
    if (!closed_.wait_for(lock, std::chrono::seconds(5), [this] { return connections_.empty(); }))
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    // The threads are taken out under the lock but joined outside it, because each one takes mu_
    // as its last step.
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& t : threads) t.join();
  ::unlink(socket_path_.c_str());
}

void ControlServer::accept_loop() {
  while (!stopping_) {
    // Waits on both the listener and the eventfd; a readable eventfd means stop.
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, e.g. a client that already left, is skipped.
    if (fd < 0) continue;
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the credentials of the connecting process; any user but this effective
    // user is refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0 || size != sizeof peer ||
        peer.uid != ::geteuid()) {
      // The refusal goes out as one answer line before the close, which is the answer
      // ControlClient::call_raw shows.
      send_all(fd, protocol::format_answer(Answer::error("refused", "only the owner may drive this program")));
      ::close(fd);
      continue;
    }
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      connections_.push_back(fd);
      // The new thread is started under the lock, so the thread's final erase of its fd from
      // connections_ can only happen after the push.
      threads_.emplace_back([this, fd] { connection(fd); });
      // Threads of connections that ended: joined here so that they do not pile up.
      for (auto it = threads_.begin(); it != threads_.end();) {
        // A thread pushes its id into finished_ as its last locked step, so joining it here waits
        // only for it to exit.
        if (std::erase(finished_, it->get_id())) {
          ended.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Joined outside the lock so that mu_ is not held while waiting.
    for (auto& t : ended) t.join();
  }
}

void ControlServer::connection(int fd) {
  std::string buffer;
  char chunk[65536];
  bool open = true;
  while (open && !stopping_) {
    std::size_t newline = buffer.find('\n');
    // Reads more when no full line is buffered yet, or when the next line's newline lies beyond
    // kMaxLine.
    if (newline == std::string::npos || newline > protocol::kMaxLine) {
      // With no newline, the buffered size decides: once more than kMaxLine bytes lack a newline,
      // the line is too long and the connection is closed after an error answer.
      if (std::min(newline, buffer.size()) > protocol::kMaxLine) {  // no telling where the next line starts
        send_all(fd, protocol::format_answer(Answer::error(
                         "request", fmt::format("a line of more than {} bytes", protocol::kMaxLine))));
        break;
      }
      // recv runs only when no complete line is buffered, so lines sent back to back are answered
      // one by one from the buffer.
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer closed; a partial line still buffered is dropped.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    std::string_view line(buffer.data(), newline);
    // shapes() is built per line, so groups added or replaced since are parsed with their current
    // shapes.
    auto request = protocol::parse_request(line, shapes());
    Answer answer = request ? serve(*request) : Answer::error("request", request.error());
    // Drops the line and its LF; any following bytes stay for the next turn.
    buffer.erase(0, newline + 1);
    std::string reply = protocol::format_answer(answer);
    // The formatted reply includes its LF, hence the extra byte.
    if (reply.size() > protocol::kMaxLine + 1)  // the client would refuse it
      reply = protocol::format_answer(Answer::error(
          "request", fmt::format("an answer of more than {} bytes; read the file through the mount", protocol::kMaxLine)));
    // A failed send ends the loop, since no later answer could reach the client.
    open = send_all(fd, reply);
  }
  std::lock_guard lock(mu_);
  // The fd leaves connections_ under the lock before it is closed, so the destructor never shuts
  // down a closed or reused descriptor.
  std::erase(connections_, fd);
  ::close(fd);
  // Marks this thread for the acceptor to join, and wakes a destructor waiting for connections_ to
  // empty.
  finished_.push_back(std::this_thread::get_id());
  closed_.notify_all();
}

// ---- Client.

std::expected<ControlClient, std::string> ControlClient::connect(const fs::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return std::unexpected(addr.error());
  auto fd = connect_to(*addr);
  if (!fd) return std::unexpected(fmt::format("{}: {}", socket.string(), std::strerror(fd.error())));
  // Whoever answers there must be this user's own program: another user's would see every request.
  ucred peer{};
  socklen_t size = sizeof peer;
  // The same check the server makes: a size other than a ucred also counts as failure.
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0 || size != sizeof peer)
    return std::unexpected(fmt::format("refused: {}: cannot tell who serves it", socket.string()));
  if (peer.uid != ::geteuid())
    return std::unexpected(fmt::format("refused: {} is served by user {}, not by this user", socket.string(), peer.uid));
  return ControlClient(std::move(*fd));
}

std::expected<Answer, std::string> ControlClient::call(const Request& request) {
  std::string line = protocol::format_request(request);
  // format_request ends with an LF and call_raw adds one, so the first is removed to send exactly
  // one.
  line.pop_back();  // the LF that call_raw adds
  return call_raw(line);
}

std::expected<Answer, std::string> ControlClient::call_raw(std::string_view line) {
  // Sending fails when the server has already hung up, as it does after refusing the peer.
  if (!send_all(fd_.get(), std::string(line) + "\n")) {
    // A server that refused the connection said so before it hung up: that is the answer to show.
    auto answer = read_answer();
    // A refusal's first field is "refused", as accept_loop sends it; any other reply here counts
    // as a lost connection.
    if (answer && !answer->ok && answer->fields.at(0) == "refused") return answer;
    return std::unexpected(std::string("connection lost"));
  }
  return read_answer();
}

std::expected<Answer, std::string> ControlClient::read_answer() {
  char chunk[65536];
  for (;;) {
    // Bytes after the first LF stay in pending_ for the next read_answer.
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      auto answer = protocol::parse_answer(std::string_view(pending_).substr(0, newline));
      pending_.erase(0, newline + 1);
      if (!answer) return std::unexpected("a malformed answer: " + answer.error());
      return answer;
    }
    // Checked before each recv, so a reply that never brings an LF stops after more than kMaxLine
    // bytes.
    if (pending_.size() > protocol::kMaxLine) return std::unexpected(std::string("an answer too long"));
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("connection: {}", std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("connection closed"));
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

// One connection per request: the client is destroyed when this returns, which closes its socket.
std::expected<Answer, std::string> call(const fs::path& socket, const Request& request) {
  auto client = ControlClient::connect(socket);
  if (!client) return std::unexpected(client.error());
  return client->call(request);
}

}  // namespace ombrix_platform::automation
