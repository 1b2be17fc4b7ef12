/*
 * Tests of the ledger, mostly run against a real database file in a scratch directory. Each test
 * opens a `Ledger`, calls it, and then checks two things: what the ledger answers, and the rows of
 * the file itself, read through `SqlitePeek` or the sqlite3 shell. Several tests open the same
 * file a second time to show what a later process would load. The fallback-seq check runs in a
 * child process, because its counter is shared across the whole process.
 */
#include "ombrix-core/engine/ledger.hpp"

#include <cstdio>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "testing/engine_doubles.hpp"
#include "testing/rel_path.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/sqlite_peek.hpp"

namespace ombrix_core::engine::ledger {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using ombrix_testing::P;

// The first fallback seqs of a process, over two ledgers: 0 when they are 2^40, 2^40 + 1 and 2^40 + 2.
int check_first_fallback_seqs() {
  // A memory-only ledger has no connection, so every plan it swaps gets a fallback seq.
  Ledger one = Ledger::memory_only();
  std::vector<Plan> two{Plan::Remove{P("a"), false}, Plan::Remove{P("b"), false}};
  auto first = one.journal_swap({}, {}, two);
  // A second ledger continues the same counter: its first plan gets 2^40 + 2, not 2^40 again.
  Ledger other = Ledger::memory_only();
  Seq third = other.journal_swap({}, {}, std::span(two).first(1)).at(0).first;
  bool ok = first.size() == 2 && first[0].first == 1099511627776 && first[1].first == 1099511627777 &&
            first[1].second == two[1] && third == 1099511627778;
  // A failing run prints the seqs it got, so the child's output shows which of them was wrong.
  if (!ok) {
    std::fprintf(stderr, "seqs %lld %lld %lld\n", static_cast<long long>(first.at(0).first),
                 static_cast<long long>(first.at(1).first), static_cast<long long>(third));
  }
  return ok ? 0 : 1;
}

// The counter is process-wide, so its first values are checked in a fresh process ("threadsafe" death tests
// start the test binary anew), whatever ran before in this one.
TEST(LedgerFallback, AFreshProcessCountsUpFrom2To40AcrossLedgers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result comes back through the exit code; the empty pattern accepts any output on stderr.
  EXPECT_EXIT(std::exit(check_first_fallback_seqs()), testing::ExitedWithCode(0), "");
}

using Peek = ombrix_testing::SqlitePeek;

using ombrix_testing::sqlite3_shell;

class LedgerTest : public testing::Test {
 protected:
  // A failed open is already reported by the expectation. Falling back to a memory-only ledger
  // lets the rest of the test run, with its own checks failing, instead of touching an empty
  // optional.
  Ledger open() {
    auto ledger = Ledger::open(file_);
    EXPECT_TRUE(ledger.has_value());
    return ledger ? std::move(*ledger) : Ledger::memory_only();
  }
  // Each row comes back as one string: columns joined by '|', with SQL NULL spelled NULL. Every
  // expected row in these tests is written in that form.
  std::vector<std::string> rows(const char* sql) { return Peek(file_).rows(sql); }
  std::vector<std::string> journal() { return rows("SELECT seq, op, path, dest, base, size, time FROM journal ORDER BY seq"); }

