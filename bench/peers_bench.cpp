// The program's own paths through its sync folder beside the on-demand mounts a Linux user already has, all
// against one private sshd serving the same tree in the same run:
//   the program (ombrix-windows) signed in over SFTP, its sync folder mounted;
//   sshfs;
//   rclone mount --vfs-cache-mode full --vfs-write-back 0s.
// Each round mounts each client afresh (a new program home, a new sshfs, rclone with a new cache folder), in an
// order that turns round by round, and measures through the mount:
//   ls -l of a never-listed folder of 10,000 files;
//   find over 100 folders of 100 files, never listed;
//   the first read of a 256 MiB file, and its second read;
//   cp of a 32 MiB file into the folder, until the server holds all of it;
//   and for the program only: Quit (SIGTERM) with those 20,000 placeholders in place, until the process has
//   ended (a Quit that takes longer than the limit is killed and its mount cleared).
// The server's own disk (ls -l and find on the served folder) is measured beside them. Every client's bytes are
// checked against the server's: each read against the server's file, each copy on the server against its
// source. The HTTP path: the program signed in to the test server, cp of the same 32 MiB file until the server
// holds it, against curl -T of the file to the same server.
// Printed: the median of the rounds for each figure and client, and the program's time as a ratio to the best
// peer's (at or below 1.00 is at or better than the best peer), and to curl's for the HTTP copy.
//
// Sizes and choices (environment): OMBRIX_PEERS_LIST files in the listed folder (10000), OMBRIX_PEERS_TREE
// folders of as many files for find (100), OMBRIX_PEERS_READ_MIB (256), OMBRIX_PEERS_COPY_MIB (32),
// OMBRIX_PEERS_ROUNDS (3), OMBRIX_PEERS_QUIT_LIMIT seconds (120), OMBRIX_PEERS_CLIENTS, a comma-separated
// choice of program, sshfs, rclone, http (all). A quick run, from the build folder:
//   OMBRIX_PEERS_LIST=1000 OMBRIX_PEERS_TREE=20 OMBRIX_PEERS_READ_MIB=32 OMBRIX_PEERS_COPY_MIB=8 OMBRIX_PEERS_ROUNDS=1 bench/peers_bench
// Needs /dev/fuse, sshfs and rclone (tools/install-deps bench).

#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/noise.hpp"
#include "bench/throughput.hpp"
#include "ombrix-core/engine/state.hpp"
#include "testing/platform/machine.hpp"
#include "testing/program.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrix_bench::median;
using ombrix_bench::timed;
using ombrix_testing::ProgramHome;
using ombrix_testing::Process;

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // not measured, or failed
constexpr double kKilled = std::numeric_limits<double>::infinity();   // a Quit that did not end in time

long setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

struct Sizes {
  long list = setting("OMBRIX_PEERS_LIST", 10'000);
  long tree = setting("OMBRIX_PEERS_TREE", 100);
  std::uint64_t read = static_cast<std::uint64_t>(setting("OMBRIX_PEERS_READ_MIB", 256)) << 20;
  std::uint64_t copy = static_cast<std::uint64_t>(setting("OMBRIX_PEERS_COPY_MIB", 32)) << 20;
  long rounds = std::max(1L, setting("OMBRIX_PEERS_ROUNDS", 3));
  std::chrono::seconds quit_limit{setting("OMBRIX_PEERS_QUIT_LIMIT", 120)};
};

bool chosen(const std::string& client) {
  const char* v = std::getenv("OMBRIX_PEERS_CLIENTS");
  if (!v || !*v) return true;
  std::string list = std::string(",") + v + ",";
  return list.find("," + client + ",") != std::string::npos;
}

std::string quote(const fs::path& p) { return ProgramHome::quote(p.string()); }

// Whether a file system is mounted at `point` now.
bool mounted_at(const fs::path& point) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, where, rest;
  while (mounts >> device >> where && std::getline(mounts, rest))
    if (where == point.string()) return true;
  return false;
}

// Waits for `cond` with a deadline, looking often: the time it took is measured by the caller.
bool wait_for(const std::function<bool()>& cond, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether two files hold the same bytes.
bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
  }
}

