#include "platform/automation/control.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/shell/shell.hpp"
#include "platform/win32/wide.hpp"

namespace ombrix_platform::automation {

namespace fs = std::filesystem;
namespace os = ombrix_core::os;
using protocol::Answer;
using protocol::Op;
using protocol::Request;

namespace {

Answer errno_answer(int e) { return Answer::error(fmt::format("errno:{}", e), std::strerror(e)); }
Answer hresult_answer(win32::Hresult hr) {
  return Answer::error("hresult:" + win32::hresult_hex(hr), win32::hresult_text(hr));
}

Answer from(const Errno<void>& r) { return r ? Answer{} : errno_answer(r.error()); }

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<sockaddr_un, std::string> address_of(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path)
    return std::unexpected(fmt::format("{}: a socket path must be 1 to {} bytes", text, sizeof addr.sun_path - 1));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

std::expected<os::Fd, int> connect_to(const sockaddr_un& addr) {
  os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return std::unexpected(errno);
  return fd;
}

// Creates the folder (0700) when missing; refuses one that others could reach into.
std::expected<void, std::string> private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  struct ::stat st {};
  if (::lstat(folder.c_str(), &st) < 0) return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{}: not a private folder of this user (a folder of mode 0700 is needed)",
                                       folder.string()));
  return {};
}

}  // namespace

fs::path default_control_folder() {
  const char* home = std::getenv("OMBRIX_PLATFORM_HOME");
  if (home && *home) return fs::path(home) / "automation";
  const char* user_home = std::getenv("HOME");
  return fs::path(user_home ? user_home : "/tmp") / ".ombrix-platform" / "automation";
}

Answer serve(Automation& automation, const Request& request) {
  const auto& a = request.args;
  auto path = [&](std::size_t i) { return RelPath(a[i]); };
  switch (request.op) {
    case Op::Ping: return Answer{};
    case Op::Read: {
      auto content = automation.read_file(path(0));
      return content ? Answer{true, {std::move(*content)}} : errno_answer(content.error());
    }
    case Op::Write: return from(automation.write_file(path(0), a[1]));
    case Op::List: {
      auto entries = automation.list(path(0));
      if (!entries) return errno_answer(entries.error());
      Answer out;
      for (const auto& e : *entries) out.fields.push_back(e.directory ? e.name + "/" : e.name);
      return out;
    }
    case Op::Mkdir: return from(automation.make_dir(path(0)));
    case Op::Remove: return from(automation.remove(path(0)));
    case Op::Recycle: return from(automation.recycle(path(0)));
    case Op::Pin: return from(automation.pin(path(0)));
    case Op::Unpin: return from(automation.unpin(path(0)));
    case Op::Rename: return from(automation.rename(path(0), path(1)));
    case Op::State: {
      auto state = automation.placeholder_state(path(0));
      return state ? Answer{true, {std::to_string(*state)}} : errno_answer(state.error());
    }
    case Op::Show: return Answer{true, {std::to_string(automation.show_in_explorer(path(0)))}};
    case Op::Windows: {
      Answer out;
      for (const auto& [number, location] : shell::windows()) {
        out.fields.push_back(std::to_string(number));
        out.fields.push_back(win32::narrow(location));
      }
      return out;
    }
    case Op::Close: shell::close_window(std::stoi(a[0])); return Answer{};
    case Op::Verbs: {
      auto verbs = automation.verbs(path(0));
      if (!verbs) return errno_answer(verbs.error());
      Answer out;
      for (const auto& v : *verbs) {
        out.fields.push_back(win32::narrow(v.name));
        out.fields.push_back(win32::narrow(v.text));
      }
      return out;
    }
    case Op::Verb: {
      auto line = automation.run_verb(path(0), win32::widen(a[1]));
      return line ? Answer{true, {win32::narrow(*line)}} : hresult_answer(line.error());
    }
    case Op::Search: {
      auto hits = automation.search(fs::path(a[0]), a[1]);
      if (!hits) return Answer::error("search", hits.error());
      Answer out;
      for (const auto& h : *hits) out.fields.push_back(h.path.empty() ? h.link : h.path.string());
      return out;
    }
  }
  return Answer::error("request", "unknown operation");
}

