// Signatures, deltas and digests of large files against the reference tools, and the delta fetch's traffic:
//   signature of a 1 GiB file               vs  rdiff -H md4 -R rollsum -b 2048 -S 16 signature
//   delta of it with a 1 MiB edit           vs  rdiff delta with that signature (both load the signature)
//   SHA-256 of the 1 GiB file                vs  openssl dgst -sha256
//   a delta fetch of a 64 MiB file whose middle 4 MiB changed, from the Quillmere test server
// Targets: our signature and delta at most 1.2x rdiff's time (a rate ratio of at least 0.83), SHA-256 at least
// 0.9x openssl's rate, peak resident size of this process under 64 MiB, and the fetch moving no more than the
// changed bytes plus 64 KiB of bridges. The large size is 1 GiB unless OMBRIX_BENCH_BYTES says otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/noise.hpp"
#include "bench/throughput.hpp"
#include "ombrix-core/activity.hpp"
#include "ombrix-core/engine/delta_fetch.hpp"
#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/os/os.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/local_store.hpp"
#include "testing/quillmere_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrix_core;
using ombrix_bench::timed;
using ombrix_bench::write_noise;

constexpr std::uint64_t kMiB = 1 << 20;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Shared by the benchmarks and built once by world(). BM_Delta parses the signature that
// BM_Signature stores here, and rdiff delta reads the rdiff_sig file that BM_RdiffSignature
// writes, so each pair must run in the order they are registered.
struct World {
  fs::path dir;
  std::uint64_t size = ombrix_bench::bench_bytes(1ull << 30);
  fs::path old_file, new_file, rdiff_sig, rdiff_delta, our_delta;
  // Empty until BM_Signature has run.
  std::string signature;  // ours, of old_file

  World() {
    dir = fs::temp_directory_path() / ("ombrix-rsync-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    old_file = dir / "old.bin";
    new_file = dir / "new.bin";
    rdiff_sig = dir / "old.rdiff.sig";
    rdiff_delta = dir / "rdiff.delta";
    our_delta = dir / "our.delta";
    // old_file is plain noise. new_file is the same noise except for the header's 1 MiB edit,
    // placed by size / 2 + 12345. For 1 GiB that is offset 536,883,257, which is 57 bytes past a
    // 2048-byte block boundary, so the edit does not line up with the signature's blocks.
    write_noise(old_file, size, 0, 0);
    write_noise(new_file, size, size / 2 + 12345, kMiB);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A function-local static, so the large files are written once, on first use, and ~World removes
// the whole directory at exit. main calls it again to print the summary.
World& world() {
  static World w;
  return w;
}

// Times one shell command per iteration. A nonzero exit status marks the run as skipped, but its
// rate is still reported under `name` for print_ratio.
void run_shell(benchmark::State& state, const std::string& cmd, const std::string& name) {
  for (auto _ : state) {
    int rc = 0;
    double s = timed([&] { rc = std::system(cmd.c_str()); });
    if (rc != 0) state.SkipWithError(("failed: " + cmd).c_str());
    ombrix_bench::report(state, name, world().size, s);
  }
}

void BM_RdiffSignature(benchmark::State& state) {
  World& w = world();
  // -f lets rdiff overwrite the outputs of the previous iteration. The hash, rollsum, block and
  // strong-sum lengths match those named in the header, so both tools build signatures of the same
  // shape.
  run_shell(state, "rdiff -f -H md4 -R rollsum -b 2048 -S 16 signature " + q(w.old_file) + " " + q(w.rdiff_sig),
            "rdiff signature");
}

void BM_Signature(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    IoResult<std::string> sig;
    // Only the signature call is timed; storing the result in World is not.
    double s = timed([&] { sig = engine::rsync::signature_of_file(w.old_file); });
    if (!sig) state.SkipWithError(sig.error().text.c_str());
    w.signature = std::move(*sig);
    ombrix_bench::report(state, "signature", w.size, s);
  }
}

void BM_RdiffDelta(benchmark::State& state) {
  World& w = world();
  run_shell(state, "rdiff -f delta " + q(w.rdiff_sig) + " " + q(w.new_file) + " " + q(w.rdiff_delta), "rdiff delta");
}

void BM_Delta(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    IoResult<std::uint64_t> length;
    double s = timed([&] {
      // Opening the output and parsing the signature happen inside the timed region, because rdiff
      // delta also loads its signature and writes its own output.
      auto out = os::create_private_file(w.our_delta);
      if (!out) throw std::runtime_error(out.error().text);
      auto sig = engine::rsync::Signature::parse(w.signature);
      if (!sig) throw std::runtime_error(sig.error().text);
      const int fd = out->get();
      // The delta is streamed to our_delta through the callback, which writes each piece to fd.
      // `length` is the delta's size in bytes.
      length = engine::rsync::delta_of_file(*sig, w.new_file,
                                            [fd](std::string_view bytes) { return os::write_all(fd, bytes); });
    });
    if (!length) state.SkipWithError(length.error().text.c_str());
    // The delta's size, compared with rdiff's in the summary.
    state.counters["delta bytes"] = static_cast<double>(*length);
    ombrix_bench::report(state, "delta", w.size, s);
  }
}

void BM_OpensslSha256(benchmark::State& state) {
  // The digest is sent to /dev/null, so the time measured is the hashing and not any printing.
  run_shell(state, "openssl dgst -sha256 " + q(world().old_file) + " > /dev/null", "openssl dgst");
}

void BM_Sha256(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    IoResult<engine::rsync::Digest> d;
    double s = timed([&] { d = engine::rsync::sha256_of_file(w.old_file); });
    if (!d) state.SkipWithError(d.error().text.c_str());
    ombrix_bench::report(state, "sha256", w.size, s);
  }
}

