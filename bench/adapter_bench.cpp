// The adapter over the platform, each against a reference measured in the same run:
// - reconciliation of one folder of N in-sync placeholders against the server's listing of it, and the tree
//   sweep of N placeholders (100 files a folder), in process over the in-memory back-end, against `find`
//   printing the size and time of every entry of the same tree (ratio = our time / find's); at 25,000 and
//   100,000 entries, each reported as seconds per 100,000 entries, so that the two sizes show whether the
//   work is linear (target under 2 s per 100,000);
// - the first read of a dehydrated 256 MiB file through the mount, served by the adapter from the test
//   server, against curl of the same file from the same server writing it into a file beside the root
//   (ratio = curl's time / ours, target at least 0.8): the first read stores the bytes in the file too.
//   ratio_to_null compares with curl writing nothing (`-o /dev/null`), which the first read cannot match
//   where storing 256 MiB costs more than receiving them; medians of seven rounds after a warm-up round;
// - `ls -l` of a folder of 10,000 server entries never opened before, through the mount (the population
//   lists it on the server and places every entry), against `ls -l` of the server's own folder;
// - `rm -rf` of a tree of 10,000 placeholders (10 folders of 1,000, each listed) through the mount, where
//   every removal is journaled and stored in the ledger before `rm` is answered, against `rm -rf` of a copy of
//   the same tree on the disk beside it (ratio = our time / rm's on the disk). Goal: s_per_tree within 1.5
//   times what the same run gave before removals were stored (7.1 s where that was measured).
// The mounted ones need /dev/fuse. OMBRIX_BENCH_BYTES sets the size of the first read (default 256 MiB).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/throughput.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/adapter/adapter.hpp"
#include "ombrix-windows/adapter/reconcile.hpp"
#include "ombrix-windows/adapter/system.hpp"
#include "ombrix-windows/wire/shell.hpp"
#include "platform/automation/automation.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/host/host.hpp"
#include "platform/win32/path.hpp"
#include "testing/adapter/mounted_session.hpp"
#include "testing/fake_backend.hpp"
#include "testing/platform/machine.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace adapter = ombrix_windows::adapter;
namespace cf = ombrix_platform::cloud_files;
namespace win32 = ombrix_platform::win32;
using ombrix_bench::median;
using ombrix_bench::read_all;
using ombrix_bench::shell;
using ombrix_bench::timed;
using ombrix_core::RelPath;
using ombrix_platform::testing::TestMachine;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// --- In process ---------------------------------------------------------------------------------------------------

// An adapter over the in-memory back-end, its root registered and served in process (the root is its own
// backing folder, nothing mounted), and a program that opens folders as Explorer does.
struct InProcess {
  ombrix_core::runtime::Runtime rt{4};
  TestMachine machine{TestMachine::Serving::InProcess, std::chrono::minutes(10)};
  std::shared_ptr<ombrix_core::runtime::ManualClock> clock = std::make_shared<ombrix_core::runtime::ManualClock>();
  std::shared_ptr<ombrix_testing::FakeBackend> server = std::make_shared<ombrix_testing::FakeBackend>(clock);
  ombrix_testing::ScratchDir dir{"ombrix-bench-adapter"};
  fs::path local = dir / "Quillmere";
  std::string id = fmt::format("AdapterBench!{}", ::getpid());
  std::shared_ptr<adapter::Adapter> adapter;
  std::optional<ombrix_windows::wire::Connection> connection;
  std::unique_ptr<ombrix_platform::automation::Automation> program;

  InProcess() {
    fs::create_directories(local);
    fs::create_directories(dir / "data");
    auto registered = ombrix_windows::wire::shell::register_root(
        win32::platform_path(local),
        {.id = id, .display_name = "Quillmere", .icon = ombrix_windows::wire::shell::default_icon()});
    if (!registered) die("register: " + registered.error().text);
    auto made = adapter::Adapter::create(ombrix_core::remote::Remote(server), rt, local, dir / "data", {.clock = clock});
    if (!made) die("adapter: " + made.error().text);
    adapter = std::move(*made);
    auto connected = adapter::System(*adapter).connect(local);
    if (!connected) die("connect: " + connected.error().text);
    connection.emplace(std::move(*connected));
    program = std::make_unique<ombrix_platform::automation::Automation>(ombrix_platform::host::served(local));
  }
  ~InProcess() {
    connection.reset();
    program.reset();
    adapter::release_adapter(adapter);
    (void)ombrix_windows::wire::shell::unregister(id);
  }

