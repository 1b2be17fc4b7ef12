// The sync root's FUSE mount against the backing folder under it, measured in the same run:
// - reading a hydrated 1 GiB file through the mount against reading the backing file (counter ratio, target
//   at least 0.7);
// - listing a hydrated folder of 100,000 entries through the mount against the backing folder (ratio, target
//   at least 0.5);
// - the first read of a dehydrated 256 MiB file served from memory by an in-process provider (MiB_per_s,
//   target at least 500);
// - writing a new 32 MiB file as cp does (in pieces of the file's preferred size) through the mount against
//   writing one into the backing folder (ratio; the copy into the sync folder that an upload starts from).
// Needs /dev/fuse (run as root or with fuse3's fusermount3). OMBRIX_BENCH_BYTES sets the size of the read
// benchmark (the first read takes a quarter of it).
//
// How the two sides are read: the same 1 MiB buffer, the same file, one after the other in each iteration,
// in three cache modes (see CacheMode): "cache:0" is the target's figure (both warm, each side read once
// before timing); "cache:1" shows what each read through the filter costs; "cache:2" reads the disk on both.
// The listing is measured warm (the populating listing is the mount's untimed one, the backing folder gets
// one too) and with the kernel's copy of the mount's listing dropped before each timed listing.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/filter/filter.hpp"
#include "testing/platform/fake_provider.hpp"
#include "testing/platform/machine.hpp"
#include "throughput.hpp"

namespace {

using namespace ombrix_platform;
namespace cf = cloud_files;
using Clock = std::chrono::steady_clock;

// A sync root registered on a machine that mounts what it serves, as a running program's platform does.
struct Mounted {
  std::filesystem::path dir, backing, mnt;
  std::unique_ptr<ombrix_platform::testing::TestMachine> machine;
  std::unique_ptr<filter::FakeProvider> provider;
  bool mounted = false;