// Runs `command` (a listing piped into `wc -l`) and gives its time; throws when the count is not `expected`.
double counted(const std::string& command, long expected) {
  std::pair<int, std::string> out;
  double s = timed([&] { out = ombrix_testing::run_shell(command + " | wc -l"); });
  if (out.first != 0) throw std::runtime_error("failed: " + command);
  long got = std::strtol(out.second.c_str(), nullptr, 10);
  if (got != expected) throw std::runtime_error(fmt::format("{}: {} lines, expected {}", command, got, expected));
  return s;
}

// The figures of one client, every round's value in seconds.
enum Figure { kList, kFind, kFirstRead, kSecondRead, kCopy, kQuit, kFigures };
constexpr const char* kFigureNames[kFigures] = {
    "ls -l of a never-listed folder", "find over a never-listed tree", "first read", "second read",
    "copy in, until the server holds it", "Quit, the placeholders in place"};
using Results = std::map<std::string, std::vector<std::vector<double>>>;  // client -> figure -> rounds

// The private sshd, the tree it serves, a key and known_hosts that let the clients in.
struct World {
  Sizes sizes;
  ombrix_testing::ScratchDir dir{"ombrix-bench-peers"};
  ombrix_testing::Sshd sshd{dir / "server"};
  fs::path tree = sshd.root() / "tree";
  fs::path key = dir / "id_ed25519";
  fs::path known_hosts = dir / "known_hosts";
  fs::path source = dir / "source.bin";  // what is copied in
  long walk_entries = 0;                  // what find prints for the tree

  World() {
    ombrix_testing::make_ssh_key(key, "ed25519");
    sshd.authorize(key);
    ombrix_testing::write_file(known_hosts, sshd.known_hosts_line());
    fs::create_directories(tree / "wide");
    for (long i = 0; i < sizes.list; ++i) std::ofstream(tree / "wide" / fmt::format("file-{:05}.txt", i)) << "entry";
    walk_entries = 1;
    for (long d = 0; d < sizes.tree; ++d) {
      fs::path folder = tree / "walk" / fmt::format("folder-{:03}", d);
      fs::create_directories(folder);
      ++walk_entries;
      for (long f = 0; f < sizes.tree; ++f, ++walk_entries)
        std::ofstream(folder / fmt::format("file-{:03}.txt", f)) << "entry";
    }
    ombrix_bench::write_noise(tree / "big.bin", sizes.read, 0, 0);
    ombrix_bench::write_noise(source, sizes.copy, 0, sizes.copy);  // other bytes than big.bin's
  }

  std::string sftp_url() const {
    return fmt::format("sftp://{}@127.0.0.1:{}/tree", sshd.user(), sshd.port());
  }
};

// One client's mount for one round: started by `mount`, ended by `unmount`.
struct Client {
  std::string name;
  std::function<fs::path(World&, const fs::path& scratch)> mount;  // the mounted folder
  std::function<std::optional<double>(World&, std::chrono::seconds limit)> quit;  // none: not measured
  std::function<void()> unmount;
};

// Runs a FUSE client in the foreground as a child of ours, mounted at `point`; it ends when unmounted.
struct ForegroundMount {
  std::optional<Process> process;
  fs::path point;

  void start(std::vector<std::string> argv, const fs::path& at, const fs::path& log) {
    point = at;
    fs::create_directories(point);
    process.emplace(Process::spawn(std::move(argv), {.log = log}));
    if (!wait_for([&] { return mounted_at(point); }, 30s))
      throw std::runtime_error("not mounted: " + ombrix_testing::read_file(log));
  }
  void stop() {
    if (!process) return;
    if (mounted_at(point)) (void)std::system(("fusermount3 -u " + quote(point) + " 2>/dev/null").c_str());
    process->stop(30s);
    if (mounted_at(point)) (void)std::system(("fusermount3 -u -z " + quote(point)).c_str());
    process.reset();
  }
};

// The program signed in to `url` on a home of its own, its sync folder mounted.
struct ProgramRun {
  std::optional<ProgramHome> home;
  std::optional<Process> process;