  // Opens the folder as Explorer does: the platform asks the adapter to populate it.
  void open(const std::string& rel) {
    if (!program->list(RelPath(rel))) die("list " + rel);
  }
};

// `files` server files in folders of `per_folder` below /t, every folder opened (so its placeholders exist,
// in sync and without data); the folders' paths.
std::vector<std::string> tree(InProcess& w, std::size_t files, std::size_t per_folder) {
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < files; ++i) {
    if (i % per_folder == 0) folders.push_back(fmt::format("t/d{:04}", i / per_folder));
    w.server->put_file(fmt::format("/{}/f{:06}.txt", folders.back(), i), "x");
  }
  w.open("");
  w.open("t");
  for (const auto& f : folders) w.open(f);
  return folders;
}

// Seconds of `find` printing every entry's size and time below `dir`.
double find_all(const fs::path& dir) {
  return timed([&] { shell("find '" + dir.string() + "' -printf '%s %T@\\n'"); });
}

void per_100k(benchmark::State& state, std::size_t entries, double ours, double reference) {
  auto runs = static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["s_per_100k"] = ours / runs * 100'000.0 / static_cast<double>(entries);
  state.counters["find_s_per_100k"] = reference / runs * 100'000.0 / static_cast<double>(entries);
  state.counters["ratio"] = ours / reference;
}

