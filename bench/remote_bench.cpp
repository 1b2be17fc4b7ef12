// Throughput and memory of the remote store's HTTP transport against curl(1), on the test server:
//   Remote::cat of a large file   vs  curl -o /dev/null of the same URL
//   Remote::save of a large file (read through file_stream)  vs  curl -T of the same file
// Targets: at least 0.9 of curl's throughput both ways, and a peak resident size of this process (the client)
// under 64 MiB. The size is 1 GiB unless OMBRIX_BENCH_BYTES says otherwise. A summary with the ratios and the
// peak resident size is printed after the runs.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "ombrix-core/file_stream.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/quillmere_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrix_core;

std::uint64_t bench_bytes() {
  if (const char* v = std::getenv("OMBRIX_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return 1ull << 30;
}

struct World {
  ombrix_testing::QuillmereServer server;
  runtime::Runtime rt{4};
  std::optional<remote::Remote> remote;
  fs::path source;  // the local copy of the content that is uploaded
  std::uint64_t size = bench_bytes();

  World() {
    source = fs::temp_directory_path() / ("ombrix-bench-" + std::to_string(getpid()) + ".bin");
    // Written in 1 MiB blocks: the file never sits in this process's memory.
    std::vector<char> block(1 << 20);
    std::uint32_t x = 12345;
    for (auto& c : block) c = static_cast<char>(x = x * 1103515245 + 12345 >> 16);
    {
      std::ofstream out(source, std::ios::binary);
      for (std::uint64_t left = size; left > 0;) {
        auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), n);
        left -= static_cast<std::uint64_t>(n);
      }
    }
    fs::create_hard_link(source, server.root() / "big.bin");
    auto built = remote::RemoteBuilder(server.url(), server.token(), false).build();
    if (!built) throw std::runtime_error(built.error().display());
    remote.emplace(*built);
  }
  ~World() {
    std::error_code ec;
    fs::remove(source, ec);
  }
  std::string url(std::string_view path) const { return server.url() + "/api/files/cat?path=" + std::string(path); }
  std::string auth() const { return "Authorization: Bearer " + server.token(); }
};

World& world() {
  static World w;
  return w;
}

std::map<std::string, double> g_rate;  // bytes per second of the last run of each benchmark

void report(benchmark::State& state, const std::string& name, double seconds) {
  World& w = world();
  double rate = static_cast<double>(w.size) / seconds;
  g_rate[name] = rate;
  state.counters["MiB/s"] = rate / (1 << 20);
  state.SetIterationTime(seconds);
}

double timed(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RemoteCat(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::uint64_t got = 0;
    double s = timed([&] {
      auto body = [](remote::Remote r, std::uint64_t* got) -> boost::asio::awaitable<void> {
        auto cat = co_await r->cat("/big.bin");
        if (!cat) throw std::runtime_error(cat.error().display());
        while (auto item = co_await cat->second.next()) {
          if (!*item) throw std::runtime_error(item->error().text);
          *got += (*item)->size();
        }
      };
      runtime::block_on(w.rt, body(*w.remote, &got));
    });
    if (got != w.size) state.SkipWithError("short download");
    report(state, "cat", s);
  }
}

void BM_CurlDownload(benchmark::State& state) {
  World& w = world();
  std::string cmd = "curl -sS --fail -o /dev/null -H '" + w.auth() + "' '" + w.url("%2Fbig.bin") + "'";
  for (auto _ : state) {
    int rc = 0;
    double s = timed([&] { rc = std::system(cmd.c_str()); });
    if (rc != 0) state.SkipWithError("curl failed");
    report(state, "curl -o", s);
  }
}