  fs::path start(const std::string& url, const std::string& token, const World* ssh) {
    home.emplace("ombrix-bench-peers-program");
    if (ssh) {
      fs::path dot_ssh = home->profile() / ".ssh";
      fs::create_directories(dot_ssh);
      fs::copy_file(ssh->key, dot_ssh / "id_ed25519");
      fs::copy_file(fs::path(ssh->key.string() + ".pub"), dot_ssh / "id_ed25519.pub");
      fs::copy_file(ssh->known_hosts, dot_ssh / "known_hosts");
    }
    process.emplace(home->start({"--server", url, "--token", token}));
    if (!home->wait_logged(home->connected_message(), 120s))
      throw std::runtime_error("the program did not connect:\n" + home->log());
    return home->root();
  }
  // SIGTERM, then the time until the process has ended; none when it had to be killed after `limit`.
  std::optional<double> quit(std::chrono::seconds limit) {
    int status = 0;
    double s = timed([&] { status = process->stop(limit); });
    process.reset();
    bool ended = WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL);
    clear();
    if (!ended) return std::nullopt;
    return s;
  }
  void stop() {
    if (process) process->stop(120s);
    process.reset();
    clear();
    home.reset();
  }
  void clear() {
    if (home && home->mounted()) (void)std::system(("fusermount3 -u -z " + quote(home->root())).c_str());
  }
};

Client program_client(ProgramRun& run) {
  return {"program",
          [&run](World& w, const fs::path&) { return run.start(w.sftp_url(), "unused", &w); },
          [&run](World&, std::chrono::seconds limit) { return run.quit(limit); },
          [&run] { run.stop(); }};
}

Client sshfs_client(ForegroundMount& m) {
  return {"sshfs",
          [&m](World& w, const fs::path& scratch) {
            m.start({"sshfs", "-f", "-F", "/dev/null", "-p", std::to_string(w.sshd.port()), "-o",
                     fmt::format("IdentityFile={},UserKnownHostsFile={},StrictHostKeyChecking=yes,BatchMode=yes",
                                 w.key.string(), w.known_hosts.string()),
                     w.sshd.user() + "@127.0.0.1:tree", (scratch / "mnt").string()},
                    scratch / "mnt", scratch / "sshfs.log");
            return m.point;
          },
          nullptr, [&m] { m.stop(); }};
}

Client rclone_client(ForegroundMount& m) {
  return {"rclone",
          [&m](World& w, const fs::path& scratch) {
            m.start({"rclone", "mount",
                     fmt::format(":sftp,host=127.0.0.1,port={},user={},key_file={},known_hosts_file={}:tree",
                                 w.sshd.port(), w.sshd.user(), w.key.string(), w.known_hosts.string()),
                     (scratch / "mnt").string(), "--vfs-cache-mode", "full", "--vfs-write-back", "0s",
                     "--cache-dir", (scratch / "cache").string(), "--config", (scratch / "rclone.conf").string()},
                    scratch / "mnt", scratch / "rclone.log");
            return m.point;
          },
          nullptr, [&m] { m.stop(); }};
}

// Copies `source` to `into` and waits until `server_file` holds all of it: the time from the start of the copy
// to then, and of that the time cp took. "Then" is when the server's file was first seen at its full size with
// the right bytes: the comparison of the bytes, which takes as long as a part of an upload, is not counted (curl's
// figure has none).
std::pair<double, double> copy_until_held(const fs::path& source, const fs::path& into, const fs::path& server_file) {
  const auto start = std::chrono::steady_clock::now();
  const double cp = timed([&] { ombrix_bench::shell("cp " + quote(source) + " " + quote(into)); });
  std::chrono::steady_clock::time_point held;
  if (!wait_for([&] {
        std::error_code ec;
        held = std::chrono::steady_clock::now();
        return fs::file_size(server_file, ec) == fs::file_size(source) && same_content(source, server_file);
      }, 600s))
    throw std::runtime_error("the server never held the whole copy of " + into.string());
  return {std::chrono::duration<double>(held - start).count(), cp};
}

