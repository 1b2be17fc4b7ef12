// The sync root's FUSE mount against the backing folder under it, measured in the same run:
// - reading a hydrated 1 GiB file through the mount against reading the backing file (counter ratio, target
//   at least 0.7);
// - listing a hydrated folder of 100,000 entries through the mount against the backing folder (ratio, target
//   at least 0.5);
// - the first read of a dehydrated 256 MiB file served from memory by an in-process provider (MiB_per_s,
//   target at least 500).
// Needs /dev/fuse (run as root or with fuse3's fusermount3).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/filter/fake_provider.hpp"
#include "platform/filter/filter.hpp"
#include "platform/filter/fuse_front.hpp"

namespace {

using namespace ombrix_platform;
namespace cf = cloud_files;
using Clock = std::chrono::steady_clock;

struct Mounted {
  std::filesystem::path dir, backing, mnt;
  std::shared_ptr<filter::Filter> filter;
  std::unique_ptr<filter::FuseFront> front;
  std::unique_ptr<filter::FakeProvider> provider;

  explicit Mounted(const char* name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    backing = dir / "backing";
    mnt = dir / "mnt";
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(mnt);
    filter = filter::Filter::open(filter::Options{backing, mnt}).value();
    auto mounted = filter::FuseFront::mount(filter);
    if (!mounted) return;
    front = std::move(*mounted);
    provider = std::make_unique<filter::FakeProvider>(mnt);
    provider->connect();
  }
  ~Mounted() {
    provider.reset();
    front.reset();
    filter.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void place(const std::string& base, std::vector<cf::PlaceholderCreateInfo> entries) {
    cf::create_placeholders(win32::platform_path(base.empty() ? mnt : mnt / base), entries, 0, nullptr);
  }
};

double read_all(const std::filesystem::path& path) {
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double list_all(const std::filesystem::path& path, std::size_t* count) {
  auto start = Clock::now();
  DIR* d = ::opendir(path.c_str());
  *count = 0;
  while (::readdir(d)) ++*count;
  ::closedir(d);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReadHydrated1GiB(benchmark::State& state) {
  Mounted m("ombrix-bench-read");
  if (!m.front) return state.SkipWithError("FUSE cannot mount here");
  constexpr std::size_t kSize = std::size_t{1} << 30;
  std::string data(kSize, 'q');
  m.place("", {filter::FakeProvider::entry("big.bin", static_cast<std::int64_t>(kSize))});
  m.provider->serve("big.bin", std::move(data));
  read_all(m.mnt / "big.bin");  // hydrates
  double mount = 0, backing = 0;
  for (auto _ : state) {
    backing += read_all(m.backing / "big.bin");
    mount += read_all(m.mnt / "big.bin");
  }
  state.counters["mount_MiB_per_s"] = state.iterations() * 1024.0 / mount;
  state.counters["backing_MiB_per_s"] = state.iterations() * 1024.0 / backing;
  state.counters["ratio"] = backing / mount;
}
BENCHMARK(BM_ReadHydrated1GiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ListHydrated100k(benchmark::State& state) {
  Mounted m("ombrix-bench-list");
  if (!m.front) return state.SkipWithError("FUSE cannot mount here");
  m.place("", {filter::FakeProvider::entry("big", -1)});
  // Populated by the provider; the entries are empty files, hydrated by definition.
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<cf::PlaceholderCreateInfo> entries;
    for (int i = 0; i < 1000; ++i) entries.push_back(filter::FakeProvider::entry(fmt::format("file-{:06}.txt", batch * 1000 + i), 0));
    m.place("big", std::move(entries));
  }
  std::size_t count = 0;
  list_all(m.mnt / "big", &count);  // populates
  double mount = 0, backing = 0;
  for (auto _ : state) {
    backing += list_all(m.backing / "big", &count);
    mount += list_all(m.mnt / "big", &count);
  }
  state.counters["entries"] = static_cast<double>(count);
  state.counters["ratio"] = backing / mount;
}
BENCHMARK(BM_ListHydrated100k)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FirstRead256MiB(benchmark::State& state) {
  Mounted m("ombrix-bench-fetch");
  if (!m.front) return state.SkipWithError("FUSE cannot mount here");
  constexpr std::size_t kSize = std::size_t{256} << 20;
  m.place("", {filter::FakeProvider::entry("f.bin", static_cast<std::int64_t>(kSize))});
  m.provider->serve("f.bin", std::string(kSize, 'z'));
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
  state.counters["MiB_per_s"] = state.iterations() * 256.0 / seconds;
  state.counters["fetches"] = static_cast<double>(m.provider->count(cf::CallbackType::FetchData));
}
BENCHMARK(BM_FirstRead256MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