// Bytes of the 64 MiB fetch, printed in the summary.
struct FetchFigures {
  // ranged is the sum of the lengths in the Range headers, requests is how many requests carried
  // one, and wire is the byte count the activity log recorded for the transfer.
  std::uint64_t size = 0, changed = 0, ranged = 0, requests = 0, wire = 0;
  bool ok = false;
};
// A static, so main can print the figures after BM_DeltaFetch and its server are gone.
FetchFigures& fetch_figures() {
  static FetchFigures f;
  return f;
}

// Uses its own server and runtime. The local copy is plain noise, and the server's copy differs in
// 4 MiB at the middle: 32 MiB - 2 MiB puts the change at bytes 30 MiB to 34 MiB.
void BM_DeltaFetch(benchmark::State& state) {
  const std::uint64_t size = 64 * kMiB;
  const std::uint64_t changed = 4 * kMiB;
  ombrix_testing::QuillmereServer server;
  runtime::Runtime rt{4};
  const fs::path dir = world().dir / "fetch";
  fs::create_directories(dir / "root");
  write_noise(dir / "root" / "f.bin", size, 0, 0);
  write_noise(server.root() / "f.bin", size, size / 2 - changed / 2, changed);
  auto built = remote::RemoteBuilder(server.url(), server.token(), false).build();
  if (!built) throw std::runtime_error(built.error().display());
  auto engine = engine::Engine::spin_up(rt, *built,
                                        std::make_unique<ombrix_testing::FakeLocalStore>(dir / "root", dir / "o.db"),
                                        std::make_shared<ombrix_testing::FakeTransfers>());
  FetchFigures& f = fetch_figures();
  for (auto _ : state) {
    // Empties f.part at the start of each iteration, so every fetch writes into a fresh part file.
    std::ofstream(dir / "f.part").close();
    auto opened = os::open_write_existing(dir / "f.part", true);
    if (!opened) throw std::runtime_error(opened.error().display());
    auto part = std::make_shared<const os::Fd>(std::move(*opened));
    // Clears the server's request log, so the Range count covers only this fetch.
    server.clear_requests();
    // The id ties the fetch to this activity entry, whose wire count is read back from the
    // snapshot below.
    const std::uint64_t id = engine->activity()->begin("/f.bin", activity::Direction::Down, size);
    auto [tx, rx] = runtime::watch<engine::DownloadProgress>({0, engine::DownloadStatus::running()});
    auto call = [&]() -> Task<IoResult<std::optional<engine::delta::Fetched>>> {
      co_return co_await engine::delta::fetch_delta(*engine, RelPath("f.bin"), RelPath("f.bin"), tx,
                                                    model::Observation{size, 1}, std::nullopt, part, id);
    };
    IoResult<std::optional<engine::delta::Fetched>> result;
    double s = timed([&] { result = runtime::block_on(rt, call()); });
    // ok is true only when the call succeeded and returned a Fetched value.
    f = {size, changed, 0, 0, engine->activity()->snapshot().transfers.front().wire, result && *result};
    // The bytes asked for, from the server's log of Range headers ("bytes=first-last").
    for (const auto& r : server.requests()) {
      const auto range = r.header("Range");
      if (!range) continue;
      ++f.requests;
      unsigned long long first = 0, last = 0;
      // Ranges are inclusive: "bytes=0-65535" counts 65,536 bytes. A header without two numbers
      // still counts as a request but adds nothing to ranged.
      if (std::sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) == 2) f.ranged += last - first + 1;
    }
    if (!f.ok) state.SkipWithError("the delta fetch did not complete");
    ombrix_bench::report(state, "delta fetch", size, s);
  }
  // The engine goes before the runtime; its scheduler task ends with it.
  engine::release_engine(engine);
  // The runtime is shut down only after the engine has been released.
  rt.shutdown();
}

