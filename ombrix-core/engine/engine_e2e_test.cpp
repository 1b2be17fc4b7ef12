// The engine end to end: local changes reported through `Fs` reach the Quillmere test server as uploads,
// moves and removals, a failing server is retried after a back-off, and a new process picks up the plan an
// earlier one left pending. Uploads go through the real transfers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/engine.hpp"
#include "ombrix-core/engine/fs.hpp"
#include "ombrix-core/engine/system.hpp"
#include "ombrix-core/engine/transfer_port.hpp"
#include "ombrix-core/remote/quillmere/quillmere.hpp"
#include "ombrix-core/remote/remote.hpp"
#include "testing/eventually.hpp"
#include "testing/local_store.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/quillmere_server.hpp"
#include "testing/rel_path.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_core::engine {
namespace {

using namespace std::chrono_literals;
using ombrix_testing::eventually;
using ombrix_testing::read_file;
using ombrix_testing::sqlite3_shell;
using ombrix_testing::write_file;
using testing::Contains;
using testing::Field;

using ombrix_testing::P;

class EngineEndToEnd : public testing::Test {
 protected:
  EngineEndToEnd() {
    std::filesystem::create_directories(root());
    start();
  }
  ~EngineEndToEnd() override {
    stop();
    rt_.shutdown();
  }

  // A process start: an engine over the ledger whatever an earlier one left in it, its plays released unless
  // `release` is false.
  void start(bool release = true) {
    auto q = remote::quillmere::Quillmere::create(server_.url(), server_.token(), false, 30s);
    ASSERT_TRUE(q) << q.error().display();
    engine_ = Engine::spin_up(rt_, remote::Remote(*q),
                              std::make_unique<ombrix_testing::FakeLocalStore>(root(), ledger()),
                              live_transfers(), clock_);
    if (release) System(*engine_).release();
  }
  // A process end: the engine goes, and its scheduler task with it.
  void stop() { release_engine(engine_); }

  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path ledger() const { return dir_ / "ombrix.db"; }
  Fs fs() { return Fs(*engine_); }
  // Lets the journal's quiet time pass, so that what it holds is planned.
  void quiet() { clock_->advance(1s); }
  bool on_server(std::string_view name) { return std::filesystem::exists(server_.root() / name); }
  bool pending() { return engine_->pending() != 0; }
  // The requests of `method` to `endpoint` so far, as their statuses.
  std::vector<int> statuses(std::string_view method, std::string_view endpoint) {
    std::vector<int> out;
    for (const auto& r : server_.requests()) {
      if (r.method == method && r.path == endpoint) out.push_back(r.status);
    }
    return out;
  }

  runtime::Runtime rt_{4};
  ombrix_testing::ScratchDir dir_{"ombrix-e2e"};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  ombrix_testing::QuillmereServer server_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(EngineEndToEnd, LocalChangesReachTheServerThroughFailuresAndARestart) {
  // Edits become uploads.
  write_file(root() / "a.txt", "hello");
  write_file(root() / "b.txt", "bye");
  fs().modified(P("a.txt"));
  fs().modified(P("b.txt"));
  quiet();
  ASSERT_TRUE(eventually([&] { return on_server("a.txt") && on_server("b.txt") && !pending(); }));
  EXPECT_EQ(read_file(server_.root() / "a.txt"), "hello");

  // A rename becomes a move, a removal an rm.
  std::filesystem::rename(root() / "a.txt", root() / "c.txt");
  ASSERT_TRUE(fs().rename(P("a.txt"), P("c.txt"), false).has_value());
  std::filesystem::remove(root() / "b.txt");
  ASSERT_TRUE(fs().delete_(P("b.txt"), false).has_value());
  quiet();
  // The server logs a request as it answers, after its disk has changed: the plays' ends come after both.
  ASSERT_TRUE(eventually([&] {
    return !on_server("a.txt") && on_server("c.txt") && !on_server("b.txt") && !pending();
  }));
  EXPECT_EQ(read_file(server_.root() / "c.txt"), "hello");
  EXPECT_EQ(statuses("POST", "/api/files/mv"), std::vector<int>{200});
  EXPECT_EQ(statuses("POST", "/api/files/rm"), std::vector<int>{200});

  // A server fault is retried after the back-off, not before.
  server_.clear_requests();
  server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .status = 500});
  write_file(root() / "d.txt", "dddd");
  fs().modified(P("d.txt"));
  quiet();
  ASSERT_TRUE(eventually([&] { return engine_->scheduler().status().borrow() == scheduler::UploadStatus::Failing; }));
  EXPECT_EQ(statuses("POST", "/api/files/cat"), std::vector<int>{500});
  clock_->advance(9s);
  EXPECT_FALSE(on_server("d.txt"));
  EXPECT_TRUE(pending());
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return on_server("d.txt") && !pending(); }));
  EXPECT_EQ(statuses("POST", "/api/files/cat"), (std::vector<int>{500, 201}));

  // A plan left pending by a process that ends is played by the next one.
  server_.add_fault({.endpoint = "/api/files/cat", .method = "POST", .count = 1000, .status = 500});
  write_file(root() / "e.txt", "eee");
  fs().modified(P("e.txt"));
  quiet();
  ASSERT_TRUE(eventually([&] { return statuses("POST", "/api/files/cat").size() == 3; }));
  stop();
  server_.clear_faults();
  EXPECT_EQ(sqlite3_shell(ledger(), {"SELECT op, path FROM journal;"}), "s|e.txt\n");
  start();
  quiet();
  ASSERT_TRUE(eventually([&] { return on_server("e.txt") && !pending(); }));
  EXPECT_EQ(read_file(server_.root() / "e.txt"), "eee");
  stop();

  EXPECT_EQ(sqlite3_shell(ledger(), {"SELECT count(*) FROM journal;"}), "0\n");
  EXPECT_EQ(sqlite3_shell(ledger(), {"SELECT path, size FROM observations ORDER BY path;"}),
            "c.txt|5\nd.txt|4\ne.txt|3\n");
}

