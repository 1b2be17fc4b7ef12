// Throughput and memory of the SFTP back-end against OpenSSH's sftp(1) client, on one private sshd in the same
// run, with the same cipher (chacha20-poly1305, the first both sides prefer):
//   Sftp::cat of a large file          vs  sftp "get" of the same file to /dev/null
//   Sftp::save of a large file (read through file_stream)  vs  sftp "put" of the same file
// Target: at least 0.8 of sftp's throughput both ways, each tool's best of three runs. Also printed: the CPU
// time of the client side per GiB (this process for the back-end; sftp and its ssh for OpenSSH), the round
// trip of one request on the session and the upload rate it allows with 16 WRITEs of 8192 bytes in flight,
// and the peak resident size of this process (sftp runs as a child and is not counted). The size is 1 GiB
// unless OMBRIX_BENCH_BYTES says otherwise.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "bench/throughput.hpp"
#include "ombrix-core/file_stream.hpp"
#include "ombrix-core/remote/sftp/sftp.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrix_core;

constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

struct World {
  ombrix_testing::ScratchDir dir{"ombrix-sftp-bench"};
  ombrix_testing::Sshd sshd{dir / "server"};
  runtime::Runtime rt{4};
  std::shared_ptr<remote::sftp::Sftp> backend;
  fs::path home = dir / "home";
  fs::path source = dir / "source.bin";  // the local copy of the content that is uploaded
  fs::path sync = sshd.root() / "sync";
  std::uint64_t size = ombrix_bench::bench_bytes(1ull << 30);

  World() {
    fs::create_directories(home / ".ssh");
    fs::create_directories(sync);
    ombrix_testing::make_ssh_key(home / ".ssh" / "id_ed25519", "ed25519");
    sshd.authorize(home / ".ssh" / "id_ed25519");
    ombrix_testing::write_file(home / ".ssh" / "known_hosts", sshd.known_hosts_line());
    ::setenv("USERPROFILE", home.c_str(), 1);
    ombrix_bench::write_noise_file(source, size);
    fs::create_hard_link(source, sync / "big.bin");
    auto built = remote::sftp::Sftp::create(
        "sftp://" + sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()) + "/sync", false);
    if (!built) throw std::runtime_error(built.error().display());
    backend = *built;
  }

  // Runs sftp(1) with `command` in batch mode; its exit status.
  int sftp(const std::string& command) const {
    fs::path batch = dir / "batch";
    ombrix_testing::write_file(batch, command + "\n");
    std::string cmd = "sftp -q -F /dev/null -b '" + batch.string() + "' -c " + kCipher + " -i '" +
                      (home / ".ssh" / "id_ed25519").string() + "' -o BatchMode=yes -o StrictHostKeyChecking=yes" +
                      " -o UserKnownHostsFile='" + (home / ".ssh" / "known_hosts").string() + "' -P " +
                      std::to_string(sshd.port()) + " " + sshd.user() + "@127.0.0.1 >/dev/null";
    return std::system(cmd.c_str());
  }
};

World& world() {
  static World w;
  return w;
}

// CPU seconds used so far by this process (the back-end's threads) or by its finished children (sftp and
// the ssh it runs): the client side's cost, which the machine's load changes far less than the rate.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::map<std::string, double>& cpu_per_gib() {
  static std::map<std::string, double> m;
  return m;
}

// Times `f` and keeps the least client CPU per GiB seen under `name`.
double timed(const std::string& name, int who, const std::function<void()>& f) {
  double cpu = cpu_seconds(who);
  double s = ombrix_bench::timed(f);
  double per_gib = (cpu_seconds(who) - cpu) / (static_cast<double>(world().size) / (1 << 30));
  auto [it, fresh] = cpu_per_gib().emplace(name, per_gib);
  if (!fresh) it->second = std::min(it->second, per_gib);
  return s;
}

// Records a run; the ratios compare each tool's best run, since the machine is shared and a run that another
// process slowed down says nothing about either tool.
void report(benchmark::State& state, const std::string& name, double seconds) {
  static std::map<std::string, double> best;
  double& b = best[name];
  ombrix_bench::report(state, name, world().size, seconds);
  b = std::max(b, ombrix_bench::rates()[name]);
  ombrix_bench::rates()[name] = b;
}

