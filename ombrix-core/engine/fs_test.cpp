/*
 * Tests `Fs` against an `EngineHarness`, whose fake remote logs each call it receives
 * (`h_.calls()`) and whose manual clock, transfer doubles and held remote operations let a test
 * stop a rename midway. The fixture helpers render the journal's operations as text, seed ledger
 * observations and read the engine's view. Cases cover the pass-through remote calls, the refusal
 * of blocking calls on a runtime thread, journaling of deletes and file moves, and folder renames:
 * success and failure, waiting for uploads under a freeze, the 60-second flush limit, and the
 * remap of work journaled while the remote move is held.
 */
#include "ombrix-core/engine/fs.hpp"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/engine/system.hpp"
#include "ombrix-core/engine/view.hpp"
#include "ombrix-core/log/log.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/eventually.hpp"
#include "testing/rel_path.hpp"

namespace ombrix_core::engine {
namespace {

using namespace std::chrono_literals;
using ombrix_testing::Background;
using ombrix_testing::eventually;
using remote::Error;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

using ombrix_testing::P;

class FsTest : public testing::Test {
 protected:
  // A fresh `Fs` per use, since it only borrows the harness's engine.
  Fs fs() { return Fs(*h_.engine); }
  std::vector<std::string> ops() {
    return h_.engine->with_state([](const State& s) {
      std::vector<std::string> out;
      // Each operation renders as text such as "rm x", "mv a->b" or "w b/x"; the entry's key is
      // not used.
      for (const auto& [t, op] : s.journal().ops) out.push_back(fmt::format("{}", op));
      return out;
    });
  }
  void observe(std::string_view path, model::Observation o) {
    h_.engine->with_ledger([&](Ledger& l) { l.observe(P(path), o); });
  }
  // Empty when the ledger holds no observation of the path.
  std::optional<model::Observation> seen(std::string_view path) { return View(*h_.engine).seen(P(path)); }

  ombrix_testing::EngineHarness h_;
};

TEST_F(FsTest, RemoteFacesAskForTheRemoteForms) {
  // Two bytes of content, so the stat below must report size 2.
  h_.remote->put_file("/a/b", "xy", remote::SystemTime(7s));
  EXPECT_TRUE(fs().ls(RelPath()).has_value());
  EXPECT_EQ(fs().stat(P("a/b"))->size, 2u);
  EXPECT_TRUE(fs().cat(P("a/b")).has_value());
  EXPECT_EQ(fs().stat(P("nope")).error().kind(), remote::ErrorKind::NotFound);
  EXPECT_TRUE(runtime::block_on(h_.rt, fs().mkdir(P("d"))).has_value());
  // Calls are logged in the order made and in remote form: a leading slash, plus a trailing one
  // for directories.
  EXPECT_THAT(h_.calls(), ElementsAre("ls /", "stat /a/b", "cat /a/b", "stat /nope", "mkdir /d/"));
}

TEST_F(FsTest, BlockingFacesAreRefusedOnARuntimeThread) {
  // The coroutine runs on a runtime worker, where the blocking `ls` must throw `Panic`; the empty
  // call log afterwards shows it threw before reaching the remote.
  auto attempt = [](Engine& engine) -> Task<bool> {
    try {
      Fs(engine).ls(RelPath());
    } catch (const Panic&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(runtime::block_on(h_.rt, attempt(*h_.engine)));
  EXPECT_THAT(h_.calls(), IsEmpty());
}

TEST_F(FsTest, DeletesAndFileRenamesOnlyJournal) {
  log::Capture logs;
  EXPECT_TRUE(fs().delete_(P("x"), false).has_value());
  EXPECT_TRUE(fs().rename(P("a"), P("b"), false).has_value());
  EXPECT_THAT(ops(), ElementsAre("rm x", "mv a->b"));
  EXPECT_THAT(h_.calls(), IsEmpty()) << "nothing reaches the server during the calls";
  // A folder removal is planned at once and played by the scheduler, not by the call.
  EXPECT_TRUE(fs().delete_(P("d"), true).has_value());
  EXPECT_TRUE(logs.contains(log::Level::Info, "journaled rmdir d/"));
  // Polls until the scheduler has played the planned removal.
  EXPECT_TRUE(eventually([&] { return h_.calls() == std::vector<std::string>{"rm /d/"}; }));
}

// One folder rename scenario: `setup` prepares the fake remote, `ok` is whether the rename must
// succeed.
struct RenameCase {
  const char* name;
  std::function<void(ombrix_testing::FakeBackend&)> setup;
  bool ok;
};

TEST_F(FsTest, RenamingAFolderMovesItOnTheServerAndTheLedgerWithIt) {
  // Present on the server; absent, so the remote move reports NotFound, which counts as moved; and
  // a scripted permission error on the move.
  const RenameCase cases[] = {
      {"on the server", [](auto& r) { r.put_file("/a/x", "x", remote::SystemTime(2s)); }, true},
      {"never uploaded", [](auto&) {}, true},
      {"refused", [](auto& r) {
         r.script({.op = "mv", .path = "/a/", .error = Error::permission_denied()});
       }, false},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.name);
    ombrix_testing::EngineHarness h;
    c.setup(*h.remote);
    // Every case observes a/x first, so the checks below show whether the observation moved to b/x
    // (success) or stayed at a/x (failure).
    h.engine->with_ledger([&](Ledger& l) { l.observe(P("a/x"), {1, 2}); });
    log::Capture logs;
    auto result = Fs(*h.engine).rename(P("a"), P("b"), true);
    View view(*h.engine);
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(logs.contains(log::Level::Info, "renamed a/ -> b/"), c.ok);
    EXPECT_EQ(view.seen(P(c.ok ? "b/x" : "a/x")), (model::Observation{1, 2}));
    EXPECT_EQ(view.seen(P(c.ok ? "a/x" : "b/x")), std::nullopt);
    if (!c.ok) {
      // The remote's permission error arrives mapped to its I/O kind.
      EXPECT_EQ(result.error().kind, IoKind::PermissionDenied);
    }
    EXPECT_FALSE(h.engine->is_frozen(P("a")) || h.engine->is_frozen(P("b"))) << "the freeze ends with the call";
  }
}

TEST_F(FsTest, RenamingAFolderWaitsForTheUploadsBelowItUnderAFreeze) {
  auto gate = h_.engine->transfers().upload_gate(P("a/f"));
  // Holding the gate's lock is what makes `wait_uploads` block on it.
  auto upload = gate->try_lock();  // an upload of a/f is running
  Background rename([&] { EXPECT_TRUE(fs().rename(P("a"), P("b"), true).has_value()); });
  // a/f counts as frozen as a descendant of the frozen a, and the rename is now parked in
  // `wait_uploads`.
  ASSERT_TRUE(eventually([&] { return h_.engine->is_frozen(P("a/f")) && h_.engine->is_frozen(P("b")); }));
  EXPECT_THAT(h_.calls(), IsEmpty());
  // Releasing the upload's lock lets the waiter through, and only then is the remote move issued.
  upload.reset();
  ASSERT_TRUE(eventually([&] { return rename.done(); }));
  EXPECT_THAT(h_.calls(), ElementsAre("mv /a/ /b/"));
  EXPECT_FALSE(h_.engine->is_frozen(P("a/f")));
}

TEST_F(FsTest, RenamingAFolderGoesOnWhenTheSchedulerCannotDrainIn60s) {
  // With the save of x held, the scheduler cannot drain, so the flush can end only by its time
  // limit on the manual clock.
  auto hold = h_.transfers->hold_save("x");
  fs().modified(P("x"));
  Background rename([&] { EXPECT_TRUE(fs().rename(P("a"), P("b"), true).has_value()); });
  ASSERT_TRUE(eventually([&] { return h_.transfers->saves().size() == 1; }));
  // 59 s is still inside `kRenameFlushLimit`; the next second reaches it exactly.
  h_.clock->advance(59s);
  EXPECT_FALSE(rename.done());
  h_.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return rename.done(); }));
  hold->open();
}

