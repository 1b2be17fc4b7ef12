/*
 * Tests for the model. `OrderedPaths` is checked against a plain `std::map` through random
 * changes, copies and moves. `Observation` is checked for its conversions and its
 * millisecond-aware equality, and operations and plans for their display texts and
 * `Plan::touches`. `coalesce` is checked through a table of named batches, against exact expected
 * observations, and against `reference_coalesce`, a fold written with linear searches, on
 * thousands of random batches.
 */
#include "ombrix-core/model.hpp"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix_core::model {
namespace {

// One-letter helpers, so that the table cases below read like the display format ("c", "w", "mv",
// "rm").
RelPath P(std::string_view s) { return RelPath(s); }
Operation C(std::string_view p) { return Operation::create(P(p)); }
Operation W(std::string_view p) { return Operation::write(P(p)); }
Operation Mv(std::string_view a, std::string_view b) { return Operation::move(P(a), P(b)); }
Operation Rm(std::string_view p) { return Operation::remove(P(p)); }

// Plans are compared as their display texts, so a failing case prints readable plans instead of
// raw variants.
std::vector<std::string> texts(const std::vector<Plan>& plans) {
  std::vector<std::string> out;
  for (const Plan& p : plans) out.push_back(fmt::format("{}", p));
  return out;
}

// Each step draws a path and an action: 3 in 8 insert or assign, 2 in 8 erase, 1 in 8 erases a
// subtree, 1 in 8 copies and 1 in 8 moves. Both containers are then compared, first by tree and
// then through the hash index.
TEST(OrderedPaths, AnswersLikeAPlainMapThroughRandomChangesCopiesAndMoves) {
  // Texts longer than a string's inline buffer, so that a key left viewing a freed node reads freed memory.
  std::vector<RelPath> names;
  // The "{:0>24}" pads each name to 24 characters with leading zeros, so "a" becomes "a/" then 23
  // zeros then "a", which is 26 bytes, beyond a short string's inline storage.
  for (const char* n : {"a", "a/b", "a-b", "ab", "a/b/c", "z"}) names.push_back(P(fmt::format("{}/{:0>24}", n, n)));
  names.push_back(RelPath());  // the root: an empty text
  // A fixed seed, so that a failing step repeats with the same sequence.
  std::mt19937 rng(20261214);
  auto pick = [&] { return names[rng() % names.size()]; };
  PathMap<int> paths;
  std::map<RelPath, int> plain;
  for (int step = 0; step < 20000; ++step) {
    RelPath p = pick();
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        int value = static_cast<int>(rng() % 100);
        // The expected result is taken from `plain` before it is updated: true only when the key
        // is new.
        ASSERT_EQ(paths.insert_or_assign(p, value), !plain.contains(p));
        plain.insert_or_assign(p, value);
        break;
      }
      case 3:
      case 4:
        // `std::map::erase` by key returns the count removed, 0 or 1.
        ASSERT_EQ(paths.erase(p), plain.erase(p) > 0);
        break;
      case 5:  // a subtree walk that erases as it goes
        // The iterator form of `erase` returns the next entry, so the walk goes on without
        // touching the erased node. It stops at the first key that is not below `p`.
        for (auto it = paths.lower_bound(below_start(p)); it != paths.end() && it->first.is_descendant_of(p);) {
          plain.erase(it->first);
          it = paths.erase(it);
        }
        break;
      case 6: {  // a copy has an index of its own: it still answers once the original's nodes are gone
        // The copy lives on the heap so that `reset` really frees its nodes. Clearing `paths`
        // first shows the copy answers from its own index. Assigning back and then freeing the
        // copy shows `paths` no longer views the copy's nodes.
        auto copy = std::make_unique<PathMap<int>>(paths);
        paths.clear();
        for (const RelPath& n : names) ASSERT_EQ(copy->contains(n), plain.contains(n)) << n.str();
        paths = *copy;
        copy.reset();
        break;
      }
      default: {  // the nodes move with the tree; so does the index that views them
        // This exercises both the move constructor and move assignment, with an empty map assigned
        // in between.
        PathMap<int> moved(std::move(paths));
        paths = PathMap<int>();
        paths = std::move(moved);
      }
    }
    // `operator==` against a `std::map` compares the trees only, so the loop below checks the
    // index separately through `find`.
    ASSERT_EQ(paths, plain) << "step " << step;
    for (const RelPath& n : names) {
      auto it = paths.find(n);
      ASSERT_EQ(it != paths.end(), plain.contains(n)) << n.str();
      if (it != paths.end()) { ASSERT_EQ(it->second, plain.at(n)) << n.str(); }
    }
  }
}