void BM_ReconcileFolder(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  InProcess w;
  auto folders = tree(w, n, n);
  RelPath dir(folders.front());
  auto listing = ombrix_core::runtime::block_on(w.rt, w.server->ls(dir.as_dir()));
  if (!listing || listing->size() != n) return state.SkipWithError("listing");
  auto abs = w.adapter->abs(dir);
  w.server->take_calls();
  double ours = 0, reference = 0;
  for (auto _ : state) {
    reference += find_all(w.local / folders.front());
    auto given = *listing;
    double s = timed([&] {
      if (!adapter::Reconcile(*w.adapter).dir(dir, abs, std::move(given))) state.SkipWithError("reconcile failed");
    });
    ours += s;
    state.SetIterationTime(s);
  }
  if (!w.server->take_calls().empty()) state.SkipWithError("an in-sync folder cost a server call");
  per_100k(state, n, ours, reference);
}
BENCHMARK(BM_ReconcileFolder)->Arg(25'000)->Arg(100'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Sweep(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  InProcess w;
  tree(w, n, 100);
  double ours = 0, reference = 0;
  for (auto _ : state) {
    reference += find_all(w.local);
    double s = timed([&] {
      if (!adapter::Reconcile(*w.adapter).sweep().empty()) state.SkipWithError("the sweep released a clean file");
    });
    ours += s;
    state.SetIterationTime(s);
  }
  per_100k(state, n, ours, reference);
}
BENCHMARK(BM_Sweep)->Arg(25'000)->Arg(100'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Through the mount --------------------------------------------------------------------------------------------

// The test server and a session connected to it as the program does, its root served through a FUSE mount.
struct Mounted : ombrix_testing::MountedSession {
  Mounted() : MountedSession("ombrix-bench-mounted", std::chrono::minutes(2)) {}
  // False when FUSE cannot mount here. What the server holds is made before.
  bool start() {
    if (!TestMachine::can_mount(nullptr)) return false;
    if (auto started = MountedSession::start(); !started) die("session: " + started.error().text);
    return true;
  }
};

void BM_FirstRead256MiB(benchmark::State& state) {
  Mounted m;
  const std::uint64_t size = ombrix_bench::bench_bytes(std::uint64_t{1} << 30) / 4;
  ombrix_bench::write_noise_file(m.server.root() / "big.bin", size);
  if (!m.start()) return state.SkipWithError("FUSE cannot mount here");
  fs::path file = m.root / "big.bin";
  std::string curl_to_null = "curl -sS --fail -o /dev/null -H 'Authorization: Bearer " + m.server.token() + "' '" +
                     m.server.url() + "/api/files/cat?path=%2Fbig.bin'";
  if (fs::file_size(file) != size) return state.SkipWithError("the placeholder has the wrong size");
  // curl writing into a file beside the root: what the first read does too (the bytes land in the file).
  std::string curl_to_file = curl_to_null;
  curl_to_file.replace(curl_to_file.find("/dev/null"), 9, "'" + (m.dir / "curl.bin").string() + "'");
  // Frees the file's data again once the kernel has let go of it (a moment after the reader closed it).
  auto dehydrate = [&]() -> bool {
    win32::Hresult hr = win32::kOk;
    for (int attempt = 0; attempt < 100; ++attempt) {
      cf::ProtectedHandle h;
      hr = cf::open_file_with_oplock(win32::platform_path(file), cf::open_flags::kWriteAccess, &h);
      if (win32::succeeded(hr)) {
        hr = cf::dehydrate_placeholder(h, 0, -1, 0);
        cf::close_handle(h);
      }
      if (win32::succeeded(hr)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // One round of each, untimed: the first writes of a run land in memory the machine has not used yet, a
  // cost the later rounds do not pay.
  shell(curl_to_file);
  fs::remove(m.dir / "curl.bin");
  if (read_all(file) != size || !dehydrate()) return state.SkipWithError("the warm-up round failed");
  // Medians: a round that meets the disk's write-back of an earlier one says little about either tool.
  std::vector<double> ours, to_file, to_null;
  for (auto _ : state) {
    to_file.push_back(timed([&] { shell(curl_to_file); }));
    to_null.push_back(timed([&] { shell(curl_to_null); }));
    fs::remove(m.dir / "curl.bin");
    std::uint64_t got = 0;
    double s = timed([&] { got = read_all(file); });
    ours.push_back(s);
    state.SetIterationTime(s);
    if (got != size) return state.SkipWithError("short read");
    state.PauseTiming();
    if (!dehydrate()) return state.SkipWithError("dehydration failed");
    state.ResumeTiming();
  }
  double mib = static_cast<double>(size) / (1 << 20);
  state.counters["MiB_per_s"] = mib / median(ours);
  state.counters["curl_to_file_MiB_per_s"] = mib / median(to_file);
  state.counters["curl_to_null_MiB_per_s"] = mib / median(to_null);
  state.counters["ratio"] = median(to_file) / median(ours);
  state.counters["ratio_to_null"] = median(to_null) / median(ours);
}
BENCHMARK(BM_FirstRead256MiB)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ListNeverOpened10k(benchmark::State& state) {
  constexpr int kFolders = 3, kEntries = 10'000;
  Mounted m;
  for (int f = 0; f < kFolders; ++f) {
    fs::path folder = m.server.root() / fmt::format("l{}", f);
    fs::create_directories(folder);
    for (int i = 0; i < kEntries; ++i) std::ofstream(folder / fmt::format("file-{:05}.txt", i)) << "entry";
  }
  if (!m.start()) return state.SkipWithError("FUSE cannot mount here");
  shell("ls -l '" + m.root.string() + "'");
  int next = 0;
  double ours = 0, reference = 0;
  for (auto _ : state) {
    std::string name = fmt::format("l{}", next++);
    reference += timed([&] { shell("ls -l '" + (m.server.root() / name).string() + "'"); });
    double s = timed([&] { shell("ls -l '" + (m.root / name).string() + "'"); });
    ours += s;
    state.SetIterationTime(s);
  }
  if (next > 0 && std::distance(fs::directory_iterator(m.root / "l0"), fs::directory_iterator()) != kEntries)
    state.SkipWithError("a folder was not listed whole");
  state.counters["ms_per_listing"] = ours / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_ListNeverOpened10k)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RemoveTree10k(benchmark::State& state) {
  constexpr int kTrees = 3, kFolders = 10, kFiles = 1'000;
  Mounted m;
  for (int t = 0; t < kTrees; ++t) {
    for (int f = 0; f < kFolders; ++f) {
      fs::path folder = m.server.root() / fmt::format("r{}", t) / fmt::format("d{}", f);
      fs::create_directories(folder);
      for (int i = 0; i < kFiles; ++i) std::ofstream(folder / fmt::format("file-{:04}.txt", i)) << "entry";
    }
  }
  if (!m.start()) return state.SkipWithError("FUSE cannot mount here");
  shell("find '" + m.root.string() + "'");  // every folder listed: each file a placeholder
  int next = 0;
  double ours = 0, reference = 0;
  for (auto _ : state) {
    std::string name = fmt::format("r{}", next++);
    fs::path plain = m.dir / ("plain-" + name);
    shell("cp -r '" + (m.server.root() / name).string() + "' '" + plain.string() + "'");
    reference += timed([&] { shell("rm -rf '" + plain.string() + "'"); });
    double s = timed([&] { shell("rm -rf '" + (m.root / name).string() + "'"); });
    ours += s;
    state.SetIterationTime(s);
  }
  if (next > 0 && fs::exists(m.root / "r0")) state.SkipWithError("a tree was not removed whole");
  state.counters["s_per_tree"] = ours / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_RemoveTree10k)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return ombrix_bench::run_benchmarks(argc, argv) ? 0 : 1; }