// One round of one client: each figure in seconds (NaN where it failed or is not measured).
std::vector<double> round_of(World& w, Client& c, int round) {
  std::vector<double> r(kFigures, kNone);
  ombrix_testing::ScratchDir scratch("ombrix-bench-peers-" + c.name);
  try {
    fs::path root = c.mount(w, scratch.path());
    // What earlier rounds wrote (or freed) goes to the disk before anything is measured: a client that stores
    // what it reads must not pay for another's write-back.
    ::sync();
    r[kList] = counted("ls -l " + quote(root / "wide"), w.sizes.list + 1);
    r[kFind] = counted("find " + quote(root / "walk"), w.walk_entries);
    std::uint64_t got = 0;
    ::sync();
    r[kFirstRead] = timed([&] { got = ombrix_bench::read_all(root / "big.bin"); });
    if (got != w.sizes.read) throw std::runtime_error(fmt::format("first read: {} bytes", got));
    r[kSecondRead] = timed([&] { got = ombrix_bench::read_all(root / "big.bin"); });
    if (got != w.sizes.read) throw std::runtime_error(fmt::format("second read: {} bytes", got));
    if (!same_content(root / "big.bin", w.tree / "big.bin")) throw std::runtime_error("read other bytes");
    std::string name = fmt::format("up-{}-{}.bin", c.name, round);
    auto [copy, cp] = copy_until_held(w.source, root / name, w.tree / name);
    r[kCopy] = copy;
    std::fprintf(stderr, "%s, round %d: cp took %.2f s of the copy in\n", c.name.c_str(), round + 1, cp);
    if (c.quit) {
      auto q = c.quit(w, w.sizes.quit_limit);
      r[kQuit] = q ? *q : kKilled;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s, round %d: %s\n", c.name.c_str(), round + 1, e.what());
  }
  c.unmount();
  return r;
}

std::string seconds(double s) {
  if (std::isnan(s)) return "-";
  if (std::isinf(s)) return "killed";
  return fmt::format("{:.2f} s", s);
}

void print_table(const World& w, const Results& results, const std::vector<double>& disk_list,
                 const std::vector<double>& disk_find) {
  std::printf("\npeers: medians of %ld round(s); the ratio is the program's time to the best peer's (goal <= 1)\n",
              w.sizes.rounds);
  std::printf("  ls -l: %ld files; find: %ld folders of %ld files; read %llu MiB; copy %llu MiB\n", w.sizes.list,
              w.sizes.tree, w.sizes.tree, static_cast<unsigned long long>(w.sizes.read >> 20),
              static_cast<unsigned long long>(w.sizes.copy >> 20));
  std::printf("%-36s %20s %20s %20s %12s %6s\n", "figure", "program", "sshfs", "rclone", "server disk", "ratio");
  auto med = [&](const std::string& client, int f) {
    auto it = results.find(client);
    if (it == results.end()) return kNone;
    std::vector<double> v;
    for (double x : it->second[f]) {
      if (std::isnan(x)) return kNone;  // a failed round: no figure
      v.push_back(x);
    }
    return v.empty() ? kNone : median(v);
  };
  for (int f = 0; f < kFigures; ++f) {
    double ours = med("program", f), best = kNone;
    for (const char* peer : {"sshfs", "rclone"}) {
      double p = med(peer, f);
      if (!std::isnan(p) && (std::isnan(best) || p < best)) best = p;
    }
    std::string disk = f == kList ? seconds(median(disk_list)) : f == kFind ? seconds(median(disk_find)) : "";
    std::string ratio = std::isnan(ours) || std::isnan(best) || std::isinf(ours) ? "" : fmt::format("{:.2f}", ours / best);
    auto cell = [&](double s) {
      if ((f == kFirstRead || f == kSecondRead) && std::isfinite(s))
        return fmt::format("{} ({:.0f} MiB/s)", seconds(s), static_cast<double>(w.sizes.read >> 20) / s);
      return seconds(s);
    };
    std::printf("%-36s %20s %20s %20s %12s %6s\n", kFigureNames[f], cell(ours).c_str(), cell(med("sshfs", f)).c_str(),
                cell(med("rclone", f)).c_str(), disk.c_str(), ratio.c_str());
  }
}

// The HTTP path: the program against the test server, cp until the server holds it, beside curl -T.
void http_copy(const Sizes& sizes, const fs::path& source) {
  ombrix_testing::QuillmereServer server;
  std::vector<double> ours, ours_cp, curl;
  std::string command = "curl -sS --fail -o /dev/null -X POST -H 'Expect:' -H 'Authorization: Bearer " +
                        server.token() + "' -T " + quote(source) + " '" + server.url() +
                        "/api/files/cat?path=%2Fcurl.bin'";
  for (long round = 0; round < sizes.rounds; ++round) {
    curl.push_back(timed([&] { ombrix_bench::shell(command); }));
    if (!same_content(source, server.root() / "curl.bin")) throw std::runtime_error("curl stored other bytes");
    ProgramRun run;
    try {
      fs::path root = run.start(server.url(), server.token(), nullptr);
      std::string name = fmt::format("up-{}.bin", round);
      auto [copy, cp] = copy_until_held(source, root / name, server.root() / name);
      ours.push_back(copy);
      ours_cp.push_back(cp);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "program over HTTP, round %ld: %s\n", round + 1, e.what());
    }
    run.stop();
  }
  std::printf("\nHTTP copy in of %llu MiB, until the server holds it (medians of %ld round(s)):\n",
              static_cast<unsigned long long>(sizes.copy >> 20), sizes.rounds);
  if (ours.size() != curl.size()) {
    std::printf("  program failed; curl -T %s\n", seconds(median(curl)).c_str());
    return;
  }
  // What is left once the copy into the folder and the engine's quiet time after the last change are taken off:
  // the upload, from the change's arrival to the server's last byte.
  const double quiet = std::chrono::duration<double>(ombrix_core::engine::state::kQuiet).count();
  std::printf("  program %s (cp into the folder %s, quiet time %.2f s, the rest %s), curl -T %s, ratio %.2f"
              " (goal <= 1.20)\n",
              seconds(median(ours)).c_str(), seconds(median(ours_cp)).c_str(), quiet,
              seconds(median(ours) - median(ours_cp) - quiet).c_str(), seconds(median(curl)).c_str(),
              median(ours) / median(curl));
}

}  // namespace

