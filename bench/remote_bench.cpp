// Throughput and memory of the remote store's HTTP transport against curl(1), on the test server:
//   Remote::cat of a large file   vs  curl -o /dev/null of the same URL
//   Remote::save of a large file (read through file_stream)  vs  curl -T of the same file
// Targets: at least 0.9 of curl's throughput both ways, and a peak resident size of this process (the client)
// under 64 MiB. The size is 1 GiB unless OMBRIX_BENCH_BYTES says otherwise. A summary with the ratios and the
// peak resident size is printed after the runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/throughput.hpp"
#include "ombrix-core/file_stream.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/quillmere_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrix_core;

struct World {
  ombrix_testing::QuillmereServer server;
  runtime::Runtime rt{4};
  std::optional<remote::Remote> remote;
  fs::path source;  // the local copy of the content that is uploaded
  std::uint64_t size = ombrix_bench::bench_bytes(1ull << 30);

  World() {
    source = fs::temp_directory_path() / ("ombrix-bench-" + std::to_string(getpid()) + ".bin");
    ombrix_bench::write_noise_file(source, size);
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

using ombrix_bench::timed;

void report(benchmark::State& state, const std::string& name, double seconds) {
  ombrix_bench::report(state, name, world().size, seconds);
}

void BM_RemoteCat(benchmark::State& state) {
  World& w = world();
  ombrix_bench::download_runs(state, w.rt, *w.remote, "/big.bin", w.size, "cat");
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
  if (!ombrix_bench::run_benchmarks(argc, argv)) return 1;
  std::printf("\nsize %llu bytes\n", static_cast<unsigned long long>(world().size));
  ombrix_bench::print_ratio("download:", "cat", "curl -o", " (target >= 0.90)");
  ombrix_bench::print_ratio("upload:  ", "save", "curl -T", " (target >= 0.90)");
  ombrix_bench::print_ratio("upload:  ", "save", "curl -T chunked", "");
  if (auto& r = ombrix_bench::rates(); r.count("file_stream"))
    std::printf("file_stream alone: %.0f MiB/s\n", r["file_stream"] / (1 << 20));
  std::printf("peak resident size of the client: %.1f MiB (target < 64 MiB)\n", ombrix_bench::peak_resident_mib());
  return 0;
}
