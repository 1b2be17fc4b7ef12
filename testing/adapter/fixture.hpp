#pragma once
// For the adapter's in-process tests: an adapter over the in-memory `FakeBackend`, its sync root registered
// and served by the real filter without a mount (root = backing), connected through `System::connect`, and a
// program acting on the root through the platform's calls (the automation). Callbacks time out after 5 s, so a
// wait that should not happen fails loudly.
//
// The engine runs on a `ManualClock`: journaled work stays journaled (its quiet time never passes unless a
// test advances the clock), so a test reads what was journaled without racing an upload. One test thread; the
// adapter's callbacks run on the platform's threads.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/view.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "ombrix-core/runtime/runtime.hpp"
#include "ombrix-windows/adapter/adapter.hpp"
#include "ombrix-windows/adapter/fs.hpp"
#include "ombrix-windows/adapter/system.hpp"
#include "ombrix-windows/wire/placeholder.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/platform/machine.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/wire/served_root.hpp"

namespace ombrix_testing {

class AdapterTest : public ::testing::Test {
 public:
  using RelPath = ombrix_core::RelPath;
  using Adapter = ombrix_windows::adapter::Adapter;

  // `backend` is what the engine's remote calls (the fake by default); set it in a derived constructor
  // before `start`, which the fixture runs in SetUp.
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start() {
    ombrix_core::remote::Remote remote(backend_ ? backend_ : std::static_pointer_cast<const ombrix_core::remote::Backend>(server_));
    auto made = Adapter::create(std::move(remote), rt_, root_.local(), data_.path(), {.clock = clock_});
    ASSERT_TRUE(made) << made.error().text;
    adapter_ = std::move(*made);
    connect();
  }
  void connect() {
    auto connected = ombrix_windows::adapter::System(*adapter_).connect(root_.local());
    ASSERT_TRUE(connected) << connected.error().text;
    connection_.emplace(std::move(*connected));
  }
  void stop() {
    connection_.reset();
    ombrix_windows::adapter::release_adapter(adapter_);
  }

  static RelPath p(std::string_view path) { return RelPath(path); }
  ombrix_platform::automation::Automation& program() { return root_.program(); }
  ombrix_windows::wire::PlatformPath abs(std::string_view path) const { return adapter_->abs(p(path)); }

  // The placeholder state and pin as people read them: "placeholder,in-sync pinned", "plain unspecified",
  // "missing".
  std::string state(std::string_view path) {
    auto s = program().state_text(p(path));
    return s ? s->first + " " + s->second : "missing";
  }
  bool exists(std::string_view path) {
    ombrix_platform::win32::FileMetadata m;
    return ombrix_platform::win32::succeeded(ombrix_platform::win32::get_file_metadata(abs(path), &m));
  }
  // What a program reads of the file, or "error N".
  std::string read(std::string_view path) {
    auto r = program().read_file(p(path));
    return r ? *r : fmt::format("error {}", r.error());
  }

  // The engine's journal: operations not yet planned, then plans, as the engine writes them.
  std::vector<std::string> journal() {
    return adapter_->engine().with_state([](ombrix_core::engine::State& s) {
      std::vector<std::string> out;
      for (const auto& [at, op] : s.journal().ops) out.push_back(fmt::format("{}", op));
      for (const auto& [seq, entry] : s.journal().entries) out.push_back(fmt::format("{}", entry.plan));
      return out;
    });
  }
  bool dirty(std::string_view path) { return ombrix_core::engine::View(adapter_->engine()).dirty(p(path)); }
  std::optional<ombrix_core::model::Observation> seen(std::string_view path) {
    return ombrix_core::engine::View(adapter_->engine()).seen(p(path));
  }
  // The back-end's calls as "op path..." in call order, and forgets them.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& call : server_->take_calls()) {
      std::string line = call.op;
      for (const auto& arg : call.args) line += " " + arg;
      out.push_back(std::move(line));
    }
    return out;
  }

  ombrix_core::IoResult<void> refresh(std::string_view dir, bool wait = true) {
    return ombrix_core::runtime::block_on(rt_, ombrix_windows::adapter::Fs::refresh_inner(adapter_, p(dir), wait));
  }
  void change(std::string_view path) {
    ombrix_core::runtime::block_on(rt_, ombrix_windows::adapter::Fs::on_change(adapter_, p(path)));
  }

  // Declared first so that it goes last: everything below holds its executors or its platform state.
  ombrix_core::runtime::Runtime rt_{4};
  ombrix_platform::testing::TestMachine machine_{ombrix_platform::testing::TestMachine::Serving::InProcess,
                                                  std::chrono::seconds(5)};
  std::shared_ptr<ombrix_core::runtime::ManualClock> clock_ = std::make_shared<ombrix_core::runtime::ManualClock>();
  std::shared_ptr<FakeBackend> server_ = std::make_shared<FakeBackend>(clock_);
  std::shared_ptr<const ombrix_core::remote::Backend> backend_;  // set by a test to spoil the fake's answers
  ScratchDir data_{"ombrix-adapter-data"};
  ServedRoot root_;
  std::shared_ptr<Adapter> adapter_;
  std::optional<ombrix_windows::wire::Connection> connection_;
};

}  // namespace ombrix_testing