int main() {
  std::string why;
  if (!ombrix_platform::testing::TestMachine::can_mount(&why)) {
    std::printf("peers: skipped, FUSE cannot mount here: %s\n", why.c_str());
    return 0;
  }
  for (const char* tool : {"sshfs", "rclone", "fusermount3"}) {
    if (std::system(fmt::format("command -v {} >/dev/null", tool).c_str()) != 0) {
      std::printf("peers: skipped, %s is missing (tools/install-deps bench installs it)\n", tool);
      return 0;
    }
  }
  World w;
  ProgramRun program;
  ForegroundMount sshfs, rclone;
  std::vector<Client> clients;
  if (chosen("program")) clients.push_back(program_client(program));
  if (chosen("sshfs")) clients.push_back(sshfs_client(sshfs));
  if (chosen("rclone")) clients.push_back(rclone_client(rclone));

  Results results;
  std::vector<double> disk_list, disk_find;
  for (long round = 0; round < w.sizes.rounds; ++round) {
    disk_list.push_back(counted("ls -l " + quote(w.tree / "wide"), w.sizes.list + 1));
    disk_find.push_back(counted("find " + quote(w.tree / "walk"), w.walk_entries));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[(i + static_cast<std::size_t>(round)) % clients.size()];
      auto r = round_of(w, c, static_cast<int>(round));
      auto& mine = results[c.name];
      mine.resize(kFigures);
      for (int f = 0; f < kFigures; ++f)
        if (f != kQuit || c.quit) mine[f].push_back(r[f]);
      std::fprintf(stderr, "round %ld %s: ls %s, find %s, read %s / %s, copy %s, quit %s\n", round + 1,
                   c.name.c_str(), seconds(r[kList]).c_str(), seconds(r[kFind]).c_str(), seconds(r[kFirstRead]).c_str(),
                   seconds(r[kSecondRead]).c_str(), seconds(r[kCopy]).c_str(), seconds(r[kQuit]).c_str());
    }
  }
  print_table(w, results, disk_list, disk_find);
  if (chosen("http")) http_copy(w.sizes, w.source);
  return 0;
}
