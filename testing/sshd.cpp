#include "testing/sshd.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "testing/net.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_testing {

namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& p) {
  std::string s = read_file(p);
  return s.substr(0, s.find('\n'));
}

// A process as the process table shows it now. Its id and its start (clock ticks after boot) tell it apart
// from a later process that gets the same id once it has ended and been reaped.
struct TableEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  unsigned long long start = 0;
};

std::optional<TableEntry> table_entry(pid_t pid) {
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 > stat.size()) return std::nullopt;
  // After the name: state, ppid, then 17 fields up to the start time.
  std::istringstream rest(stat.substr(close_paren + 2));
  TableEntry entry{.pid = pid};
  std::string state, skipped;
  rest >> state >> entry.ppid;
  for (int i = 0; i < 17; ++i) rest >> skipped;
  rest >> entry.start;
  if (!rest) return std::nullopt;
  return entry;
}
}  // namespace

void make_ssh_key(const fs::path& path, const std::string& type, const std::string& passphrase) {
  Process keygen = Process::spawn({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "", "-f", path.string()});
  if (keygen.wait() != 0) throw std::runtime_error("ssh-keygen failed for " + path.string());
}

Sshd::Sshd(fs::path dir, std::vector<std::string> extra_config)
    : dir_(std::move(dir)), root_(dir_ / "root"), process_([&] {
        fs::create_directories(dir_ / "root");
        make_ssh_key(dir_ / "host_key", "ed25519");
        write_file(dir_ / "authorized_keys", "");
        port_ = free_port();
        std::ostringstream c;
        c << "Port " << port_ << "\n"
          << "ListenAddress 127.0.0.1\n"
          << "HostKey " << (dir_ / "host_key").string() << "\n"
          << "PidFile none\n"
          << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
          << "StrictModes no\n"
          << "UsePAM no\n"
          << "PasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\n"
          << "PubkeyAuthentication yes\n"
          << "PermitRootLogin prohibit-password\n"
          << "LogLevel DEBUG3\n";
        // In-process: an external subsystem starts through the user's login shell and its start-up files,
        // which on a busy machine can take seconds.
        bool own_subsystem = false;
        for (const auto& line : extra_config) own_subsystem |= line.starts_with("Subsystem sftp ");
        if (!own_subsystem) c << "Subsystem sftp internal-sftp -d " << root_.string() << "\n";
        for (const auto& line : extra_config) c << line << "\n";
        write_file(dir_ / "sshd_config", c.str());
        // sshd refuses to start without its privilege separation folder.
        std::error_code ec;
        fs::create_directories("/run/sshd", ec);
        // -E: the log goes to a file of ours, not to the system's log; so does anything it writes before.
        return Process::spawn({"/usr/sbin/sshd", "-D", "-E", (dir_ / "sshd.log").string(), "-f",
                               (dir_ / "sshd_config").string()},
                              {.log = dir_ / "sshd.log"});
      }()) {
  if (!wait_for_listener(port_)) throw std::runtime_error("sshd did not start: " + log());
}

std::string Sshd::user() const {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

std::string Sshd::known_hosts_line() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + first_line(dir_ / "host_key.pub") + "\n";
}

void Sshd::authorize(const fs::path& key) const {
  std::ofstream out(dir_ / "authorized_keys", std::ios::app);
  out << first_line(fs::path(key.string() + ".pub")) << "\n";
}

std::string Sshd::log() const { return read_file(dir_ / "sshd.log"); }

std::size_t Sshd::signal_sessions(int signal) const {
  // The listener's children and theirs, as the table shows them now. The listener is our own child; the
  // children of a session process count only when its id named that same process before and after the look.
  auto same = [](const TableEntry& process) {
    auto now = table_entry(process.pid);
    return now && now->start == process.start;
  };
  std::vector<TableEntry> found = {TableEntry{.pid = process_.pid()}};
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0 && !same(found[i])) continue;
    std::vector<TableEntry> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto process = table_entry(static_cast<pid_t>(std::stoi(name)));
      if (process && process->ppid == found[i].pid) children.push_back(*process);
    }
    if (i == 0 || same(found[i])) found.insert(found.end(), children.begin(), children.end());
  }
  // A process found above may have ended since, and its id gone to a process of someone else: each is
  // signalled through a descriptor of its own, and only when the id still names the process that was found.
  std::size_t signalled = 0;
  for (std::size_t i = 1; i < found.size(); ++i) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, found[i].pid, 0));
    if (fd < 0) continue;
    if (same(found[i]) && ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0) ++signalled;
    ::close(fd);
  }
  return signalled;
}

void Sshd::drop_connections() const { signal_sessions(SIGKILL); }

}  // namespace ombrix_testing