// Byte order puts "a-b" before "a/x" because '-' sorts before '/'. `assign` replaces the index
// along with the tree, so "a" is no longer found afterwards.
TEST(OrderedPaths, ASetWalksInPathOrderAndFindsByHash) {
  PathSet set{P("b"), P("a/x"), P("a-b"), P("ab")};
  EXPECT_TRUE(set.insert(P("a")));
  EXPECT_FALSE(set.insert(P("a")));
  EXPECT_THAT(set.ordered(), testing::ElementsAre(P("a"), P("a-b"), P("a/x"), P("ab"), P("b")));
  EXPECT_TRUE(set.contains(P("a/x")));
  EXPECT_FALSE(set.contains(P("a/y")));
  set.assign({P("c")});
  EXPECT_EQ(set, (std::set<RelPath>{P("c")}));
  EXPECT_FALSE(set.contains(P("a")));
}

// These equalities use `==`, which accepts any millisecond against 0, so they check only size and
// whole seconds. For example, 10'900 ms gives 10, and a time before 1970 or no time gives 0.
TEST(Observation, ConvertsTimesToWholeSecondsSince1970) {
  using namespace std::chrono;
  EXPECT_EQ(Observation::of(remote::FileInfo{}), (Observation{0, 0}));
  EXPECT_EQ(Observation::make(5, system_clock::time_point(milliseconds(10'900))), (Observation{5, 10}));
  EXPECT_EQ(Observation::make(5, system_clock::time_point(seconds(-3))), (Observation{5, 0}));
  EXPECT_EQ(Observation::make(5, std::nullopt), (Observation{5, 0}));
  remote::FileInfo info;
  info.size = 42;
  info.mtime = system_clock::time_point(seconds(1'700'000'000) + milliseconds(999));
  EXPECT_EQ(Observation::of(info), (Observation{42, 1'700'000'000}));

  auto sys = system_clock::time_point(seconds(1'600'000'000) + milliseconds(700));
  auto file_time = std::chrono::file_clock::from_sys(sys);
  EXPECT_EQ(Observation::of_local(7, file_time), (Observation{7, 1'600'000'000}));
  // A file dated past the system clock's end (2262) counts as its last second, as on every path.
  EXPECT_EQ(Observation::of_local(7, std::filesystem::file_time_type::max()), (Observation{7, 9'223'372'036}));
  // The earliest file time lies before 1970 and so counts as 0.
  EXPECT_EQ(Observation::of_local(7, std::filesystem::file_time_type::min()), (Observation{7, 0}));
}

// `identical` is used here because `==` would pass whatever millisecond was kept.
TEST(Observation, KeepsTheMillisecondAndComparesItWhereBothSidesKnowIt) {
  using namespace std::chrono;
  auto at = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  EXPECT_TRUE(Observation::make(5, at(10'900)).identical(Observation{5, 10, 900}));
  // A time exactly on the second keeps millis 0, the same as a source that never tells it.
  EXPECT_TRUE(Observation::make(5, at(10'000)).identical(Observation{5, 10, 0})) << "on the second: untold";
  // -1'500 ms lies before 1970: all of time and millis are 0, not 998 ms of a negative second.
  EXPECT_TRUE(Observation::make(5, at(-1'500)).identical(Observation{5, 0, 0}));
  // 700'999 µs is truncated to 700 ms, not rounded to 701.
  auto sys = system_clock::time_point(seconds(1'600'000'000) + microseconds(700'999));
  EXPECT_TRUE(Observation::of_local(7, file_clock::from_sys(sys)).identical(Observation{7, 1'600'000'000, 700}));

  // Each case is checked in both orders, since equality must be symmetric even though it is not
  // transitive.
  struct Case {
    Observation a, b;
    bool equal;
  } cases[] = {
      {{200, 10, 300}, {200, 10, 300}, true},
      {{200, 10, 300}, {200, 10, 700}, false},  // one second, one size: two versions all the same
      {{200, 10, 300}, {200, 10, 0}, true},     // a whole-second source cannot tell them apart
      {{200, 10, 0}, {200, 10, 0}, true},
      {{200, 10, 300}, {200, 11, 300}, false},
      {{200, 10, 300}, {201, 10, 300}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.millis << " " << c.b.millis;
    EXPECT_EQ(c.b == c.a, c.equal);
  }

  // A whole-second sight of a version takes the millisecond a listing gave it, and only of that version.
  EXPECT_EQ(Observation({200, 10}).refined(Observation{200, 10, 300}).millis, 300);
  EXPECT_EQ(Observation({200, 10}).refined(Observation{200, 11, 300}).millis, 0);
  EXPECT_EQ(Observation({200, 10, 700}).refined(Observation{200, 10, 300}).millis, 700);
  EXPECT_EQ(Observation({200, 10}).refined(std::nullopt).millis, 0);
}

// "(new)" marks a save with no expected observation; " <b" marks a base.
TEST(Display, OperationsAndPlans) {
  EXPECT_EQ(fmt::format("{}", C("a")), "c a");
  EXPECT_EQ(fmt::format("{}", W("a/b")), "w a/b");
  EXPECT_EQ(fmt::format("{}", Mv("a", "b/c")), "mv a->b/c");
  EXPECT_EQ(fmt::format("{}", Rm("x")), "rm x");

  Observation k{1, 2};
  EXPECT_EQ(fmt::format("{}", Plan(Plan::Save{P("a"), P("b"), std::nullopt})), "save a (new) <b");
  EXPECT_EQ(fmt::format("{}", Plan(Plan::Save{P("a"), std::nullopt, std::nullopt})), "save a (new)");
  EXPECT_EQ(fmt::format("{}", Plan(Plan::Save{P("a"), std::nullopt, k})), "save a");
  EXPECT_EQ(fmt::format("{}", Plan(Plan::Save{P("a"), P("b"), k})), "save a <b");
  EXPECT_EQ(fmt::format("{}", Plan(Plan::Move{P("a"), P("b"), k})), "move a->b");
  EXPECT_EQ(fmt::format("{}", Plan(Plan::Remove{P("a"), false})), "remove a");
  EXPECT_EQ(fmt::format("{}", Plan(Plan::Remove{P("a"), true})), "rmdir a");

  std::vector<Plan> plans{Plan::Remove{P("a"), false}, Plan::Move{P("b"), P("c"), k}};
  EXPECT_EQ(render(plans), "remove a, move b->c");
  // An empty span renders as an empty string, with no separator.
  EXPECT_EQ(render(std::span<const Plan>{}), "");
  std::vector<Operation> ops{W("a"), Rm("b")};
  EXPECT_EQ(render(ops), "w a, rm b");
}

// "a/bc" and "ab" share leading bytes with "a/b" but not up to a '/', so they are not related.
TEST(Plan, TouchesIsByteWiseAndCoversTheBase) {
  Plan save(Plan::Save{P("a/b"), std::nullopt, std::nullopt});
  EXPECT_TRUE(save.touches(P("a")));
  EXPECT_TRUE(save.touches(P("a/b")));
  EXPECT_TRUE(save.touches(P("a/b/c")));
  EXPECT_FALSE(save.touches(P("a/bc")));
  EXPECT_FALSE(save.touches(P("ab")));
  EXPECT_FALSE(save.touches(RelPath()));  // the root is an ancestor of nothing

  // The base counts as one of the plan's paths: "y" is above "y/z".
  Plan based(Plan::Save{P("x"), P("y/z"), std::nullopt});
  EXPECT_TRUE(based.touches(P("y")));
  EXPECT_EQ(based.paths().size(), 2u);
  EXPECT_EQ(based.letter(), 's');

  Plan move(Plan::Move{P("m"), P("n/o"), {}});
  EXPECT_TRUE(move.touches(P("n")));
  EXPECT_EQ(move.letter(), 'm');
  EXPECT_EQ(Plan(Plan::Remove{P("d"), true}).letter(), 'd');
  EXPECT_EQ(Plan(Plan::Remove{P("d"), false}).letter(), 'r');

  // A root removal touches only the root itself, since nothing counts as below the root.
  Plan root(Plan::Remove{RelPath(), true});
  EXPECT_TRUE(root.touches(RelPath()));
  EXPECT_FALSE(root.touches(P("a")));
}

// `known` lists the paths the server holds, `folded` the plans taken back from the schedule, `ops`
// the batch, and `expected` the display texts of the result in order.
struct CoalesceCase {
  const char* name;
  std::vector<std::string> known;
  std::vector<std::pair<Seq, Plan>> folded;
  std::vector<Operation> ops;
  std::vector<std::string> expected;
};

// Printed by name, so test names and failure messages do not carry the case's raw bytes.
void PrintTo(const CoalesceCase& c, std::ostream* os) { *os << c.name; }

class CoalesceTable : public testing::TestWithParam<CoalesceCase> {};

// Each listed path gets its own observation: the first {100, 1000}, the second {101, 1010}, and so
// on.
Known known_of(const std::vector<std::string>& paths) {
  Known k;
  std::uint64_t n = 100;
  for (const auto& p : paths) k.insert_or_assign(P(p), Observation{n, n * 10}), ++n;
  return k;
}

TEST_P(CoalesceTable, GivesThePlansInOrder) {
  const CoalesceCase& c = GetParam();
  EXPECT_THAT(texts(coalesce(c.folded, c.ops, known_of(c.known))), testing::ElementsAreArray(c.expected));
}

// Equal to what `known_of` gives the first listed path, so folded plans in the table expect what
// `known` holds.
const Observation kA{100, 1000};

// Notable cases: a move that is then written becomes a save based on the old path plus a removal
// of it. A cycle of moves becomes saves, each based on the path it came from. A file that must
// become a folder is removed before anything is saved below it. A folded directory removal comes
// last.
INSTANTIATE_TEST_SUITE_P(
    Model, CoalesceTable,
    testing::Values(
        CoalesceCase{"MoveOfKnown", {"a"}, {}, {Mv("a", "b")}, {"move a->b"}},
        CoalesceCase{"MoveThenWrite", {"a"}, {}, {Mv("a", "b"), W("b")}, {"save b (new) <a", "remove a"}},
        CoalesceCase{"WriteOfKnown", {"a"}, {}, {W("a")}, {"save a"}},
        CoalesceCase{"RemoveThenCreate", {"a"}, {}, {Rm("a"), C("a")}, {"save a"}},
        CoalesceCase{"CreateThenMove", {}, {}, {C("a"), Mv("a", "b")}, {"save b (new)"}},
        CoalesceCase{"CreateThenRemove", {}, {}, {C("x"), Rm("x")}, {}},
        CoalesceCase{"MoveAwayAndBack", {"a"}, {}, {Mv("a", "b"), Mv("b", "a")}, {}},
        CoalesceCase{"MoveChain", {"a"}, {}, {Mv("a", "b"), Mv("b", "c")}, {"move a->c"}},
        CoalesceCase{"MoveOverKnown", {"a", "b"}, {}, {Mv("a", "b")}, {"move a->b"}},
        CoalesceCase{"Swap", {"a", "b"}, {}, {Mv("a", "t"), Mv("b", "a"), Mv("t", "b")}, {"save b <a", "save a <b"}},
        CoalesceCase{"MoveOntoItself", {"a"}, {}, {Mv("a", "a")}, {}},
        CoalesceCase{"FoldedDirectoryRemovalLast",
                     {"d/x", "e"},
                     {{7, Plan(Plan::Remove{P("d"), true})}},
                     {W("d/x"), Rm("e")},
                     {"save d/x", "remove e", "rmdir d"}},
        CoalesceCase{"FoldedSaveThenMove",
                     {"a"},
                     {{3, Plan(Plan::Save{P("a"), std::nullopt, kA})}},
                     {Mv("a", "b")},
                     {"save b (new)", "remove a"}},
        CoalesceCase{"RemoveOfUnknownIsNothing", {}, {}, {Rm("a")}, {}},
        CoalesceCase{"WriteOfNewFile", {}, {}, {W("n")}, {"save n (new)"}},
        CoalesceCase{"MoveOfUnknownIsASave", {}, {}, {Mv("a", "b")}, {"save b (new)"}},
        CoalesceCase{"ThreeCycle",
                     {"a", "b", "c"},
                     {},
                     {Mv("a", "t"), Mv("c", "a"), Mv("b", "c"), Mv("t", "b")},
                     {"save b <a", "save a <c", "save c <b"}},
        CoalesceCase{"FoldedMoveThenWriteAtDestination",
                     {"x"},
                     {{4, Plan(Plan::Move{P("x"), P("y"), kA})}},
                     {W("y")},
                     {"save y (new) <x", "remove x"}},
        CoalesceCase{"FoldedRemoveThenCreate",
                     {"r"},
                     {{5, Plan(Plan::Remove{P("r"), false})}},
                     {C("r")},
                     {"save r"}},
        CoalesceCase{"FileReplacedByAFolderIsRemovedFirst",
                     {"f", "g"},
                     {},
                     {Rm("g"), Rm("f"), W("f/x")},
                     {"remove f", "save f/x (new)", "remove g"}},
        CoalesceCase{"FileReplacedByAFolderAMoveGoesInto",
                     {"f", "g"},
                     {{6, Plan(Plan::Remove{P("f"), false})}},
                     {Mv("g", "f/g")},
                     {"remove f", "move g->f/g"}},
        CoalesceCase{"SavesComeInPathOrder", {}, {}, {W("b"), W("a/z"), W("a")}, {"save a (new)", "save a/z (new)",
                                                                                   "save b (new)"}}),
    [](const testing::TestParamInfo<CoalesceCase>& info) { return std::string(info.param.name); });

// In a swap each save expects what `known` holds at its own destination and takes the other path
// as base. A plain move expects the source's observation.
TEST(Coalesce, ExpectedObservationsComeFromKnown) {
  Known known{{P("a"), Observation{1, 11}}, {P("b"), Observation{2, 22}}};
  std::vector<Operation> swap{Mv("a", "t"), Mv("b", "a"), Mv("t", "b")};
  std::vector<Plan> plans = coalesce({}, swap, known);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0], Plan(Plan::Save{P("b"), P("a"), Observation{2, 22}}));
  EXPECT_EQ(plans[1], Plan(Plan::Save{P("a"), P("b"), Observation{1, 11}}));

  std::vector<Operation> move{Mv("a", "c")};
  EXPECT_EQ(coalesce({}, move, known), std::vector<Plan>{Plan(Plan::Move{P("a"), P("c"), Observation{1, 11}})});
}

// a<->b and x->y->z->x are cycles. c->d->e ends outside any source, and q->c only feeds that
// chain, so neither is a cycle.
TEST(CycleMembers, FindsOnlyTheSourcesOnACycle) {
  std::vector<std::pair<RelPath, RelPath>> moves{
      {P("a"), P("b")}, {P("b"), P("a")}, {P("c"), P("d")}, {P("d"), P("e")}, {P("x"), P("y")},
      {P("y"), P("z")}, {P("z"), P("x")}, {P("q"), P("c")}};
  EXPECT_EQ(cycle_members(moves), (std::set<RelPath>{P("a"), P("b"), P("x"), P("y"), P("z")}));
  EXPECT_TRUE(cycle_members({}).empty());
}

// The fold written the plain way, with linear searches through lists: the reference the indexed version
// must agree with on every batch.
std::vector<Plan> reference_coalesce(const std::vector<std::pair<Seq, Plan>>& folded,
                                     const std::vector<Operation>& ops, const Known& known) {
  // Local: new local data, with `ref` as a possible base. Carried: the server content now at
  // `ref`. Gone: nothing ends at the path.
  enum Kind { Local, Carried, Gone };
  struct Content {
    Kind kind;
    std::optional<RelPath> ref;
  };
  // `content` is the final state per path. `origins` are known server paths the batch changed, in
  // first-touch order. `dirs` are folded directory removals, kept for the end.
  std::map<RelPath, Content> content;
  std::vector<RelPath> origins, dirs;
  auto holds = [&](const RelPath& p) { return std::find(origins.begin(), origins.end(), p) != origins.end(); };
  auto k = [&](const RelPath& p) { return known.contains(p); };
  // A known path becomes an origin only while the batch has given it no content yet, so its server
  // content is the content from before the batch.
  auto touch = [&](const RelPath& p) {
    if (k(p) && !content.contains(p) && !holds(p)) origins.push_back(p);
  };
  // Folded plans are replayed first. A save with an expected observation, a move's source and a
  // file removal mark server content as origins. A move carries its source's content to the
  // destination.
  for (const auto& [seq, plan] : folded) {
    if (auto* s = plan.save()) {
      if (s->expected && !holds(s->path)) origins.push_back(s->path);
      content.insert_or_assign(s->path, Content{Local, s->base});
    } else if (auto* m = plan.move()) {
      if (!holds(m->path)) origins.push_back(m->path);
      content.insert_or_assign(m->dest, Content{Carried, m->path});
      content.insert_or_assign(m->path, Content{Gone, {}});
    } else if (plan.remove()->dir) {
      dirs.push_back(plan.path());
    } else {
      if (!holds(plan.path())) origins.push_back(plan.path());
      content.insert_or_assign(plan.path(), Content{Gone, {}});
    }
  }
  for (const Operation& op : ops) {
    if (op.kind == Operation::Kind::Create) {
      touch(op.path);
      content.insert_or_assign(op.path, Content{Local, {}});
    } else if (op.kind == Operation::Kind::Write) {
      touch(op.path);
      std::optional<RelPath> base;
      auto it = content.find(op.path);
      if (it == content.end()) {
        if (k(op.path)) base = op.path;
      } else if (it->second.kind == Carried || it->second.kind == Local) {
        base = it->second.ref;
      }
      content.insert_or_assign(op.path, Content{Local, base});
    } else if (op.kind == Operation::Kind::Move) {
      // A move onto itself changes nothing, so it is not even touched.
      if (op.path == op.to) continue;
      touch(op.path);
      touch(op.to);
      // The destination takes the source's content: an untouched known source is carried from
      // itself, and a gone or unknown source leaves local content without a base. The source then
      // becomes Gone.
      Content d{Local, {}};
      auto it = content.find(op.path);
      if (it == content.end()) {
        if (k(op.path)) d = Content{Carried, op.path};
      } else if (it->second.kind != Gone) {
        d = it->second;
      }
      content.insert_or_assign(op.to, d);
      content.insert_or_assign(op.path, Content{Gone, {}});
    } else {
      touch(op.path);
      content.insert_or_assign(op.path, Content{Gone, {}});
    }
  }
  // For each origin, the first path (in path order) whose content is carried from it gives a move.
  // Content that ends back at its origin gives none.
  std::vector<std::pair<RelPath, RelPath>> moves;
  for (const RelPath& o : origins) {
    for (const auto& [p, c] : content) {
      if (c.kind == Carried && *c.ref == o) {
        if (p != o) moves.emplace_back(o, p);
        break;
      }
    }
  }
  // cycle_members, step by step
  std::map<RelPath, RelPath> next(moves.begin(), moves.end());
  std::set<RelPath> cycles;
  // From each move's destination the walk follows sources; reaching the move's own source puts it
  // on a cycle. For a->b, b->a: from b, next[b] is a, which is the source. The count stops the
  // walk after as many steps as there are moves.
  for (const auto& [s, d] : moves) {
    RelPath cur = d;
    std::size_t count = 0;
    while (true) {
      if (cur == s) {
        cycles.insert(s);
        break;
      }
      auto it = next.find(cur);
      if (it == next.end()) break;
      if (++count == moves.size()) break;
      cur = it->second;
    }
  }
  // The known observation at a path, or nullopt when the server holds nothing known there.
  auto kk = [&](const RelPath& p) -> std::optional<Observation> {
    auto it = known.find(p);
    return it == known.end() ? std::nullopt : std::optional<Observation>(it->second);
  };
  std::vector<Plan> plans;
  std::vector<RelPath> gone;
  // Origins that end Gone and whose content is carried nowhere need a removal; an unknown path
  // needs none.
  for (const RelPath& o : origins) {
    bool carried = false;
    for (const auto& [p, c] : content) carried = carried || (c.kind == Carried && *c.ref == o);
    if (!carried && content.at(o).kind == Gone && k(o)) gone.push_back(o);
  }
  // True when a move destination or a local save lies below `r`: the file at `r` must go before
  // `r` can be a folder.
  auto above_content = [&](const RelPath& r) {
    for (const auto& [o, d] : moves)
      if (d.is_descendant_of(r)) return true;
    for (const auto& [p, c] : content)
      if (c.kind == Local && p.is_descendant_of(r)) return true;
    return false;
  };
  // Plan order: removals that clear a path for a folder, moves, local saves in path order, the
  // other removals, then folded directory removals.
  for (const RelPath& o : gone)
    if (above_content(o)) plans.emplace_back(Plan::Remove{o, false});
  for (const auto& [o, d] : moves) {
    if (k(o) && !cycles.contains(o)) {
      plans.emplace_back(Plan::Move{o, d, *kk(o)});
    } else {
      // A cycle member or an unknown source cannot be moved: it is saved at the destination, based
      // on the source when the server knows it.
      plans.emplace_back(Plan::Save{d, k(o) ? std::optional<RelPath>(o) : std::nullopt, kk(d)});
    }
  }
  for (const auto& [p, c] : content) {
    if (c.kind != Local) continue;
    // A base is kept only when it is a different path that `known` holds.
    plans.emplace_back(Plan::Save{p, (c.ref && *c.ref != p && k(*c.ref)) ? c.ref : std::nullopt, kk(p)});
  }
  for (const RelPath& o : gone)
    if (!above_content(o)) plans.emplace_back(Plan::Remove{o, false});
  for (const RelPath& d : dirs) plans.emplace_back(Plan::Remove{d, true});
  return plans;
}

// Each round builds random known observations over a few nested names, up to two folded plans, and
// one to eight operations.
TEST(Coalesce, AgreesWithThePlainFoldOnRandomBatches) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> names{"a", "b", "c", "d", "a/x", "a/y", "b/x", "e"};
  auto pick = [&] { return P(names[rng() % names.size()]); };
  for (int round = 0; round < 3000; ++round) {
    Known known;
    for (const auto& n : names) {
      if (rng() % 2) known.insert_or_assign(P(n), Observation{rng() % 50, rng() % 50});
    }
    std::vector<std::pair<Seq, Plan>> folded;
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
      switch (rng() % 4) {
        case 0:
          folded.emplace_back(i, Plan::Save{pick(), rng() % 2 ? std::optional<RelPath>(pick()) : std::nullopt,
                                            rng() % 2 ? std::optional<Observation>(Observation{1, 1}) : std::nullopt});
          break;
        case 1:
          folded.emplace_back(i, Plan::Move{pick(), pick(), Observation{2, 2}});
          break;
        default:
          folded.emplace_back(i, Plan::Remove{pick(), rng() % 4 == 0});
      }
    }
    std::vector<Operation> ops;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) {
      switch (rng() % 5) {
        case 0:
          ops.push_back(Operation::create(pick()));
          break;
        case 1:
          ops.push_back(Operation::write(pick()));
          break;
        case 2:
        case 3:
          ops.push_back(Operation::move(pick(), pick()));
          break;
        default:
          ops.push_back(Operation::remove(pick()));
      }
    }
    std::vector<Plan> want = reference_coalesce(folded, ops, known);
    std::vector<Plan> got = coalesce(folded, ops, known);
    // The texts are compared first for a readable failure; the full comparison then also checks
    // expected observations and bases.
    ASSERT_EQ(texts(got), texts(want)) << "ops: " << render(ops);
    ASSERT_EQ(got, want) << "ops: " << render(ops);
  }
}

}  // namespace
}  // namespace ombrix_core::model