// ---- Server.

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(
    std::shared_ptr<Automation> automation, const fs::path& folder, std::vector<std::shared_ptr<CommandGroup>> groups) {
  if (auto ok = private_folder(folder); !ok) return std::unexpected(ok.error());
  fs::path socket_path = folder / "control";
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  struct ::stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    // Left by a server that ended without removing it, unless one still answers there.
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(fmt::format("{}: exists and is no socket", socket_path.string()));
    if (connect_to(*addr)) return std::unexpected(fmt::format("{}: another automation socket answers there", socket_path.string()));
    ::unlink(socket_path.c_str());
  }
  os::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  // The private folder keeps others away between bind and chmod.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0 ||
      ::chmod(socket_path.c_str(), 0600) < 0 || ::listen(listener.get(), 16) < 0) {
    int e = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(fmt::format("{}: {}", socket_path.string(), std::strerror(e)));
  }
  os::Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) {
    int e = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(fmt::format("eventfd: {}", std::strerror(e)));
  }
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(automation), std::move(groups),
                                                           std::move(socket_path), std::move(listener), std::move(wake)));
}

ControlServer::ControlServer(std::shared_ptr<Automation> automation, std::vector<std::shared_ptr<CommandGroup>> groups,
                             fs::path socket_path, os::Fd listener, os::Fd wake)
    : automation_(std::move(automation)), groups_(std::move(groups)), socket_path_(std::move(socket_path)),
      listener_(std::move(listener)), wake_(std::move(wake)) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

ControlServer::~ControlServer() {
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);  // ends their reads; running requests finish
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& t : threads) t.join();
  ::unlink(socket_path_.c_str());
}

void ControlServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0 || size != sizeof peer ||
        peer.uid != ::geteuid()) {
      send_all(fd, protocol::format_answer(Answer::error("refused", "only the owner may drive this program")));
      ::close(fd);
      continue;
    }
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { connection(fd); });
      // Threads of connections that ended: joined here so that they do not pile up.
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (std::erase(finished_, it->get_id())) {
          ended.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : ended) t.join();
  }
}

void ControlServer::connection(int fd) {
  std::string buffer;
  char chunk[65536];
  bool open = true;
  while (open && !stopping_) {
    std::size_t newline = buffer.find('\n');
    if (newline == std::string::npos || newline > protocol::kMaxLine) {
      if (std::min(newline, buffer.size()) > protocol::kMaxLine) {  // no telling where the next line starts
        send_all(fd, protocol::format_answer(Answer::error(
                         "request", fmt::format("a line of more than {} bytes", protocol::kMaxLine))));
        break;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    Answer reply_answer = answer(std::string_view(buffer.data(), newline));
    buffer.erase(0, newline + 1);
    std::string reply = protocol::format_answer(reply_answer);
    if (reply.size() > protocol::kMaxLine + 1)  // the client would refuse it
      reply = protocol::format_answer(Answer::error(
          "request", fmt::format("an answer of more than {} bytes; read the file through the mount", protocol::kMaxLine)));
    open = send_all(fd, reply);
  }
  std::lock_guard lock(mu_);
  std::erase(connections_, fd);
  ::close(fd);
  finished_.push_back(std::this_thread::get_id());
}

Answer ControlServer::answer(std::string_view line) {
  if (auto fields = protocol::split_fields(line); fields && !groups_.empty())
    for (const auto& group : groups_)
      if (group->has(fields->front())) return group->serve(*fields);
  auto request = protocol::parse_request(line);
  if (!request) return Answer::error("request", request.error());
  if (!automation_ && request->op != Op::Ping) return Answer::error("unavailable", "no sync root is served here");
  return automation_ ? serve(*automation_, *request) : Answer{};
}

// ---- Client.

std::expected<ControlClient, std::string> ControlClient::connect(const fs::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return std::unexpected(addr.error());
  auto fd = connect_to(*addr);
  if (!fd) return std::unexpected(fmt::format("{}: {}", socket.string(), std::strerror(fd.error())));
  return ControlClient(std::move(*fd));
}

std::expected<Answer, std::string> ControlClient::call(const Request& request) {
  if (!send_all(fd_.get(), protocol::format_request(request))) return std::unexpected(std::string("connection lost"));
  return read_answer();
}

std::expected<Answer, std::string> ControlClient::call_raw(std::string_view line) {
  if (!send_all(fd_.get(), std::string(line) + "\n")) return std::unexpected(std::string("connection lost"));
  return read_answer();
}

std::expected<Answer, std::string> ControlClient::read_answer() {
  char chunk[65536];
  for (;;) {
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      auto answer = protocol::parse_answer(std::string_view(pending_).substr(0, newline));
      pending_.erase(0, newline + 1);
      if (!answer) return std::unexpected("a malformed answer: " + answer.error());
      return answer;
    }
    if (pending_.size() > protocol::kMaxLine) return std::unexpected(std::string("an answer too long"));
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("connection: {}", std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("connection closed"));
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<Answer, std::string> call(const fs::path& socket, const Request& request) {
  auto client = ControlClient::connect(socket);
  if (!client) return std::unexpected(client.error());
  return client->call(request);
}

}  // namespace ombrix_platform::automation
