// A delta upload of a 1 MiB edit in the middle of a large file, played through the save playback against the
// test server (which applies the delta with `rdiff patch` and checks its digest): the bytes that crossed the
// wire against the size of the delta that `rdiff delta` makes of the same edit with the same parameters.
// Target: the wire bytes are about the delta's size (the delta plus its 32-byte digest), far below the file's.
// The file is 256 MiB unless OMBRIX_BENCH_BYTES says otherwise. A summary is printed after the run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "bench/noise.hpp"
#include "bench/throughput.hpp"
#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/rsync.hpp"
#include "ombrix-core/engine/upload.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/local_store.hpp"
#include "testing/process.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrix_core;
using engine::Engine;

constexpr std::uint64_t kEdit = 1 << 20;

struct World {
  ombrix_testing::QuillmereServer server;
  runtime::Runtime rt{4};
  ombrix_testing::ScratchDir dir{"ombrix-upload-bench"};
  std::shared_ptr<Engine> engine;
  std::uint64_t size = ombrix_bench::bench_bytes(256ull << 20);

  World() {
    fs::create_directories(dir / "root");
    ombrix_bench::write_noise(server.root() / "big.bin", size, 0, 0);
    ombrix_bench::write_noise(dir / "root" / "big.bin", size, size / 2, kEdit);
    auto built = remote::RemoteBuilder(server.url(), server.token(), false).build();
    if (!built) throw std::runtime_error(built.error().display());
    engine = Engine::spin_up(rt, *built, std::make_unique<ombrix_testing::FakeLocalStore>(dir / "root", dir / "ombrix.db"),
                             std::make_shared<ombrix_testing::FakeTransfers>());
  }
  ~World() {
    engine::release_engine(engine);
    rt.shutdown();
  }
};

struct Figures {
  std::uint64_t wire = 0;           // what the transfer record counted
  std::uint64_t received = 0;       // the body the server received
  std::uint64_t rdiff_delta = 0;    // rdiff's delta of the same edit
  double seconds = 0;
  bool matches = false;             // the server's file equals the local one
};
Figures figures;

Task<std::optional<engine::play::Outcome>> boxed(Task<engine::play::Outcome> play) {
  co_return co_await std::move(play);
}

void BM_DeltaUploadOfAnEdit(benchmark::State& state) {
  World w;
  const fs::path base = w.server.root() / "big.bin";
  const fs::path local = w.dir / "root" / "big.bin";
  // The ledger as after a sync of the base: its signature and the server's record of it.
  auto sig = engine::rsync::signature(base);
  auto info = runtime::block_on(w.rt, w.engine->remote()->stat("/big.bin"));
  if (!sig || !info) {
    state.SkipWithError("no signature or stat of the base");
    return;
  }
  model::Observation expected = model::Observation::of(*info);
  w.engine->with_ledger([&](auto& ledger) {
    ledger.sign_set(RelPath("big.bin"), *sig);
    ledger.observe(RelPath("big.bin"), expected);
  });
  // The reference: rdiff's delta of the same edit.
  std::string sig_file = (w.dir / "base.sig").string(), delta_file = (w.dir / "rdiff.delta").string();
  auto [rc1, o1] = ombrix_testing::run_shell("rdiff -f -H md4 -R rollsum -b 2048 -S 16 signature " + base.string() +
                                             " " + sig_file);
  auto [rc2, o2] = ombrix_testing::run_shell("rdiff -f delta " + sig_file + " " + local.string() + " " + delta_file);
  if (rc1 != 0 || rc2 != 0) {
    state.SkipWithError("rdiff failed");
    return;
  }
  figures.rdiff_delta = fs::file_size(delta_file);
  w.server.clear_requests();

  for (auto _ : state) {
    std::optional<engine::play::Outcome> outcome;
    double s = ombrix_bench::timed([&] {
      outcome = runtime::block_on(w.rt, boxed(engine::upload::replay_save(*w.engine, RelPath("big.bin"), std::nullopt,
                                                                           expected)));
    });
    if (!outcome || !std::holds_alternative<engine::play::Outcome::Saved>(outcome->value)) {
      state.SkipWithError("the upload did not succeed");
      return;
    }
    figures.seconds = s;
    state.SetIterationTime(s);
  }
  figures.wire = w.engine->activity()->snapshot().transfers.front().wire;
  for (const auto& r : w.server.requests()) {
    if (r.method == "POST" && r.path == "/api/files/cat") figures.received += r.body_size;
  }
  auto theirs = engine::rsync::sha256_of_file(base);
  auto ours = engine::rsync::sha256_of_file(local);
  figures.matches = theirs && ours && *theirs == *ours;
  state.counters["wire"] = static_cast<double>(figures.wire);
  state.counters["rdiff_delta"] = static_cast<double>(figures.rdiff_delta);
}
BENCHMARK(BM_DeltaUploadOfAnEdit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!ombrix_bench::run_benchmarks(argc, argv)) return 1;
  std::uint64_t size = ombrix_bench::bench_bytes(256ull << 20);
  std::uint64_t target = figures.rdiff_delta + engine::rsync::kDigestLen;
  std::printf("delta upload of a 1 MiB edit in a %llu MiB file: %.2f s, wire %llu bytes (server received %llu), "
              "rdiff delta + digest %llu bytes, ratio %.3f (target about 1), %.2f%% of the file; server copy %s; "
              "peak resident %.0f MiB\n",
              static_cast<unsigned long long>(size >> 20), figures.seconds,
              static_cast<unsigned long long>(figures.wire), static_cast<unsigned long long>(figures.received),
              static_cast<unsigned long long>(target),
              target ? static_cast<double>(figures.wire) / static_cast<double>(target) : 0.0,
              100.0 * static_cast<double>(figures.wire) / static_cast<double>(size),
              figures.matches ? "matches" : "DIFFERS", ombrix_bench::peak_resident_mib());
  return 0;
}