// The order in which these benchmarks are registered is the order they run, which the World
// dependencies described above rely on.
BENCHMARK(BM_RdiffSignature)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Signature)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RdiffDelta)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delta)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslSha256)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaFetch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // If the runs fail, the program exits with status 1 and prints no summary.
  if (!ombrix_bench::run_benchmarks(argc, argv)) return 1;
  World& w = world();
  std::printf("\nsize %llu bytes\n", static_cast<unsigned long long>(w.size));
  // 0.83 is about 1 / 1.2: taking 1.2 times rdiff's time gives 0.83 of its rate.
  ombrix_bench::print_ratio("signature:", "signature", "rdiff signature", " (target >= 0.83: at most 1.2x the time)");
  ombrix_bench::print_ratio("delta:    ", "delta", "rdiff delta", " (target >= 0.83: at most 1.2x the time)");
  // The delta sizes are printed only when both delta benchmarks left their output files behind.
  if (fs::exists(w.our_delta) && fs::exists(w.rdiff_delta)) {
    std::printf("delta sizes: ours %llu bytes, rdiff %llu bytes\n",
                static_cast<unsigned long long>(fs::file_size(w.our_delta)),
                static_cast<unsigned long long>(fs::file_size(w.rdiff_delta)));
  }
  ombrix_bench::print_ratio("sha-256:  ", "sha256", "openssl dgst", " (target >= 0.90)");
  const FetchFigures& f = fetch_figures();
  // size stays zero when BM_DeltaFetch did not run, and then this line is left out.
  if (f.size != 0) {
    // With a 4 MiB change the limit is 4,194,304 + 65,536 = 4,259,840 bytes.
    std::printf("delta fetch of %llu bytes, %llu changed: %llu bytes in %llu range requests, %llu on the wire "
                "with the signature; limit %llu (changed + 64 KiB)%s\n",
                static_cast<unsigned long long>(f.size), static_cast<unsigned long long>(f.changed),
                static_cast<unsigned long long>(f.ranged), static_cast<unsigned long long>(f.requests),
                static_cast<unsigned long long>(f.wire), static_cast<unsigned long long>(f.changed + 64 * 1024),
                f.ok ? "" : " (FAILED)");
  }
  std::printf("peak resident size: %.1f MiB (target < 64 MiB)\n", ombrix_bench::peak_resident_mib());
  return 0;
}
