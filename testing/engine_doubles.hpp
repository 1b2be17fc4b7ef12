#pragma once
// Test doubles for the engine: `FakeTransfers`, a transfer port whose uploads and downloads can be held,
// scripted and counted; `Background`, a blocking call on a thread of its own; `EngineHarness`, an engine over
// the in-memory `FakeBackend` and these fakes. Safe from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/transfer_port.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-core/runtime/watch.hpp"
#include "testing/fake_backend.hpp"
#include "testing/local_store.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_testing {

class FakeTransfers : public ombrix_core::engine::TransferPort {
 public:
  using Outcome = ombrix_core::engine::play::Outcome;

  // Saves of `path` wait for the returned latch (after taking the upload gate and the frozen check).
  std::shared_ptr<Latch> hold_save(const std::string& path);
  // Saves of `path` end with `outcome` (default: Saved with an observation of size 1, time 1).
  void script_save(const std::string& path, Outcome outcome);
  // Saves of `path` throw an internal error.
  void panic_save(const std::string& path);
  // Saves of `path` succeed again.
  void clear_save(const std::string& path);
  // Every download waits for the returned latch before it reports done.
  std::shared_ptr<Latch> hold_streams();
  // Downloads of `path` wait for the returned latch (in place of the one of `hold_streams`).
  std::shared_ptr<Latch> hold_stream(const std::string& path);

  std::vector<std::string> saves() const;    // paths, in start order
  std::vector<std::string> streams() const;  // paths, in start order
  int sweeps() const { return sweeps_.load(); }
  int max_saves_at_once() const { return max_saves_.load(); }
  int streams_running() const { return streams_running_.load(); }
  int max_streams_at_once() const { return max_streams_.load(); }

  ombrix_core::Task<Outcome> replay_save(ombrix_core::engine::Engine& engine, ombrix_core::RelPath path,
                                         std::optional<ombrix_core::RelPath> base,
                                         std::optional<ombrix_core::model::Observation> expected) override;
  ombrix_core::Task<void> stream(std::shared_ptr<ombrix_core::engine::Engine> engine,
                                 ombrix_core::engine::StreamRequest request) override;
  ombrix_core::Task<void> sweep_pins(std::shared_ptr<ombrix_core::engine::Engine> engine) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Latch>> save_holds_;
  std::map<std::string, Outcome> save_outcomes_;
  std::map<std::string, bool> save_panics_;
  std::shared_ptr<Latch> stream_hold_;
  std::map<std::string, std::shared_ptr<Latch>> stream_holds_;
  std::vector<std::string> saves_;
  std::vector<std::string> streams_;
  std::atomic<int> sweeps_{0};
  std::atomic<int> saves_running_{0};
  std::atomic<int> max_saves_{0};
  std::atomic<int> streams_running_{0};
  std::atomic<int> max_streams_{0};
};

// A transfer port with the real downloads and pinned sweeps; saves are deferred (the tests journal local
// writes only to keep downloads off a path).
class HydratingTransfers : public ombrix_core::engine::TransferPort {
 public:
  ombrix_core::Task<ombrix_core::engine::play::Outcome> replay_save(
      ombrix_core::engine::Engine& engine, ombrix_core::RelPath path, std::optional<ombrix_core::RelPath> base,
      std::optional<ombrix_core::model::Observation> expected) override;
  ombrix_core::Task<void> stream(std::shared_ptr<ombrix_core::engine::Engine> engine,
                                 ombrix_core::engine::StreamRequest request) override;
  ombrix_core::Task<void> sweep_pins(std::shared_ptr<ombrix_core::engine::Engine> engine) override;
};

// A back-end that hands every operation to an in-memory `FakeBackend`; tests override the operations they
// want to spoil (a short body, a strange listing).
class ForwardingBackend : public ombrix_core::remote::Backend {
 public:
  template <class T>
  using Result = ombrix_core::remote::Result<T>;
  using FileInfo = ombrix_core::remote::FileInfo;
  using SystemTime = ombrix_core::remote::SystemTime;

  ombrix_core::Task<Result<std::string>> probe() const override { return fake->probe(); }
  ombrix_core::Task<Result<void>> logout() const override { return fake->logout(); }
  ombrix_core::Task<Result<std::vector<FileInfo>>> ls(std::string dir) const override { return fake->ls(dir); }
  ombrix_core::Task<Result<FileInfo>> stat(std::string path) const override { return fake->stat(path); }
  ombrix_core::Task<Result<std::pair<FileInfo, ombrix_core::ByteStream>>> cat(std::string path) const override {
    return fake->cat(path);
  }
  ombrix_core::Task<Result<ombrix_core::Bytes>> cat_range(std::string path, std::uint64_t first,
                                                          std::uint64_t last) const override {
    return fake->cat_range(path, first, last);
  }
  ombrix_core::Task<Result<std::optional<SystemTime>>> save(std::string path, ombrix_core::ByteStream body,
                                                            std::optional<SystemTime> expected) const override {
    return fake->save(path, std::move(body), expected);
  }
  ombrix_core::Task<Result<void>> mkdir(std::string dir) const override { return fake->mkdir(dir); }
  ombrix_core::Task<Result<void>> rm(std::string path) const override { return fake->rm(path); }
  ombrix_core::Task<Result<void>> mv(std::string from, std::string to) const override { return fake->mv(from, to); }

  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
};

// What the sqlite3 shell prints for `args` on the database `file`, each line ended by '\n'. Throws
// std::runtime_error when the shell exits with a failure.
std::string sqlite3_shell(const std::filesystem::path& file, std::vector<std::string> args);

// Runs a blocking call on a plain thread of its own, so that the test can act while it blocks. Joins the
// thread when destroyed.
class Background {
 public:
  explicit Background(std::function<void()> f)
      : thread_([this, f = std::move(f)] {
          f();
          done_ = true;
        }) {}
  ~Background() { thread_.join(); }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// An engine spun up over a fake remote, fake transfers and a local store in a scratch folder, on a runtime of
// four workers and a manual clock, its plays released at once. The engine goes before the runtime.
struct EngineHarness {
  EngineHarness();
  // The same engine over `remote` and `transfers` in place of the fakes (which then stay unused).
  EngineHarness(ombrix_core::remote::Remote remote, std::shared_ptr<ombrix_core::engine::TransferPort> transfers);
  ~EngineHarness();
  // From the test's thread: `Handle::flush` with this limit.
  void flush(ombrix_core::runtime::Duration limit = std::chrono::seconds(60));
  ombrix_core::engine::scheduler::UploadStatus status() const { return engine->scheduler().status().borrow(); }
  // The ledger's journal rows as "op|path", in seq order.
  std::vector<std::string> journal() const;
  // The back-end's calls so far as "op path..." ("ls /", "mv /a/ /b/"), in call order.
  std::vector<std::string> calls() const;

  // First, so that it goes last: the clock's sleepers and the fakes' waiters hold its executors.
  ombrix_core::runtime::Runtime rt{4};
  ScratchDir dir{"ombrix-engine"};
  std::shared_ptr<ombrix_core::runtime::ManualClock> clock = std::make_shared<ombrix_core::runtime::ManualClock>();
  std::shared_ptr<FakeBackend> remote = std::make_shared<FakeBackend>(clock);
  std::shared_ptr<FakeTransfers> transfers = std::make_shared<FakeTransfers>();
  FakeLocalStore* store = nullptr;
  std::shared_ptr<ombrix_core::engine::Engine> engine;
};

}  // namespace ombrix_testing
