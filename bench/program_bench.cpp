// The program whole, signed in to the local test server serving a tree of 100,000 entries (100 folders of 1,000
// files; OMBRIX_BENCH_ENTRIES changes the count), headless, its sync folder mounted:
// - the time from the start of the process to "sync root {} connected", on a first start and on a start after
//   a run that was killed with every placeholder of the tree on disk (counters connect_s, restart_connect_s);
// - `find` through the mount (which populates every folder from the server) against `find` on the server's
//   own folder, both measured here (ratio walk_vs_find, and walk_s, find_s);
// - Quit (SIGTERM) of the program started again with the whole tree on disk as placeholders: the time until
//   the process has ended (quit_s, goal under 10 s; quit_ended 0: it had to be killed after 120 s), whether the
//   sync folder was left unmounted (quit_unmounted 1) and emptied of placeholders (quit_vacuumed 1: else a vacuum
//   out of time left the rest for the next start);
// - Logout from the tray of the program started again and walked again, so that the whole tree is on disk as
//   placeholders: the time until the tray says "not signed in" (logout_s, goal under 10 s; logout_ended 0: not
//   within 120 s), with the sync folder emptied (logout_emptied 1); then Quit, and whether the folder was left
//   unmounted (logout_unmounted 1);
// - the program's resident memory once the whole tree is placeholders and it is idle (rss_MiB, goal under
//   200), against that of the test server that served the same tree (ratio rss_vs_server).
// Needs /dev/fuse.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "testing/eventually.hpp"
#include "testing/platform/machine.hpp"
#include "testing/program.hpp"
#include "testing/quillmere_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ombrix_testing::ProgramHome;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resident memory of a process, in MiB.
double rss_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Runs `find` on `dir`: its time and how many entries it listed.
std::pair<double, long> find(const fs::path& dir) {
  auto start = Clock::now();
  auto [status, out] = ombrix_testing::run_shell("find " + ProgramHome::quote(dir.string()) + " | wc -l");
  return {seconds_since(start), status == 0 ? std::stol(out) : -1};
}

long entries_wanted() {
  if (const char* v = std::getenv("OMBRIX_BENCH_ENTRIES")) return std::strtol(v, nullptr, 10);
  return 100'000;
}