// Until the session releases the plays (the local files are there for them only once it serves its root), the
// engine journals and plans but plays nothing and asks the server nothing, neither the plans an earlier process
// left in the ledger nor new ones; once released, each plan plays once.
TEST_F(EngineEndToEnd, NoPlanPlaysUntilTheReleaseThenEachPlaysOnce) {
  write_file(root() / "moved.txt", "moved");
  write_file(root() / "removed.txt", "removed");
  fs().modified(P("moved.txt"));
  fs().modified(P("removed.txt"));
  quiet();
  ASSERT_TRUE(eventually([&] { return on_server("moved.txt") && on_server("removed.txt") && !pending(); }));
  stop();

  // Planned while held, and left in the ledger by a process that ends.
  // The journal's operations and plans, and how many of them play.
  using Counts = std::pair<std::size_t, std::size_t>;
  auto plans = [&] {
    return engine_->with_state([](const State& s) {
      return Counts(s.journal().ops.size() + s.journal().entries.size(), s.journal().running.size());
    });
  };
  server_.clear_requests();
  start(false);
  write_file(root() / "new.txt", "new");
  fs().modified(P("new.txt"));
  std::filesystem::rename(root() / "moved.txt", root() / "there.txt");
  ASSERT_TRUE(fs().rename(P("moved.txt"), P("there.txt"), false).has_value());
  std::filesystem::remove(root() / "removed.txt");
  ASSERT_TRUE(fs().delete_(P("removed.txt"), false).has_value());
  quiet();
  ASSERT_TRUE(eventually([&] { return engine_->pending() == 3; })) << "the journal is planned";
  EXPECT_EQ(plans(), Counts(3, 0)) << "nothing plays";
  stop();
  EXPECT_EQ(sqlite3_shell(ledger(), {"SELECT count(*) FROM journal;"}), "3\n");

  // Recovered by the next one: due at once, and held all the same.
  start(false);
  ASSERT_TRUE(eventually([&] { return engine_->scheduler().status().borrow() == scheduler::UploadStatus::Busy; }))
      << "a pass has met the recovered plans";
  EXPECT_EQ(plans(), Counts(3, 0));
  EXPECT_TRUE(server_.requests().empty()) << "nothing asked of the server";

  System(*engine_).release();
  ASSERT_TRUE(eventually([&] {
    return on_server("new.txt") && on_server("there.txt") && !on_server("moved.txt") && !on_server("removed.txt") &&
           !pending();
  }));
  EXPECT_EQ(statuses("POST", "/api/files/cat"), std::vector<int>{201});
  EXPECT_EQ(statuses("POST", "/api/files/mv"), std::vector<int>{200});
  EXPECT_EQ(statuses("POST", "/api/files/rm"), std::vector<int>{200});
}

}  // namespace
}  // namespace ombrix_core::engine