  ombrix_testing::ScratchDir dir_{"ombrix-ledger"};
  // `open` also reads an "ombrix.toml" beside this file. None exists unless a test writes one, so
  // the default settings apply.
  std::filesystem::path file_ = dir_ / "ombrix.db";
};

TEST_F(LedgerTest, FreshLedgerShowsTheSchemaAndVersionInTheShell) {
  { Ledger ledger = open(); }
  // The whole `.schema` text is compared. A changed column, type or table order fails here. A file
  // with other columns is the case `open` refuses as `Foreign`.
  EXPECT_EQ(sqlite3_shell(file_, {".schema"}),
            "CREATE TABLE observations(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT NULL);\n"
            "CREATE TABLE journal(seq INTEGER PRIMARY KEY, op TEXT NOT NULL, path TEXT NOT NULL, dest TEXT, "
            "base TEXT, size INTEGER, time INTEGER);\n"
            "CREATE TABLE pins(path TEXT PRIMARY KEY);\n"
            "CREATE TABLE signatures(path TEXT PRIMARY KEY, sig BLOB NOT NULL);\n"
            "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
            "CREATE TABLE merged(path TEXT PRIMARY KEY);\n"
            "CREATE TABLE digests(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT NULL, "
            "sha256 BLOB NOT NULL);\n"
            "CREATE TABLE observation_millis(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT NULL, "
            "millis INTEGER NOT NULL);\n"
            "CREATE TABLE superseded(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT NULL, "
            "millis INTEGER NOT NULL);\n");
  // Without an "ombrix.toml", the ledger uses the write-ahead log, and the schema version is 1.
  EXPECT_EQ(sqlite3_shell(file_, {"SELECT name, value FROM meta; PRAGMA journal_mode;"}),
            "version|1\nwal\n");
}

TEST_F(LedgerTest, JournalRowsFollowMarksSwapsAndRetirement) {
  Ledger ledger = open();
  ledger.mark(P("a"));
  ledger.mark(P("b"));
  // Marks get row ids 1 and 2: the journal table starts empty.
  EXPECT_THAT(journal(), ElementsAre("1|w|a|NULL|NULL|NULL|NULL", "2|w|b|NULL|NULL|NULL|NULL"));
  // `mark_move` rewrites row 1's path to c in place. `unmark` deletes row 2.
  ledger.mark_move(P("a"), P("c"));
  ledger.unmark(P("b"));
  EXPECT_THAT(journal(), ElementsAre("1|w|c|NULL|NULL|NULL|NULL"));

  std::vector<Plan> plans{Plan::Save{P("x"), P("y"), Observation{5, 6}}, Plan::Save{P("z"), std::nullopt, std::nullopt},
                          Plan::Move{P("m"), P("n/o"), Observation{7, 8}}, Plan::Remove{P("r"), false},
                          Plan::Remove{P("d"), true}};
  std::vector<RelPath> marks{P("c")};
  // Both mark rows are gone before the insert. Since `seq` is a plain INTEGER PRIMARY KEY without
  // AUTOINCREMENT, SQLite starts again from 1, so the five plans get seqs 1 to 5.
  auto stored = ledger.journal_swap(marks, {}, plans);
  ASSERT_EQ(stored.size(), plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) EXPECT_EQ(stored[i].second, plans[i]);
  // Each kind of plan is encoded as follows. A save is "s", with its base in `base` and its
  // observation in size/time. A move is "m", with its destination in `dest`. A removal is "r" when
  // its flag is false and "d" when it is true.
  EXPECT_THAT(journal(), ElementsAre("1|s|x|NULL|y|5|6", "2|s|z|NULL|NULL|NULL|NULL", "3|m|m|n/o|NULL|7|8",
                                     "4|r|r|NULL|NULL|NULL|NULL", "5|d|d|NULL|NULL|NULL|NULL"));
  EXPECT_EQ(stored[0].first, 1);
  EXPECT_EQ(stored[4].first, 5);

  std::vector<Seq> gone{2, 4};
  // Seqs 2 and 4 are deleted while the plan is stored. The new row gets max(seq) + 1 = 6.
  auto again = ledger.journal_swap({}, gone, std::span(plans).first(1));
  EXPECT_EQ(again.at(0).first, 6);
  ledger.journal_retire(3);
  EXPECT_THAT(journal(), ElementsAre("1|s|x|NULL|y|5|6", "5|d|d|NULL|NULL|NULL|NULL", "6|s|x|NULL|y|5|6"));

  // Write marks left by an earlier process are found again by a new one.
  {
    ledger.mark(P("m1"));
    ledger.mark(P("m2"));
    // `later` loads mark rows 7 (m1) and 8 (m2) at its open, so it can move, drop and swap them
    // through its own row ids.
    Ledger later = open();
    later.mark_move(P("m1"), P("m3"));
    later.unmark(P("m2"));
    later.unmark(P("never"));
    std::vector<RelPath> gone_marks{P("m3")};
    later.journal_swap(gone_marks, {}, {});
    // Rows 7 and 8 are already deleted, so this mark takes max(seq) + 1 = 7 again.
    ledger.mark(P("m4"));
    later.mark_move(P("m4"), P("m5"));  // a mark made by another connection is unknown here: left alone
  }
  EXPECT_THAT(journal(), ElementsAre("1|s|x|NULL|y|5|6", "5|d|d|NULL|NULL|NULL|NULL", "6|s|x|NULL|y|5|6",
                                     "7|w|m4|NULL|NULL|NULL|NULL"));

  // A fresh process reads back what was stored.
  Ledger reopened = open();
  auto loaded = reopened.journal_load();
  EXPECT_THAT(loaded.marks, ElementsAre(Operation::write(P("m4"))));
  ASSERT_EQ(loaded.plans.size(), 3u);
  EXPECT_EQ(loaded.plans[0], (std::pair<Seq, Plan>{1, plans[0]}));
  EXPECT_EQ(loaded.plans[1], (std::pair<Seq, Plan>{5, plans[4]}));
  // Pending is rebuilt from the mark rows (m4) and the save rows (x, from seqs 1 and 6). The "d"
  // removal adds nothing.
  EXPECT_EQ(reopened.pending(), (std::set<RelPath>{P("m4"), P("x")}));
}

TEST_F(LedgerTest, LoadSkipsRowsItCannotReadAndLeavesThemInPlace) {
  { Ledger ledger = open(); }
  // The rows are inserted with seqs 1 to 14. Rows that cannot load are: unknown letters ('x',
  // 'ss', ''), a path that is not canonical ('a//b'), an empty write path, and a move whose
  // observation lacks its time. The duplicate mark of a gives a single `Operation`.
  Peek(file_).exec(
      "INSERT INTO journal(op, path, dest, base, size, time) VALUES"
      " ('w', 'a', NULL, NULL, NULL, NULL), ('w', 'a', NULL, NULL, NULL, NULL), ('x', 'b', NULL, NULL, NULL, NULL),"
      " ('ss', 'c', NULL, NULL, NULL, NULL), ('w', 'a//b', NULL, NULL, NULL, NULL), ('w', '', NULL, NULL, NULL, NULL),"
      " ('m', 'p', 'q', NULL, 1, NULL), ('s', 's1', NULL, NULL, 3, NULL), ('s', 's2', NULL, 'b2', 4, 5),"
      " ('m', 'm1', 'm2', NULL, 1, 2), ('r', 'r1', NULL, NULL, NULL, NULL), ('d', 'd1', NULL, NULL, NULL, NULL),"
      " ('', 'e', NULL, NULL, NULL, NULL), ('w', 'z', NULL, NULL, NULL, NULL)");
  Ledger ledger = open();
  auto loaded = ledger.journal_load();
  EXPECT_THAT(loaded.marks, ElementsAre(Operation::write(P("a")), Operation::write(P("z"))));
  // Row 8 has a size but no time, so it loads as a save with no observation, not as an unreadable
  // row.
  EXPECT_THAT(loaded.plans,
              ElementsAre(std::pair<Seq, Plan>{8, Plan::Save{P("s1"), std::nullopt, std::nullopt}},
                          std::pair<Seq, Plan>{9, Plan::Save{P("s2"), P("b2"), Observation{4, 5}}},
                          std::pair<Seq, Plan>{10, Plan::Move{P("m1"), P("m2"), Observation{1, 2}}},
                          std::pair<Seq, Plan>{11, Plan::Remove{P("r1"), false}},
                          std::pair<Seq, Plan>{12, Plan::Remove{P("d1"), true}}));
  // The ledger skips rows it cannot read but never deletes them: all 14 are still there.
  EXPECT_EQ(rows("SELECT count(*) FROM journal"), std::vector<std::string>{"14"});
}

TEST_F(LedgerTest, ObservationsSignaturesAndTheLocalOnlyTest) {
  Ledger ledger = open();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  ledger.observe(P("a"), Observation{1, 2});
  // The maximum unsigned size is stored in the signed INTEGER column as -1, and read back as the
  // same maximum.
  ledger.observe(P("a"), Observation{kMax, 3});
  // The root is an empty `RelPath`, stored as the empty string.
  ledger.observe(RelPath(), Observation{0, 0});
  EXPECT_THAT(rows("SELECT path, size, time FROM observations ORDER BY path"), ElementsAre("|0|0", "a|-1|3"));
  EXPECT_EQ(ledger.observation(P("a")), (Observation{kMax, 3}));

  const std::vector<std::uint8_t> sig{0, 1, 2, 255};
  ledger.sign_set(P("a"), sig);
  // An empty signature is a value of its own: it reads back as empty, not as none.
  ledger.sign_set(P("b"), std::vector<std::uint8_t>{});
  EXPECT_EQ(ledger.sign_get(P("a")), sig);
  EXPECT_EQ(ledger.sign_get(P("b")), std::vector<std::uint8_t>{});
  EXPECT_EQ(ledger.sign_get(P("c")), std::nullopt);

  {
    Ledger reopened = open();
    EXPECT_EQ(reopened.observations(), (std::map<RelPath, Observation>{{RelPath(), {0, 0}}, {P("a"), {kMax, 3}}}));
  }

  ledger.unobserve(P("b"));  // not observed: only its signature goes
  ledger.unobserve(P("a"));
  // Only the root's observation is left. Both signature rows went with the two `unobserve` calls.
  EXPECT_THAT(rows("SELECT path FROM observations"), ElementsAre(""));
  EXPECT_THAT(rows("SELECT path FROM signatures"), IsEmpty());
  EXPECT_FALSE(ledger.observation(P("a")));

  ledger.add_pending(P("n"));
  ledger.add_pending(P("o"));
  ledger.observe(P("o"), Observation{1, 1});
  EXPECT_TRUE(ledger.local_only(P("n")));
  EXPECT_FALSE(ledger.local_only(P("o")));  // observed once: never local-only
  EXPECT_FALSE(ledger.local_only(P("q")));
}

// A digest describes the content of the version it was synced at: once the path's observation is another one
// (a server change placed, a rebuild), it no longer answers for the path.
TEST_F(LedgerTest, ADigestAnswersOnlyWhileItsObservationHolds) {
  Ledger ledger = open();
  const std::vector<std::uint8_t> d1(32, 1), d2(32, 2);
  ledger.observe(P("a"), Observation{5, 10});
  ledger.digest_set(P("a"), Observation{5, 10}, d1);
  // The digest row for b is written even though b has no observation; `digest_get` just never
  // answers for it. It is still in the table later on.
  ledger.digest_set(P("b"), Observation{1, 1}, d2);  // never observed
  EXPECT_EQ(ledger.digest_get(P("a")), d1);
  EXPECT_EQ(ledger.digest_get(P("b")), std::nullopt);
  // A second open reads the digest from the file, so it was stored together with observation {5,
  // 10}.
  EXPECT_EQ(open().digest_get(P("a")), d1);

  ledger.observe(P("a"), Observation{5, 11});
  // Observation {5, 11} replaced {5, 10}, so the stored digest no longer matches and gives none.
  EXPECT_EQ(ledger.digest_get(P("a")), std::nullopt);
  ledger.digest_set(P("a"), Observation{5, 11}, d2);
  EXPECT_EQ(ledger.digest_get(P("a")), d2);
  ledger.unobserve(P("a"));
  // `unobserve` removed a's digest row. b's row stays, because b was never observed.
  EXPECT_THAT(rows("SELECT path FROM digests"), ElementsAre("b"));

  Ledger memory = Ledger::memory_only();
  memory.observe(P("a"), Observation{5, 10});
  memory.digest_set(P("a"), Observation{5, 10}, d1);
  // Digests live only in the database. Without a connection, a digest just set still reads as
  // none.
  EXPECT_EQ(memory.digest_get(P("a")), std::nullopt);
}

// A ledger that a version without digests wrote opens with everything it holds, and keeps digests from then on.
TEST_F(LedgerTest, ALedgerFromBeforeDigestsOpensAndTakesThem) {
  // This file holds only the older five tables. `open` must add the missing ones (digests, merged,
  // millisecond and superseded tables) and load the rows already there.
  Peek(file_).exec(
      "CREATE TABLE observations(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT NULL);"
      "CREATE TABLE journal(seq INTEGER PRIMARY KEY, op TEXT NOT NULL, path TEXT NOT NULL, dest TEXT, base TEXT, "
      "size INTEGER, time INTEGER);"
      "CREATE TABLE pins(path TEXT PRIMARY KEY);"
      "CREATE TABLE signatures(path TEXT PRIMARY KEY, sig BLOB NOT NULL);"
      "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO meta VALUES ('version', '1');"
      "INSERT INTO observations VALUES ('a', 5, 10);"
      "INSERT INTO journal(op, path) VALUES ('w', 'b');"
      "INSERT INTO signatures VALUES ('a', x'07');");
  Ledger ledger = open();
  EXPECT_EQ(ledger.observation(P("a")), (Observation{5, 10}));
  EXPECT_EQ(ledger.journal_load().marks, std::vector<Operation>{Operation::write(P("b"))});
  EXPECT_EQ(ledger.sign_get(P("a")), std::vector<std::uint8_t>{7});
  // Before any `digest_set`, the new digests table is empty.
  EXPECT_EQ(ledger.digest_get(P("a")), std::nullopt);
  ledger.digest_set(P("a"), Observation{5, 10}, std::vector<std::uint8_t>(32, 3));
  EXPECT_EQ(open().digest_get(P("a")), std::vector<std::uint8_t>(32, 3));
}

// A ledger of an earlier version has only its own tables: it opens as it is and gains the others, and a
// millisecond stays with the observation it was told with.
TEST_F(LedgerTest, AnEarlierLedgerOpensAndAMillisecondStaysWithItsOwnObservation) {
  Peek(file_).exec(
      "CREATE TABLE observations(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT NULL);"
      "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO meta VALUES ('version', '1');"
      "INSERT INTO observations VALUES ('old', 5, 10), ('a', 7, 20)");
  {
    Ledger ledger = open();
    // The millisecond table did not exist, so every loaded observation has millisecond 0.
    EXPECT_TRUE(ledger.observation(P("old"))->identical({5, 10, 0}));
    ledger.observe(P("a"), Observation{7, 20, 300});
    ledger.observe(P("b"), Observation{9, 30, 400});
    // The same size at second 31 is another version. Its millisecond row for second 30 no longer
    // matches, so b ends up with millisecond 0.
    ledger.observe(P("b"), Observation{9, 31});  // a later version, told in whole seconds
  }
  // Only a keeps a millisecond row: 7 bytes, second 20, 300 ms.
  EXPECT_THAT(rows("SELECT path, size, time, millis FROM observation_millis"), ElementsAre("a|7|20|300"));
  EXPECT_TRUE(open().observation(P("a"))->identical({7, 20, 300}));
  EXPECT_TRUE(open().observation(P("b"))->identical({9, 31, 0}));
  // An earlier version records a later version of the path, knowing nothing of the row beside it.
  Peek(file_).exec("UPDATE observations SET time = 21 WHERE path = 'a'");
  // A millisecond row applies only while its size and time equal the observation's row. Here time
  // 21 does not match the row stored for 20, so the millisecond reads as 0.
  EXPECT_TRUE(open().observation(P("a"))->identical({7, 21, 0}));
}

TEST_F(LedgerTest, ASupersededCopyLastsUntilItsVersionIsObservedOrItsPathGoes) {
  Ledger ledger = open();
  auto shown = [](const Ledger& l, const char* path) {
    auto s = l.superseded(P(path));
    // Formats a record as size/second.millisecond, or "none".
    return s ? fmt::format("{}/{}.{}", s->size, s->time, s->millis) : std::string("none");
  };
  ledger.observe(P("a"), Observation{200, 10, 300});
  // Same size and second as the observation, but 700 ms instead of 300: a different version, so
  // the record is kept.
  ledger.supersede(P("a"), Observation{200, 10, 700});
  EXPECT_EQ(shown(open(), "a"), "200/10.700") << "kept across opens";
  ledger.observe(P("a"), Observation{200, 11});
  EXPECT_EQ(shown(ledger, "a"), "200/10.700") << "another version still";
  // {200, 10} without a millisecond matches the superseded copy's size and second. The record
  // goes, and its 700 ms is kept in the observation.
  ledger.observe(P("a"), Observation{200, 10});  // that version, as a stat tells it
  EXPECT_EQ(shown(ledger, "a"), "none");
  EXPECT_TRUE(ledger.observation(P("a"))->identical({200, 10, 700}));
  EXPECT_THAT(rows("SELECT path FROM superseded"), IsEmpty());

  // What an upload stored (300 B at second 40): a copy a listing showed while it ran, up to that second, was
  // the upload's own or one it replaced; a later one is another's change after it.
  struct Case {
    Observation listed;
    bool kept;
  } cases[] = {{{300, 40, 500}, false}, {{200, 39, 500}, false}, {{200, 41, 500}, true}};
  for (const Case& c : cases) {
    ledger.supersede(P("up"), c.listed);
    ledger.observe_stored(P("up"), Observation{300, 40});
    EXPECT_EQ(ledger.superseded(P("up")).has_value(), c.kept) << c.listed.time;
    // The record is cleared after each case, so every case starts from the same state.
    ledger.unsupersede(P("up"));
  }

  for (const char* p : {"d/x", "f", "e/z", "g/old", "keep"}) {
    ledger.observe(P(p), Observation{1, 1});
    ledger.supersede(P(p), Observation{2, 2});
  }
  // `forget` on d drops d/x. `unobserve` on f drops f's record.
  ledger.forget(P("d"));
  ledger.unobserve(P("f"));
  // Remapping e to g drops g/old's record and carries e/z's record to g/z.
  ledger.remap(P("e"), P("g"));  // the destination's copies go, the source's go along
  EXPECT_THAT(rows("SELECT path, size, time, millis FROM superseded ORDER BY path"),
              ElementsAre("g/z|2|2|0", "keep|2|2|0"));
  // The remapped record was written to the file under g/z, with millisecond 0.
  EXPECT_EQ(shown(open(), "g/z"), "2/2.0");
  ledger.reset();
  EXPECT_THAT(rows("SELECT path FROM superseded"), IsEmpty());
  // `reset` empties the mirror as well as the table.
  EXPECT_EQ(shown(ledger, "keep"), "none");
}

TEST_F(LedgerTest, PinsCoverTheirSubtree) {
  Ledger ledger = open();
  ledger.pin_set(P("a/b"));
  ledger.pin_set(P("a/c"));
  ledger.pin_set(P("ab"));
  // Pinning a replaces a/b and a/c. ab stays, because subtrees are matched by whole path
  // components, not by string prefix.
  ledger.pin_set(P("a"));
  EXPECT_EQ(ledger.pins(), (std::set<RelPath>{P("a"), P("ab")}));
  ledger.pin_set(P("a/b"));  // below a pin: nothing changes
  // Pinning a path that is already pinned leaves a single row.
  ledger.pin_set(P("a"));
  EXPECT_THAT(rows("SELECT path FROM pins ORDER BY path"), ElementsAre("a", "ab"));
  ledger.pin_clear(P("a"));
  // Clearing a path that is not pinned changes nothing and does not fail.
  ledger.pin_clear(P("zz"));
  EXPECT_THAT(rows("SELECT path FROM pins"), ElementsAre("ab"));
  EXPECT_EQ(open().pins(), (std::set<RelPath>{P("ab")}));
}

TEST_F(LedgerTest, ForgetDropsTheSubtreeOnly) {
  Ledger ledger = open();
  for (const char* p : {"a", "a/b", "ab", "a.txt"}) ledger.observe(P(p), Observation{1, 1});
  ledger.sign_set(P("a/b"), std::vector<std::uint8_t>{1});
  ledger.sign_set(P("ab"), std::vector<std::uint8_t>{2});
  ledger.digest_set(P("a/b"), Observation{1, 1}, std::vector<std::uint8_t>{1});
  ledger.digest_set(P("ab"), Observation{1, 1}, std::vector<std::uint8_t>{2});
  ledger.mark(P("a/b"));
  ledger.mark(P("a.txt"));
  ledger.replace_pending({P("a/b"), P("a.txt")});
  ledger.pin_set(P("a/c"));
  std::vector<Plan> plan{Plan::Save{P("a/s"), std::nullopt, std::nullopt}};
  // Stores one save row, a/s, under the subtree that `forget` is about to drop.
  ledger.journal_swap({}, {}, plan);

  // `forget` on a drops a and a/b. ab and a.txt only share its first letters, so they stay.
  ledger.forget(P("a"));
  EXPECT_THAT(rows("SELECT path FROM observations ORDER BY path"), ElementsAre("a.txt", "ab"));
  EXPECT_THAT(rows("SELECT path FROM signatures"), ElementsAre("ab"));
  EXPECT_THAT(rows("SELECT path FROM digests"), ElementsAre("ab"));
  // The mark row of a/b goes. The save row of a/s stays: `forget` drops write marks, not plan
  // rows.
  EXPECT_THAT(rows("SELECT op, path FROM journal ORDER BY seq"), ElementsAre("w|a.txt", "s|a/s"));
  // `forget` leaves pins alone, so a/c is still pinned.
  EXPECT_THAT(rows("SELECT path FROM pins"), ElementsAre("a/c"));
  EXPECT_EQ(ledger.pending(), (std::set<RelPath>{P("a.txt")}));
  EXPECT_EQ(ledger.observations().size(), 2u);
}

TEST_F(LedgerTest, RemapMovesObservationsSignaturesDigestsAndPendingWrites) {
  Ledger ledger = open();
  ledger.observe(P("a/x"), Observation{1, 2});
  ledger.observe(P("b/keep"), Observation{3, 4});
  ledger.sign_set(P("a/x"), std::vector<std::uint8_t>{7});
  // b/old has a signature and a digest but no observation.
  ledger.sign_set(P("b/old"), std::vector<std::uint8_t>{8});
  ledger.digest_set(P("a/x"), Observation{1, 2}, std::vector<std::uint8_t>{7});
  ledger.digest_set(P("b/old"), Observation{3, 4}, std::vector<std::uint8_t>{8});
  std::vector<Plan> saves{Plan::Save{P("a/y"), std::nullopt, std::nullopt}, Plan::Save{P("a/w"), std::nullopt, std::nullopt}};
  ledger.journal_swap({}, {}, saves);
  ledger.mark(P("b/w"));
  ledger.replace_pending({P("a/y"), P("a/w"), P("b/w")});

  // The remap drops b/old's signature and digest, while the observation of b/keep stays.
  ledger.remap(P("a"), P("b"));
  EXPECT_EQ(ledger.observations(), (std::map<RelPath, Observation>{{P("b/keep"), {3, 4}}, {P("b/x"), {1, 2}}}));
  EXPECT_THAT(rows("SELECT path, size, time FROM observations ORDER BY path"), ElementsAre("b/keep|3|4", "b/x|1|2"));
  EXPECT_THAT(rows("SELECT path, hex(sig) FROM signatures ORDER BY path"), ElementsAre("b/x|07"));
  EXPECT_EQ(ledger.digest_get(P("b/x")), std::vector<std::uint8_t>{7});
  EXPECT_THAT(rows("SELECT path FROM digests"), ElementsAre("b/x"));
  // a/y becomes b/y. a/w merges into b/w, which was already pending.
  EXPECT_EQ(ledger.pending(), (std::set<RelPath>{P("b/w"), P("b/y")}));
  // b/w was pending already: no second write mark. The plan rows stay as they are.
  EXPECT_THAT(rows("SELECT op, path FROM journal ORDER BY seq"), ElementsAre("s|a/y", "s|a/w", "w|b/w", "w|b/y"));
}

TEST_F(LedgerTest, MergedFoldersSurviveAReopenAndFollowTheirSubtree) {
  {
    Ledger ledger = open();
    // a and c carry merged subfolders. e is merged and then unmerged again.
    for (const char* dir : {"a", "a/b", "c", "c/d", "e"}) ledger.merge(P(dir));
    ledger.unmerge(P("e"));
    // Remapping a to m carries a/b along to m/b. Forgetting c drops c/d with it.
    ledger.remap(P("a"), P("m"));
    ledger.forget(P("c"));
  }
  Ledger reopened = open();
  EXPECT_THAT(reopened.merged(), ElementsAre(P("m"), P("m/b")));
  EXPECT_THAT(rows("SELECT path FROM merged ORDER BY path"), ElementsAre("m", "m/b"));
}

TEST_F(LedgerTest, ResetEmptiesTheDataAndKeepsTheVersion) {
  Ledger ledger = open();
  ledger.observe(P("a"), Observation{1, 1});
  ledger.mark(P("a"));
  ledger.pin_set(P("a"));
  ledger.sign_set(P("a"), std::vector<std::uint8_t>{1});
  ledger.digest_set(P("a"), Observation{1, 1}, std::vector<std::uint8_t>{1});
  ledger.add_pending(P("a"));
  ledger.merge(P("d"));
  // `reset` empties every data table, including the journal rows and the pins.
  ledger.reset();
  for (const char* table : {"observations", "journal", "pins", "signatures", "merged", "digests"}) {
    EXPECT_THAT(rows((std::string("SELECT * FROM ") + table).c_str()), IsEmpty()) << table;
  }
  // The meta row survives, so the schema version is still there after the reset.
  EXPECT_THAT(rows("SELECT name, value FROM meta"), ElementsAre("version|1"));
  EXPECT_TRUE(ledger.observations().empty() && ledger.pins().empty() && ledger.pending().empty() &&
              ledger.merged().empty());
  ledger.mark(P("b"));  // the connection stays usable
  // The mark is stored at once, so the connection is still open and the journal table still
  // exists.
  EXPECT_THAT(rows("SELECT path FROM journal"), ElementsAre("b"));

  log::Capture capture;
  Ledger memory = Ledger::memory_only();
  memory.observe(P("a"), Observation{1, 1});
  memory.pin_set(P("a"));
  memory.reset();
  EXPECT_TRUE(memory.observations().empty() && memory.pins().empty());
  // A memory-only ledger has no database to fail, so a reset logs nothing.
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST_F(LedgerTest, FailedSwapRollsBackAndHandsOutFallbackSeqs) {
  Ledger ledger = open();
  ledger.mark(P("k"));
  std::vector<Plan> first{Plan::Remove{P("old"), false}};
  Seq old = ledger.journal_swap({}, {}, first).at(0).first;
  // The trigger is added from outside the ledger. It aborts only the insert whose path is 'boom'.
  Peek(file_).exec(
      "CREATE TRIGGER inject BEFORE INSERT ON journal WHEN NEW.path = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  const auto before = journal();

  log::Capture capture;
  std::vector<RelPath> marks{P("k")};
  std::vector<Seq> seqs{old};
  std::vector<Plan> plans{Plan::Save{P("fine"), std::nullopt, std::nullopt}, Plan::Save{P("boom"), std::nullopt, std::nullopt}};
  // 'fine' is inserted first and then rolled back with the rest. Mark k and row `old` stay, which
  // is why the journal equals `before`.
  auto stored = ledger.journal_swap(marks, seqs, plans);
  ASSERT_EQ(stored.size(), 2u);
  // Only a lower bound is checked: earlier calls in this process may already have advanced the
  // counter past 2^40.
  EXPECT_GE(stored[0].first, kFirstFallbackSeq);
  EXPECT_EQ(stored[1].first, stored[0].first + 1);
  EXPECT_EQ(stored[1].second, plans[1]);
  EXPECT_TRUE(capture.contains(log::Level::Error, "ledger journal: injected failure"));
  EXPECT_EQ(journal(), before);
}

TEST_F(LedgerTest, WriteFailuresAreLoggedAndTheMirrorStillChanges) {
  Ledger ledger = open();
  // Dropping the table from outside makes the next write to it fail.
  Peek(file_).exec("DROP TABLE observations");
  log::Capture capture;
  ledger.observe(P("a"), Observation{1, 1});
  EXPECT_TRUE(ledger.observation(P("a")));
  EXPECT_TRUE(capture.contains(log::Level::Error, "ledger: no such table: observations"));
}

TEST_F(LedgerTest, OpenLogsAndRefusesAFileThatIsNotADatabase) {
  // 4096 bytes of text: SQLite reports this file as not a database, so it is `Damaged`.
  ombrix_testing::write_file(file_, std::string(4096, 'x'));
  log::Capture capture;
  auto ledger = Ledger::open(file_);
  ASSERT_FALSE(ledger);
  EXPECT_EQ(ledger.error(), Ledger::Unopened::Damaged);
  EXPECT_TRUE(capture.contains(log::Level::Error, file_.string() + " is unreadable: file is not a database"));

  // Opening a directory fails for another cause, so it is `Unavailable`.
  auto folder = Ledger::open(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), Ledger::Unopened::Unavailable);

  // A sound database whose tables have other columns: written by another version, and left as it is.
  std::filesystem::path other = dir_ / "other.db";
  // The same table name as the ledger's, with an extra hash column.
  Peek(other).exec("CREATE TABLE observations(path TEXT PRIMARY KEY, size INTEGER, time INTEGER, hash TEXT)");
  auto foreign = Ledger::open(other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), Ledger::Unopened::Foreign);
  // After the refusal, the file holds only its own table and that table's key index. `open`
  // created nothing in it.
  EXPECT_THAT(Peek(other).rows("SELECT name FROM sqlite_schema"), ElementsAre("observations", "sqlite_autoindex_observations_1"));
}

// The first bytes of a database file: bytes 18 and 19 are 2 in write-ahead-log mode, 1 with a rollback journal.
int file_format(const std::filesystem::path& file) {
  std::string header = ombrix_testing::read_file(file).substr(0, 20);
  // A file shorter than 20 bytes gives -1. Otherwise the result is byte 18 as an int.
  return header.size() == 20 ? header[18] : -1;
}

TEST_F(LedgerTest, JournalModeFollowsTheLedgerWalSetting) {
  {
    log::Capture capture;
    Ledger ledger = open();
    // The write puts the header on disk. The ledger is closed at the end of the block, before the
    // header is checked.
    ledger.mark(P("a"));
    // By default the ledger uses the write-ahead log with synchronous level 1.
    EXPECT_TRUE(capture.contains(log::Level::Debug, file_.string() + " opened (journal mode wal, synchronous 1)"));
  }
  EXPECT_EQ(file_format(file_), 2);

  // The old file is removed, so the next open creates a new file under the new setting.
  std::filesystem::remove(file_);
  ombrix_testing::write_file(dir_ / "ombrix.toml", "[sync]\nledger_wal = false\n");
  log::Capture capture;
  Ledger ledger = open();
  ledger.mark(P("a"));
  // With `ledger_wal` false, the ledger uses a truncated rollback journal with synchronous level
  // 2.
  EXPECT_TRUE(capture.contains(log::Level::Debug, file_.string() + " opened (journal mode truncate, synchronous 2)"));
  EXPECT_EQ(file_format(file_), 1);
  EXPECT_FALSE(std::filesystem::exists(file_.string() + "-wal"));
  // The row is still stored in this mode, and no -wal file exists beside the database.
  EXPECT_THAT(rows("SELECT path FROM journal"), ElementsAre("a"));
}

}  // namespace
}  // namespace ombrix_core::engine::ledger