void BM_SftpCat(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::uint64_t got = 0;
    double s = timed("cat", RUSAGE_SELF, [&] {
      auto body = [](std::shared_ptr<remote::sftp::Sftp> b, std::uint64_t* got) -> Task<void> {
        auto cat = co_await b->cat("/big.bin");
        if (!cat) throw std::runtime_error(cat.error().display());
        co_await ombrix_bench::drain(std::move(cat->second), got);
      };
      runtime::block_on(w.rt, body(w.backend, &got));
    });
    if (got != w.size) state.SkipWithError("short download");
    report(state, "cat", s);
  }
}

void BM_SftpClientGet(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    int rc = 0;
    double s = timed("sftp get", RUSAGE_CHILDREN, [&] { rc = w.sftp("get sync/big.bin /dev/null"); });
    if (rc != 0) state.SkipWithError("sftp get failed");
    report(state, "sftp get", s);
  }
}

void BM_SftpSave(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    double s = timed("save", RUSAGE_SELF, [&] {
      auto body = [](std::shared_ptr<remote::sftp::Sftp> b, fs::path src) -> Task<void> {
        auto stream = co_await file_stream(src);
        if (!stream) throw std::runtime_error(stream.error().text);
        auto saved = co_await b->save("/up-backend.bin", std::move(*stream), std::nullopt);
        if (!saved) throw std::runtime_error(saved.error().display());
      };
      runtime::block_on(w.rt, body(w.backend, w.source));
    });
    if (fs::file_size(w.sync / "up-backend.bin") != w.size) state.SkipWithError("short upload");
    report(state, "save", s);
  }
}

void BM_SftpClientPut(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    int rc = 0;
    double s = timed("sftp put", RUSAGE_CHILDREN, [&] { rc = w.sftp("put " + w.source.string() + " sync/up-sftp.bin"); });
    if (rc != 0 || fs::file_size(w.sync / "up-sftp.bin") != w.size) state.SkipWithError("sftp put failed");
    report(state, "sftp put", s);
  }
}

// The round trip of one request on the shared session (a STAT awaited before the next is sent): with at most
// 16 WRITEs of 8192 bytes in flight, an upload cannot go faster than 128 KiB per round trip.
double round_trip_seconds() {
  World& w = world();
  constexpr int kRounds = 2000;
  return timed("", RUSAGE_SELF, [&] {
    auto body = [](std::shared_ptr<remote::sftp::Sftp> b) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto st = co_await b->stat("/big.bin");
        if (!st) throw std::runtime_error(st.error().display());
      }
    };
    runtime::block_on(w.rt, body(w.backend));
  }) / kRounds;
}

BENCHMARK(BM_SftpClientGet)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpCat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpClientPut)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpSave)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!ombrix_bench::run_benchmarks(argc, argv)) return 1;
  std::printf("\nsize %llu bytes, cipher %s\n", static_cast<unsigned long long>(world().size), kCipher);
  std::printf("best of three runs each:\n");
  ombrix_bench::print_ratio("download:", "cat", "sftp get", " (target >= 0.80)");
  ombrix_bench::print_ratio("upload:  ", "save", "sftp put", " (target >= 0.80)");
  auto& cpu = cpu_per_gib();
  if (cpu.size() == 4) {
    std::printf("client CPU seconds per GiB (least of the runs): cat %.2f, sftp get %.2f; save %.2f, sftp put %.2f\n",
                cpu["cat"], cpu["sftp get"], cpu["save"], cpu["sftp put"]);
  }
  double rtt = round_trip_seconds();
  std::printf("request round trip %.0f us: 16 WRITEs of 8192 bytes per round trip allow at most %.0f MiB/s\n",
              rtt * 1e6, 16 * 8192 / rtt / (1 << 20));
  std::printf("peak resident size of the back-end side: %.1f MiB\n", ombrix_bench::peak_resident_mib());
  return 0;
}