void BM_RemoteSave(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    double s = timed([&] {
      // The upload body as the engine makes it: file_stream over the local file.
      auto body = [](remote::Remote r, fs::path src) -> boost::asio::awaitable<void> {
        auto stream = co_await file_stream(src);
        if (!stream) throw std::runtime_error(stream.error().text);
        auto saved = co_await r->save("/up-remote.bin", std::move(*stream), std::nullopt);
        if (!saved) throw std::runtime_error(saved.error().display());
      };
      runtime::block_on(w.rt, body(*w.remote, w.source));
    });
    if (fs::file_size(w.server.root() / "up-remote.bin") != w.size) state.SkipWithError("short upload");
    report(state, "save", s);
  }
}

// file_stream alone, drained in memory: the rate the upload body can be produced at.
void BM_FileStreamRead(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::uint64_t got = 0;
    double s = timed([&] {
      auto body = [](fs::path src, std::uint64_t* got) -> boost::asio::awaitable<void> {
        auto stream = co_await file_stream(src);
        if (!stream) throw std::runtime_error(stream.error().text);
        while (auto item = co_await stream->next()) {
          if (!*item) throw std::runtime_error(item->error().text);
          *got += (*item)->size();
        }
      };
      runtime::block_on(w.rt, body(w.source, &got));
    });
    if (got != w.size) state.SkipWithError("short read");
    report(state, "file_stream", s);
  }
}

void BM_CurlUpload(benchmark::State& state) {
  World& w = world();
  std::string cmd = "curl -sS --fail -o /dev/null -X POST -H 'Expect:' -H '" + w.auth() + "' -T '" + w.source.string() +
                    "' '" + w.url("%2Fup-curl.bin") + "'";
  for (auto _ : state) {
    int rc = 0;
    double s = timed([&] { rc = std::system(cmd.c_str()); });
    if (rc != 0) state.SkipWithError("curl failed");
    report(state, "curl -T", s);
  }
}

// The same upload with chunked transfer coding, as Remote::save sends it (the server reads the two codings
// differently, so this is the like-for-like figure).
void BM_CurlUploadChunked(benchmark::State& state) {
  World& w = world();
  std::string cmd = "curl -sS --fail -o /dev/null -X POST -H 'Expect:' -H 'Transfer-Encoding: chunked' -H '" + w.auth() +
                    "' -T '" + w.source.string() + "' '" + w.url("%2Fup-curl.bin") + "'";
  for (auto _ : state) {
    int rc = 0;
    double s = timed([&] { rc = std::system(cmd.c_str()); });
    if (rc != 0) state.SkipWithError("curl failed");
    report(state, "curl -T chunked", s);
  }
}

BENCHMARK(BM_CurlDownload)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteCat)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUpload)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUploadChunked)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileStreamRead)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteSave)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto mib = [](double r) { return r / (1 << 20); };
  std::printf("\nsize %llu bytes\n", static_cast<unsigned long long>(world().size));
  if (g_rate.count("cat") && g_rate.count("curl -o")) {
    std::printf("download: Remote::cat %.0f MiB/s, curl -o %.0f MiB/s, ratio %.2f (target >= 0.90)\n", mib(g_rate["cat"]),
                mib(g_rate["curl -o"]), g_rate["cat"] / g_rate["curl -o"]);
  }
  if (g_rate.count("save") && g_rate.count("curl -T")) {
    std::printf("upload:   Remote::save %.0f MiB/s, curl -T %.0f MiB/s, ratio %.2f (target >= 0.90)\n", mib(g_rate["save"]),
                mib(g_rate["curl -T"]), g_rate["save"] / g_rate["curl -T"]);
  }
  if (g_rate.count("save") && g_rate.count("curl -T chunked")) {
    std::printf("upload:   Remote::save %.0f MiB/s, curl -T chunked %.0f MiB/s, ratio %.2f\n", mib(g_rate["save"]),
                mib(g_rate["curl -T chunked"]), g_rate["save"] / g_rate["curl -T chunked"]);
  }
  if (g_rate.count("file_stream")) std::printf("file_stream alone: %.0f MiB/s\n", mib(g_rate["file_stream"]));
  std::printf("peak resident size of the client: %.1f MiB (target < 64 MiB)\n", usage.ru_maxrss / 1024.0);
  return 0;
}