void BM_ProgramWithALargeTree(benchmark::State& state) {
  if (!ombrix_platform::testing::TestMachine::can_mount(nullptr)) {
    state.SkipWithError("FUSE cannot mount here");
    return;
  }
  ombrix_testing::QuillmereServer server;
  long folders = std::max(1L, entries_wanted() / 1000), per_folder = entries_wanted() / folders;
  for (long d = 0; d < folders; ++d) {
    fs::path folder = server.root() / fmt::format("folder {:03}", d);
    fs::create_directories(folder);
    for (long f = 0; f < per_folder; ++f) std::ofstream(folder / fmt::format("file {:04}.txt", f)) << "x";
  }
  ProgramHome home("ombrix-bench-program");
  auto [find_s, local_entries] = find(server.root());

  for (auto _ : state) {
    auto start = Clock::now();
    auto program = home.start({"--server", server.url(), "--token", server.token()});
    if (!home.wait_logged(home.connected_message(), 120s)) {
      std::fprintf(stderr, "%s", home.log().c_str());
      state.SkipWithError("the program did not connect");
      return;
    }
    double connect_s = seconds_since(start);
    auto [walk_s, mounted_entries] = find(home.root());
    state.SetIterationTime(walk_s);
    // Idle: the populations are over and the sweeps have run; give the allocator a moment to settle.
    std::this_thread::sleep_for(5s);
    double rss = rss_mib(program.pid());
    double server_rss = rss_mib(server.pid());

    // A start with the whole tree on disk as placeholders: the run before was killed.
    ombrix_testing::crash(program, home.root());
    fs::remove(home.log_file());
    start = Clock::now();
    auto again = home.start({"--server", server.url(), "--token", server.token()});
    bool connected = home.wait_logged(home.connected_message(), 120s);
    double restart_s = seconds_since(start);
    if (!connected) {
      again.stop(120s);
      state.SkipWithError("the program did not connect again");
      return;
    }
    // Quit with every placeholder of the tree in place (SIGTERM asks the program to quit, as the tray's Quit).
    start = Clock::now();
    int quit_status = again.stop(120s);
    double quit_s = seconds_since(start);
    bool unmounted = !home.mounted();
    bool ended = ProgramHome::exit_code(quit_status) == 0;
    bool vacuumed = ended && home.log().find("out of time") == std::string::npos;
    if (!ended) std::fprintf(stderr, "the program did not end by itself on SIGTERM\n");

    // Logout with every placeholder of the tree in place: signed in again and walked again first.
    fs::remove(home.log_file());
    auto third = home.start({"--server", server.url(), "--token", server.token()});
    if (!home.wait_logged(home.connected_message(), 120s)) {
      third.stop(120s);
      state.SkipWithError("the program did not connect for the Logout");
      return;
    }
    auto [rewalk_s, rewalked] = find(home.root());
    bool chosen = home.automate({"tray-click", "right"}).first &&
                  ombrix_testing::eventually([&] { return home.automate({"menu"}).second.find("Logout") != std::string::npos; }) &&
                  (start = Clock::now(), home.automate({"menu-choose", "Logout"}).first);
    bool logged_out = chosen && ombrix_testing::eventually([&] {
      return home.automate({"tray"}).second.starts_with("Quillmere — not signed in");
    }, 120s);
    double logout_s = seconds_since(start);
    std::error_code ec;
    bool logout_emptied = logged_out && fs::is_empty(home.root(), ec);
    int after_logout = third.stop(120s);
    bool logout_unmounted = !home.mounted() && ProgramHome::exit_code(after_logout) == 0;

    state.counters["entries"] = static_cast<double>(mounted_entries);
    state.counters["connect_s"] = connect_s;
    state.counters["restart_connect_s"] = restart_s;
    state.counters["walk_s"] = walk_s;
    state.counters["find_s"] = find_s;
    state.counters["walk_vs_find"] = walk_s / find_s;
    state.counters["rss_MiB"] = rss;
    state.counters["rss_vs_server"] = rss / server_rss;
    state.counters["quit_s"] = quit_s;
    state.counters["quit_ended"] = ended ? 1 : 0;
    state.counters["quit_unmounted"] = unmounted ? 1 : 0;
    state.counters["quit_vacuumed"] = vacuumed ? 1 : 0;
    state.counters["logout_s"] = logout_s;
    state.counters["logout_ended"] = logged_out ? 1 : 0;
    state.counters["logout_emptied"] = logout_emptied ? 1 : 0;
    state.counters["logout_unmounted"] = logout_unmounted ? 1 : 0;
    std::printf("%ld entries (find on the server's folder: %ld): connected after %.2f s (%.2f s with the tree on disk);"
                " find through the mount %.2f s, on the server's folder %.3f s (ratio %.0f); idle resident memory"
                " %.1f MiB (goal under 200), the test server's %.1f MiB; Quit with the tree in place %.2f s (goal under"
                " 10 s), %s, %s; Logout with the tree in place (%ld entries walked again in %.2f s) %.2f s (goal under"
                " 10 s), %s, then Quit: %s\n",
                mounted_entries, local_entries, connect_s, restart_s, walk_s, find_s, walk_s / find_s, rss,
                server_rss, quit_s, unmounted ? "unmounted" : "STILL MOUNTED",
                vacuumed ? "every placeholder removed" : ended ? "the rest left for the next start" : "killed",
                rewalked, rewalk_s, logout_s,
                !logged_out ? "NOT ENDED" : logout_emptied ? "the folder emptied" : "THE FOLDER NOT EMPTIED",
                logout_unmounted ? "unmounted" : "STILL MOUNTED");
  }
}
BENCHMARK(BM_ProgramWithALargeTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
