/*
 * Tests the gate map's sharing and pruning, the subtree coverage and per-path counting of
 * `FrozenSet`, and which uploads `wait_uploads` waits for. The `WaitUploads` fixture takes an
 * upload gate's lock the way a running upload does, keeping the gate and its guard in `held_`
 * until released, and spawns each wait on a two-thread runtime so the test thread can watch it.
 */
#include "ombrix-core/engine/gates.hpp"

#include <gtest/gtest.h>

#include "ombrix-core/runtime/runtime.hpp"
#include "testing/eventually.hpp"
#include "testing/rel_path.hpp"

namespace ombrix_core::engine::gates {
namespace {

using ombrix_testing::eventually;

using ombrix_testing::P;

TEST(Gate, SharedWhileHeldAndFreshAfterEveryHolderLetGo) {
  GateMap map;
  Gate first = gate(map, P("a"));
  Gate second = gate(map, P("a"));
  EXPECT_EQ(first, second);
  EXPECT_NE(gate(map, P("b")), first);

  std::weak_ptr<runtime::AsyncMutex> old = first;
  first.reset();
  second.reset();
  gate(map, P("other"));  // cleans: the entry of "a" is held by the map alone
  EXPECT_EQ(map.with([](auto& m) { return m.count(P("a")); }), 0u);
  EXPECT_TRUE(old.expired());
  // A new lock is made for "a" once the old entry was pruned.
  EXPECT_NE(gate(map, P("a")), nullptr);
}

TEST(FrozenSet, CoversTheSubtreeOfEachFrozenPath) {
  FrozenSet set;
  std::vector<RelPath> paths{P("a/b")};
  Frozen guard(set, paths);
  struct Case {
    const char* path;
    bool frozen;
  } cases[] = {{"a/b", true}, {"a/b/c", true}, {"a/bc", false}, {"a", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(set.contains(P(c.path)), c.frozen) << c.path;
}

TEST(FrozenSet, OverlappingFreezesOfOnePathAreCounted) {
  FrozenSet set;
  std::optional<Frozen> first(std::in_place, set, std::vector<RelPath>{P("a"), P("b")});
  std::optional<Frozen> second(std::in_place, set, std::vector<RelPath>{P("b"), P("c")});
  first.reset();
  EXPECT_FALSE(set.contains(P("a/x")));
  EXPECT_TRUE(set.contains(P("b/x"))) << "the second rename still holds b";
  EXPECT_TRUE(set.contains(P("c")));
  second.reset();
  EXPECT_FALSE(set.contains(P("b")));
  EXPECT_FALSE(set.contains(P("c")));
}

class WaitUploads : public testing::Test {
 protected:
  // Holds the upload gate of each path, as a running upload would.
  void hold(std::string_view path) {
    Gate g = transfers_.upload_gate(P(path));
    // `try_lock` succeeds only on a free gate, so each path can be held once at a time.
    auto guard = g->try_lock();
    ASSERT_TRUE(guard);
    held_.emplace(std::string(path), std::pair(std::move(g), std::move(*guard)));
  }
  void release(std::string_view path) { held_.erase(std::string(path)); }
  // `upload_gate` returns the very lock held in `held_` while that reference lasts, so the count
  // is the wait's own.
  std::size_t waiters(std::string_view path) { return transfers_.upload_gate(P(path))->waiters(); }
  runtime::JoinHandle<void> wait(std::string_view dir, bool deep) {
    return runtime::spawn(rt_, transfers_.wait_uploads(P(dir), deep));
  }

  runtime::Runtime rt_{2};
  Transfers transfers_;
  // Each entry's guard is destroyed before its gate, so releasing unlocks before the reference
  // goes.
  std::map<std::string, std::pair<Gate, runtime::AsyncMutex::Guard>> held_;
};

TEST_F(WaitUploads, DeepWaitsForTheSubtreeOnly) {
  hold("a");
  hold("a/x/y");
  hold("ab");
  auto waiting = wait("a", true);
  // The snapshot is taken once the waiter queues on the first gate.
  ASSERT_TRUE(eventually([&] { return waiters("a") + waiters("a/x/y") == 1; }));
  hold("a/z");  // after the snapshot: not waited for
  release("a");
  // The wait now sits on a/x/y, which is still held.
  EXPECT_FALSE(waiting.is_finished());
  release("a/x/y");
  EXPECT_TRUE(eventually([&] { return waiting.is_finished(); }));
  // Releases a/z and ab, which the wait never queued on.
  held_.clear();
}

TEST_F(WaitUploads, ShallowWaitsForThePathOnly) {
  hold("a");
  hold("a/x");
  // a/x is held too, yet a shallow wait looks only at the gate of a itself.
  auto waiting = wait("a", false);
  release("a");
  EXPECT_TRUE(eventually([&] { return waiting.is_finished(); }));
  held_.clear();
}

TEST_F(WaitUploads, WithoutGatesReturnsAtOnce) {
  // No gates exist, so the snapshot is empty and the wait returns without locking.
  auto waiting = wait("a", true);
  EXPECT_TRUE(eventually([&] { return waiting.is_finished(); }));
}

}  // namespace
}  // namespace ombrix_core::engine::gates