TEST_F(FsTest, AWriteJournaledWhileAFolderRenameRunsIsPlayedUnderTheNewName) {
  // Holding the remote move parks the rename after its freeze and upload wait, with the journal
  // still open to writes.
  auto move = h_.remote->hold("mv", "/a/");
  Background rename([&] { EXPECT_TRUE(fs().rename(P("a"), P("b"), true).has_value()); });
  ASSERT_TRUE(eventually([&] { return move->arrived() == 1; }));
  fs().modified(P("a/x"));  // the platform reports it under the name it had when it was written
  move->open();
  ASSERT_TRUE(eventually([&] { return rename.done(); }));
  // After the remap both the operation and its mark carry b/x; the flush then saves b/x and leaves
  // the journal empty.
  EXPECT_THAT(ops(), ElementsAre("w b/x"));
  EXPECT_THAT(h_.journal(), ElementsAre("w|b/x")) << "the mark moved with the folder";
  h_.flush();
  EXPECT_THAT(h_.transfers->saves(), ElementsAre("b/x"));
  EXPECT_THAT(h_.journal(), IsEmpty());
}

TEST_F(FsTest, RenamingAFolderRemapsExactlyItsSubtree) {
  // "a-b" sorts before "a/" and "ab" after it: a remap by text prefix, or over too wide a range, takes them.
  for (const char* p : {"a/x", "a-b/z", "ab/y"}) observe(p, {1, 1});
  auto move = h_.remote->hold("mv", "/a/");
  Background rename([&] { EXPECT_TRUE(fs().rename(P("a"), P("c"), true).has_value()); });
  ASSERT_TRUE(eventually([&] { return move->arrived() == 1; }));
  for (const char* p : {"a/w", "a-b/w", "ab/w"}) fs().modified(P(p));  // journaled, with their marks
  move->open();
  ASSERT_TRUE(eventually([&] { return rename.done(); }));
  struct Case {
    const char* path;
    bool seen;
    bool dirty;
  } cases[] = {
      {"c/x", true, false}, {"a/x", false, false}, {"a-b/z", true, false}, {"ab/y", true, false},
      {"c/w", false, true}, {"a/w", false, false}, {"a-b/w", false, true}, {"ab/w", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seen(c.path).has_value(), c.seen) << c.path;
    EXPECT_EQ(View(*h_.engine).dirty(P(c.path)), c.dirty) << c.path;
  }
  EXPECT_THAT(ops(), ElementsAre("w c/w", "w a-b/w", "w ab/w"));
  EXPECT_THAT(h_.journal(), UnorderedElementsAre("w|c/w", "w|a-b/w", "w|ab/w"));
}

TEST_F(FsTest, SystemResetEmptiesAndRecoverSweeps) {
  // An observation of a and a journaled write of b give reset something to empty.
  observe("a", {1, 2});
  fs().modified(P("b"));
  System system(*h_.engine);
  system.reset();
  EXPECT_EQ(seen("a"), std::nullopt);
  EXPECT_FALSE(View(*h_.engine).dirty(P("b")));
  EXPECT_THAT(ops(), IsEmpty());
  system.recover();
  EXPECT_TRUE(eventually([&] { return h_.transfers->sweeps() == 1; }));
  // Waits up to 30 s for the scheduler to drain after the sweep.
  runtime::block_on(h_.rt, system.flush(30s));
}

}  // namespace
}  // namespace ombrix_core::engine