  explicit Mounted(const char* name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    mnt = dir / "mnt";
    std::filesystem::create_directories(mnt);
    if (!ombrix_platform::testing::TestMachine::can_mount(nullptr)) return;
    machine = std::make_unique<ombrix_platform::testing::TestMachine>(ombrix_platform::testing::TestMachine::Serving::Mounted, std::chrono::seconds(60));
    provider = std::make_unique<filter::FakeProvider>(mnt);
    if (auto hr = provider->registered(); win32::failed(hr)) {
      std::fprintf(stderr, "cannot register %s: %s\n", mnt.c_str(), win32::hresult_text(hr).c_str());
      std::abort();
    }
    backing = provider->filter()->options().backing;
    if (auto hr = provider->connect(); win32::failed(hr)) {
      std::fprintf(stderr, "cannot connect %s: %s\n", mnt.c_str(), win32::hresult_text(hr).c_str());
      std::abort();
    }
    mounted = true;
  }
  ~Mounted() {
    provider.reset();
    machine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void place(const std::string& base, std::vector<cf::PlaceholderCreateInfo> entries) {
    cf::create_placeholders(win32::platform_path(base.empty() ? mnt : mnt / base), entries, 0, nullptr);
  }
};

// Seconds to read `path` to its end with a 1 MiB buffer; adds the bytes read to `*got` when given.
double read_all(const std::filesystem::path& path, std::uint64_t* got = nullptr) {
  static std::vector<char> buffer(1 << 20);
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
    if (got) *got += static_cast<std::uint64_t>(n);
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Drops the cached pages of `path` (clean ones: nothing here is dirty).
void drop_cache(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double list_all(const std::filesystem::path& path, std::size_t* count) {
  auto start = Clock::now();
  DIR* d = ::opendir(path.c_str());
  *count = 0;
  while (::readdir(d)) ++*count;
  ::closedir(d);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How warm the caches are when a timed read starts.
enum CacheMode : int {
  kBothWarm = 0,   // each side read once before it is timed; the mount keeps its cache between opens
  kMountCold = 1,  // the backing file warm, the mount's own cache dropped: every read asks the filter
  kBothCold = 2,   // both dropped: the backing file comes from the disk on both sides
};

void BM_ReadHydrated1GiB(benchmark::State& state) {
  auto mode = static_cast<CacheMode>(state.range(0));
  Mounted m("ombrix-bench-read");
  if (!m.mounted) return state.SkipWithError("FUSE cannot mount here");
  const std::size_t size = ombrix_bench::bench_bytes(std::size_t{1} << 30);
  auto backing = m.backing / "big.bin", mounted = m.mnt / "big.bin";
  m.place("", {filter::FakeProvider::entry("big.bin", static_cast<std::int64_t>(size))});
  m.provider->serve("big.bin", std::string(size, 'q'));
  // Hydrated in process, never by a read through the mount, and written to the disk.
  cf::ProtectedHandle h;
  cf::open_file_with_oplock(win32::platform_path(mounted), 0, &h);
  if (win32::failed(cf::hydrate_placeholder(h, 0, -1, 0))) return state.SkipWithError("hydration failed");
  cf::close_handle(h);
  ::sync();
  if (mode == kBothWarm) {
    read_all(backing);
    read_all(mounted);
  } else if (mode == kMountCold) {
    read_all(backing);
  }
  double mount_s = 0, backing_s = 0;
  for (auto _ : state) {
    std::uint64_t got_backing = 0, got_mount = 0;
    state.PauseTiming();
    if (mode == kBothCold) drop_cache(backing);
    state.ResumeTiming();
    backing_s += read_all(backing, &got_backing);
    state.PauseTiming();
    if (mode != kBothWarm) drop_cache(mounted);
    if (mode == kBothCold) drop_cache(backing);
    state.ResumeTiming();
    mount_s += read_all(mounted, &got_mount);
    if (got_backing != size || got_mount != size) state.SkipWithError("short read");
  }
  double mib = static_cast<double>(size) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["mount_MiB_per_s"] = mib / mount_s;
  state.counters["backing_MiB_per_s"] = mib / backing_s;
  state.counters["ratio"] = backing_s / mount_s;
}
BENCHMARK(BM_ReadHydrated1GiB)
    ->ArgName("cache")
    ->Arg(kBothWarm)
    ->Arg(kMountCold)
    ->Arg(kBothCold)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_ListHydrated100k(benchmark::State& state) {
  auto mode = static_cast<CacheMode>(state.range(0));
  Mounted m("ombrix-bench-list");
  if (!m.mounted) return state.SkipWithError("FUSE cannot mount here");
  m.place("", {filter::FakeProvider::entry("big", -1)});
  // Populated by the provider; the entries are empty files, hydrated by definition.
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<cf::PlaceholderCreateInfo> entries;
    for (int i = 0; i < 1000; ++i) entries.push_back(filter::FakeProvider::entry(fmt::format("file-{:06}.txt", batch * 1000 + i), 0));
    m.place("big", std::move(entries));
  }
  std::size_t count = 0;
  list_all(m.mnt / "big", &count);  // populates: both sides are listed once before timing
  list_all(m.backing / "big", &count);
  double mount = 0, backing = 0;
  for (auto _ : state) {
    backing += list_all(m.backing / "big", &count);
    state.PauseTiming();
    if (mode == kMountCold) drop_cache(m.mnt / "big");  // the kernel's copy of the listing
    state.ResumeTiming();
    mount += list_all(m.mnt / "big", &count);
  }
  state.counters["entries"] = static_cast<double>(count);
  state.counters["ratio"] = backing / mount;
}
BENCHMARK(BM_ListHydrated100k)->ArgName("cache")->Arg(kBothWarm)->Arg(kMountCold)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FirstRead256MiB(benchmark::State& state) {
  Mounted m("ombrix-bench-fetch");
  if (!m.mounted) return state.SkipWithError("FUSE cannot mount here");
  const std::size_t size = ombrix_bench::bench_bytes(std::size_t{1} << 30) / 4;
  m.place("", {filter::FakeProvider::entry("f.bin", static_cast<std::int64_t>(size))});
  m.provider->serve("f.bin", std::string(size, 'z'));
  double seconds = 0;
  for (auto _ : state) {
    seconds += read_all(m.mnt / "f.bin");
    state.PauseTiming();
    cf::ProtectedHandle h;
    cf::open_file_with_oplock(win32::platform_path(m.mnt / "f.bin"), cf::open_flags::kWriteAccess, &h);
    cf::dehydrate_placeholder(h, 0, -1, 0);
    cf::close_handle(h);
    state.ResumeTiming();
  }
  state.counters["MiB_per_s"] = static_cast<double>(size) / (1 << 20) * static_cast<double>(state.iterations()) / seconds;
  state.counters["fetches"] = static_cast<double>(m.provider->count(cf::CallbackType::FetchData));
}
BENCHMARK(BM_FirstRead256MiB)->Iterations(5)->Unit(benchmark::kMillisecond);

// Seconds to create `path` and write `size` bytes into it as cp does, then close it: in pieces of the file's
// preferred I/O size, at least 128 KiB.
double write_new(const std::filesystem::path& path, std::size_t size) {
  static const std::vector<char> bytes(std::size_t{8} << 20, 'w');
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) st.st_blksize = 0;
  const std::size_t piece = std::min(bytes.size(), std::max<std::size_t>(128 * 1024, static_cast<std::size_t>(st.st_blksize)));
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, bytes.data(), std::min(piece, size - done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CopyIn32MiB(benchmark::State& state) {
  Mounted m("ombrix-bench-copy");
  if (!m.mounted) return state.SkipWithError("FUSE cannot mount here");
  const std::size_t size = std::size_t{32} << 20;
  double mount = 0, backing = 0;
  int round = 0;
  for (auto _ : state) {
    backing += write_new(m.backing / fmt::format("direct-{}.bin", round), size);
    mount += write_new(m.mnt / fmt::format("copy-{}.bin", round), size);
    ++round;
    if (std::filesystem::file_size(m.backing / fmt::format("copy-{}.bin", round - 1)) != size)
      state.SkipWithError("short write");
  }
  state.counters["mount_MiB_per_s"] = 32.0 * static_cast<double>(state.iterations()) / mount;
  state.counters["ratio"] = backing / mount;
}
BENCHMARK(BM_CopyIn32MiB)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return ombrix_bench::run_benchmarks(argc, argv) ? 0 : 1; }
