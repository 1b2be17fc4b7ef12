#pragma once
// What the throughput benchmarks share: timing a run, recording its rate under a name, reading a download or
// a file to its end, running a reference tool, medians, and the closing summary of ratios against the
// reference tool measured in the same run.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrix-core/byte_stream.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/runtime/task.hpp"

namespace ombrix_bench {

// The size a benchmark works on: OMBRIX_BENCH_BYTES when set, else `fallback`.
inline std::uint64_t bench_bytes(std::uint64_t fallback) {
  if (const char* v = std::getenv("OMBRIX_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return fallback;
}

// Runs the registered benchmarks with the command line's options. False when the command line held an option
// the library does not know.
inline bool run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// Bytes per second of the last run of each named measurement.
inline std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

inline double timed(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a shell command, its output thrown away; throws when it fails.
inline void shell(const std::string& command) {
  if (std::system((command + " >/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Reads `path` to its end with a 1 MiB buffer, as a program copying the file does: the bytes read (0 when it
// cannot be opened).
inline std::uint64_t read_all(const std::filesystem::path& path) {
  static std::vector<char> buffer(1 << 20);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::uint64_t got = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) got += static_cast<std::uint64_t>(n);
  ::close(fd);
  return got;
}

// Writes `size` bytes of the same pseudo-random noise to `path`, a 1 MiB block at a time: the file never sits in
// this process's memory.
inline void write_noise_file(const std::filesystem::path& path, std::uint64_t size) {
  std::vector<char> block(1 << 20);
  std::uint32_t x = 12345;
  for (auto& c : block) c = static_cast<char>(x = (x * 1103515245 + 12345) >> 16);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), n);
    left -= static_cast<std::uint64_t>(n);
  }
}

// The middle of the measured values (the upper middle of an even count); 0 for none. A round that met another
// process's burst on this shared machine says little about either tool.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline void report(benchmark::State& state, const std::string& name, std::uint64_t bytes, double seconds) {
  double rate = static_cast<double>(bytes) / seconds;
  rates()[name] = rate;
  state.counters["MiB/s"] = rate / (1 << 20);
  state.SetIterationTime(seconds);
}

// Reads a download to its end and adds its length to `*got`; an error item throws.
inline ombrix_core::Task<void> drain(ombrix_core::ByteStream stream, std::uint64_t* got) {
  while (auto item = co_await stream.next()) {
    if (!*item) throw std::runtime_error(item->error().text);
    *got += (*item)->size();
  }
}

// Downloads `path` through `backend` (a remote or a back-end: anything with `->cat`) once per iteration,
// checks its length and records its rate as `name`.
template <class Backend>
void download_runs(benchmark::State& state, ombrix_core::runtime::Runtime& rt, Backend backend, std::string path,
                   std::uint64_t size, const std::string& name) {
  for (auto _ : state) {
    std::uint64_t got = 0;
    double s = timed([&] {
      auto body = [](Backend b, std::string path, std::uint64_t* got) -> ombrix_core::Task<void> {
        auto cat = co_await b->cat(path);
        if (!cat) throw std::runtime_error(cat.error().display());
        co_await drain(std::move(cat->second), got);
      };
      ombrix_core::runtime::block_on(rt, body(backend, path, &got));
    });
    if (got != size) state.SkipWithError("short download");
    report(state, name, size, s);
  }
}

// "label ours X MiB/s, theirs Y MiB/s, ratio R (target)" when both were measured.
inline void print_ratio(const char* label, const std::string& ours, const std::string& theirs, const char* target) {
  auto& r = rates();
  if (!r.count(ours) || !r.count(theirs)) return;
  std::printf("%s %s %.0f MiB/s, %s %.0f MiB/s, ratio %.2f%s\n", label, ours.c_str(), r[ours] / (1 << 20),
              theirs.c_str(), r[theirs] / (1 << 20), r[ours] / r[theirs], target);
}

inline double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace ombrix_bench
