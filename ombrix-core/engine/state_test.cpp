#include "ombrix-core/engine/state.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-core/log/log.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "testing/local_store.hpp"
#include "testing/rel_path.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/sqlite_peek.hpp"

namespace ombrix_core::engine::state {
namespace {

using namespace std::chrono_literals;
using play::Outcome;
using testing::ElementsAre;
using testing::IsEmpty;

using ombrix_testing::P;

std::vector<std::string> texts(const std::vector<Start>& start) {
  std::vector<std::string> out;
  for (const Start& s : start) out.push_back(fmt::format("{}", s.plan));
  return out;
}

std::vector<std::string> journal_rows(const std::filesystem::path& file) {
  return ombrix_testing::SqlitePeek(file).rows("SELECT seq, op, path FROM journal ORDER BY seq");
}

void sql(const std::filesystem::path& file, const char* text) { ombrix_testing::SqlitePeek(file).exec(text); }

class StateTest : public testing::Test {
 protected:
  StepResult step(std::size_t budget = 16, bool rush = false) { return state_.step(budget, rush, ignore_, store_); }
  StepResult rush(std::size_t budget = 16) { return step(budget, true); }
  void advance(Duration d) { clock_->advance(d); }
  Instant now() const { return clock_->now(); }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& [t, op] : state_.journal().ops) out.push_back(fmt::format("{}", op));
    return out;
  }
  // The one started plan of a step.
  Start only(const StepResult& r) {
    EXPECT_EQ(r.start.size(), 1u) << fmt::format("{}", fmt::join(texts(r.start), ", "));
    return r.start.empty() ? Start{{}, Plan::Remove{P("?"), false}} : r.start.front();
  }

  ombrix_testing::ScratchDir dir_{"ombrix-state"};
  ombrix_testing::FakeLocalStore store_{dir_ / "root", dir_ / "ombrix.db"};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  config::Ignore ignore_;
  State state_ = State::open(store_.ledger(), clock_);
};

// Debounce and release --------------------------------------------------------------------------------------

TEST_F(StateTest, ASingleWriteIsReleasedAfterAQuarterSecondOfQuiet) {
  Instant t = now();
  state_.record(Operation::write(P("a")));
  advance(249ms);
  StepResult early = step();
  EXPECT_THAT(early.start, IsEmpty());
  EXPECT_EQ(early.wake.at, t + 250ms);
  EXPECT_FALSE(early.idle);
  advance(1ms);
  EXPECT_THAT(texts(step().start), ElementsAre("save a (new)"));
}

TEST_F(StateTest, AStreamOfWritesIsReleasedTwoSecondsAfterItsFirst) {
  Instant t = now();
  for (int i = 0; i <= 20; ++i) {
    state_.record(Operation::write(P(fmt::format("f{:02}", i))));
    StepResult r = step(100);
    if (i < 20) {
      ASSERT_THAT(r.start, IsEmpty()) << "at " << i * 100 << " ms";
      EXPECT_EQ(r.wake.at, std::min(now() + 250ms, t + 2s));
      advance(100ms);
    } else {
      EXPECT_EQ(now(), t + 2s);
      EXPECT_EQ(r.start.size(), 21u);
    }
  }
}

TEST_F(StateTest, RemovalsAloneGatherForUpToThirtySeconds) {
  Instant t = now();
  for (int i = 0;; ++i) {
    state_.record(Operation::remove(P(fmt::format("r{}", i))));
    step();
    if (state_.journal().ops.empty()) break;
    ASSERT_LT(i, 400);
    advance(100ms);
  }
  // Released by the cap, not by quiet: a removal arrived every 100 ms until then.
  EXPECT_EQ(now(), t + 30s);

  // A short burst goes after its quiet time.
  Instant u = now();
  for (int i = 0; i < 3; ++i) {
    state_.record(Operation::remove(P(fmt::format("s{}", i))));
    EXPECT_EQ(step().wake.at, now() + 250ms);
    advance(100ms);
  }
  advance(149ms);
  step();
  EXPECT_EQ(state_.journal().ops.size(), 3u);
  advance(1ms);
  step();
  EXPECT_TRUE(state_.journal().ops.empty());
  EXPECT_EQ(now(), u + 450ms);
}

TEST_F(StateTest, RepeatingTheLastOperationRestartsTheDebounce) {
  state_.record(Operation::write(P("a")));
  advance(200ms);
  state_.record(Operation::write(P("a")));
  EXPECT_THAT(ops(), ElementsAre("w a"));
  EXPECT_EQ(state_.journal().ops.back().first, now());
  EXPECT_THAT(journal_rows(store_.ledger()), ElementsAre("1|w|a"));  // one write mark
  state_.record(Operation::write(P("b")));
  state_.record(Operation::write(P("a")));
  EXPECT_THAT(ops(), ElementsAre("w a", "w b", "w a"));
}

TEST_F(StateTest, AFileThatWentEmptyIsHeldForTwoSeconds) {
  state_.ledger().observe(P("a"), Observation{10, 1});
  store_.put("a", "");
  Instant t = now();
  state_.record(Operation::write(P("a")));
  state_.record(Operation::write(P("b/a/x")));  // unrelated to a
  advance(250ms);
  StepResult held = step();
  EXPECT_THAT(texts(held.start), ElementsAre("save b/a/x (new)"));
  EXPECT_EQ(held.wake.at, t + 2s);
  EXPECT_THAT(ops(), ElementsAre("w a"));
  advance(1750ms);
  EXPECT_THAT(texts(step().start), ElementsAre("save a"));

  // A rush skips the hold.
  state_.ledger().observe(P("c"), Observation{10, 1});
  store_.put("c", "");
  state_.record(Operation::write(P("c")));
  EXPECT_THAT(texts(rush().start), ElementsAre("save c"));
}

TEST_F(StateTest, SizesAreAskedForUnderTheLockAndReadOutsideIt) {
  for (const char* p : {"full", "gone", "was-empty"}) state_.ledger().observe(P(p), Observation{p[0] == 'w' ? 0u : 10u, 1});
  store_.put("full", "x");
  store_.put("was-empty", "");
  for (const char* p : {"full", "gone", "was-empty", "new"}) state_.record(Operation::write(P(p)));
  EXPECT_THAT(state_.sizes_wanted(false), IsEmpty());  // still debouncing
  advance(250ms);
  EXPECT_THAT(state_.sizes_wanted(true), IsEmpty());
  // Only paths the server holds with content can be held for going empty.
  std::vector<RelPath> wanted = state_.sizes_wanted(false);
  EXPECT_THAT(wanted, ElementsAre(P("full"), P("gone")));
  LocalSizes sizes = State::read_sizes(wanted, store_);
  EXPECT_EQ(sizes, (LocalSizes{{P("full"), 1}, {P("gone"), std::nullopt}}));

  // A wanted path journaled after the sizes were read has none: it waits for a step that reads it, which is
  // due at once (not after the hold of a file gone empty, which a clock that stands still never reaches).
  state_.ledger().observe(P("late"), Observation{10, 1});
  state_.record(Operation::write(P("late")));
  advance(250ms);
  StepResult r = state_.step(16, false, ignore_, sizes);
  EXPECT_THAT(texts(r.start), ElementsAre("save full", "save gone", "save new (new)", "save was-empty"));
  EXPECT_THAT(ops(), ElementsAre("w late"));
  EXPECT_EQ(r.wake.at, now());
  store_.put("late", "y");
  EXPECT_THAT(texts(step().start), ElementsAre("save late"));
}

TEST_F(StateTest, LaterOperationsOnRelatedPathsInheritAHold) {
  state_.ledger().observe(P("a"), Observation{10, 1});
  store_.put("a", "");
  Instant t = now();
  state_.record(Operation::write(P("a")));
  state_.record(Operation::move(P("x"), P("a/b")));  // nothing holds a/b itself
  state_.record(Operation::write(P("c")));
  advance(300ms);
  StepResult r = step();
  EXPECT_THAT(texts(r.start), ElementsAre("save c (new)"));
  EXPECT_THAT(ops(), ElementsAre("w a", "mv x->a/b"));
  EXPECT_EQ(r.wake.at, t + 2s);
  EXPECT_EQ(state_.journal().ops[1].first, t);  // a held operation keeps its instant
}

TEST_F(StateTest, OperationsOnAPathBeingPlayedWaitWithoutAWake) {
  state_.plan_delete_dir(P("d"));
  Ticket playing = only(step()).ticket;
  state_.record(Operation::write(P("d/x")));
  advance(5s);
  StepResult r = step();
  EXPECT_THAT(r.start, IsEmpty());
  EXPECT_FALSE(r.wake.at);
  EXPECT_THAT(ops(), ElementsAre("w d/x"));
  EXPECT_FALSE(state_.settle(playing, Outcome::Removed{}));
  EXPECT_THAT(texts(step().start), ElementsAre("save d/x (new)"));
}

// Planning and scheduling ------------------------------------------------------------------------------------

TEST_F(StateTest, AReleasedWriteFoldsAPendingSaveOfItsPath) {
  state_.record(Operation::write(P("a")));
  StepResult first = rush(0);  // planned, not started
  EXPECT_THAT(first.start, IsEmpty());
  EXPECT_THAT(journal_rows(store_.ledger()), ElementsAre("1|s|a"));

  state_.record(Operation::move(P("a"), P("b")));
  rush(0);
  ASSERT_EQ(state_.journal().entries.size(), 1u);
  auto [seq, entry] = *state_.journal().entries.begin();
  EXPECT_EQ(fmt::format("{}", entry.plan), "save b (new)");
  EXPECT_THAT(journal_rows(store_.ledger()), ElementsAre(fmt::format("{}|s|b", seq)));
  EXPECT_EQ(state_.ledger().pending(), (std::set<RelPath>{P("b")}));
}

TEST_F(StateTest, WithNoBudgetNothingStartsButTheWakeIsKept) {
  state_.record(Operation::write(P("a")));
  state_.record(Operation::write(P("b")));
  rush(0);
  ASSERT_EQ(state_.journal().entries.size(), 2u);
  Wake ignored;
  std::vector<Start> start = state_.schedule(1, ignored);
  EXPECT_THAT(texts(start), ElementsAre("save a (new)"));
  EXPECT_TRUE(state_.settle(start[0].ticket, Outcome::Failed{IoError::other("down")}));
  Wake wake;
  EXPECT_THAT(state_.schedule(0, wake), IsEmpty());  // b is due but over the budget: no wake for it
  EXPECT_EQ(wake.at, now() + 10s);
}

TEST_F(StateTest, PlansOnRelatedPathsRunOneAfterAnother) {
  state_.record(Operation::write(P("a")));
  state_.record(Operation::write(P("a/b")));
  state_.record(Operation::write(P("ab")));
  StepResult r = rush();
  EXPECT_THAT(texts(r.start), ElementsAre("save a (new)", "save ab (new)"));
  Ticket a = r.start[0].ticket;
  EXPECT_THAT(step().start, IsEmpty());
  state_.settle(a, Outcome::Saved{Observation{1, 1}, std::nullopt, false});
  EXPECT_THAT(texts(step().start), ElementsAre("save a/b (new)"));
}

TEST_F(StateTest, IgnoredSavesAreNeverStoredAndKeepTheirMark) {
  state_.record(Operation::write(P("web/node_modules/x.js")));
  state_.record(Operation::write(P("web/app.js")));
  EXPECT_THAT(texts(rush().start), ElementsAre("save web/app.js (new)"));
  std::vector<std::string> rows = journal_rows(store_.ledger());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0], testing::EndsWith("|w|web/node_modules/x.js"));
  EXPECT_THAT(rows[1], testing::EndsWith("|s|web/app.js"));
}

TEST_F(StateTest, PlanningLogsTheBatch) {
  log::Capture capture;
  state_.ledger().observe(P("a"), Observation{1, 1});
  state_.record(Operation::move(P("a"), P("b")));
  state_.record(Operation::write(P("b")));
  rush();
  EXPECT_TRUE(capture.contains(log::Level::Info, "journal [mv a->b, w b] -> [save b (new) <a, remove a]"));
}

// Settling ---------------------------------------------------------------------------------------------------

TEST_F(StateTest, FailuresBackOffAndLogWithTheAttempt) {
  state_.record(Operation::write(P("a")));
  Ticket t = only(rush()).ticket;
  log::Capture capture;
  const Duration delays[] = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
  for (int n = 1; n <= 7; ++n) {
    EXPECT_TRUE(state_.settle(t, Outcome::Failed{IoError::other("server down")}));
    const Entry& entry = state_.journal().entries.at(t.seq);
    EXPECT_EQ(entry.attempts, static_cast<std::uint32_t>(n));
    EXPECT_EQ(entry.release, now() + delays[n - 1]) << n;
    advance(delays[n - 1] - 1ms);
    StepResult waiting = step();
    EXPECT_THAT(waiting.start, IsEmpty());
    EXPECT_EQ(waiting.wake.at, now() + 1ms);
    advance(1ms);
    t = only(step()).ticket;
  }
  EXPECT_TRUE(capture.contains(log::Level::Error, "replay save a (new): server down"));
  for (int n = 2; n <= 7; ++n) {
    EXPECT_TRUE(capture.contains(log::Level::Warn, fmt::format("replay save a (new) (attempt {}): server down", n)));
  }
  EXPECT_EQ(backoff(1), 10s);
  EXPECT_EQ(backoff(6), 300s);
  EXPECT_EQ(backoff(1000), 300s);
}

TEST_F(StateTest, ADeferredPlanIsRetriedAfterASecondWithoutCounting) {
  state_.record(Operation::write(P("a")));
  Ticket t = only(rush()).ticket;
  log::Capture capture;
  EXPECT_FALSE(state_.settle(t, Outcome::Deferred{}));
  EXPECT_EQ(state_.journal().entries.at(t.seq).attempts, 0u);
  EXPECT_EQ(step().wake.at, now() + 1s);
  advance(1s);
  EXPECT_THAT(texts(step().start), ElementsAre("save a (new)"));
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST_F(StateTest, SavedRecordsTheObservationAndSignature) {
  state_.record(Operation::write(P("a")));
  Ticket t = only(rush()).ticket;
  EXPECT_FALSE(state_.settle(t, Outcome::Saved{Observation{3, 4}, model::Bytes{9, 8}, false}));
  EXPECT_EQ(state_.ledger().observation(P("a")), (Observation{3, 4}));
  EXPECT_EQ(state_.ledger().sign_get(P("a")), (model::Bytes{9, 8}));
  EXPECT_TRUE(state_.journal().entries.empty());
  EXPECT_TRUE(state_.ledger().pending().empty());
  EXPECT_THAT(journal_rows(store_.ledger()), IsEmpty());
  EXPECT_TRUE(step().idle);
}

TEST_F(StateTest, SavedWhileTheFileChangedJournalsAnotherWrite) {
  state_.record(Operation::write(P("a")));
  Ticket t = only(rush()).ticket;
  state_.settle(t, Outcome::Saved{Observation{3, 4}, std::nullopt, true});
  EXPECT_FALSE(state_.journal().entries.contains(t.seq));
  EXPECT_THAT(ops(), ElementsAre("w a"));
  EXPECT_EQ(state_.ledger().pending(), (std::set<RelPath>{P("a")}));
  advance(250ms);
  EXPECT_THAT(texts(step().start), ElementsAre("save a"));
}

TEST_F(StateTest, ConflictedRecordsBothSides) {
  state_.record(Operation::write(P("a")));
  Ticket t = only(rush()).ticket;
  state_.settle(t, Outcome::Conflicted{Observation{1, 1}, P("a (conflicted copy)"), Observation{2, 2}, model::Bytes{5}});
  EXPECT_EQ(state_.ledger().observation(P("a")), (Observation{1, 1}));
  EXPECT_EQ(state_.ledger().observation(P("a (conflicted copy)")), (Observation{2, 2}));
  EXPECT_EQ(state_.ledger().sign_get(P("a (conflicted copy)")), model::Bytes{5});
  EXPECT_TRUE(state_.journal().entries.empty());
}

TEST_F(StateTest, MovedRemapsTheLedger) {
  state_.ledger().observe(P("a"), Observation{1, 1});
  state_.ledger().sign_set(P("a"), model::Bytes{1});
  state_.record(Operation::move(P("a"), P("b")));
  Ticket t = only(rush()).ticket;
  log::Capture capture;
  state_.settle(t, Outcome::Moved{});
  EXPECT_EQ(state_.ledger().observations(), (std::map<RelPath, Observation>{{P("b"), {1, 1}}}));
  EXPECT_EQ(state_.ledger().sign_get(P("b")), model::Bytes{1});
  EXPECT_TRUE(capture.contains(log::Level::Info, "moved a -> b"));
}

TEST_F(StateTest, LostMoveDropsTheSourceAndJournalsTheDestination) {
  state_.ledger().observe(P("a"), Observation{1, 1});
  state_.ledger().sign_set(P("a"), model::Bytes{1});
  state_.record(Operation::move(P("a"), P("b")));
  Ticket t = only(rush()).ticket;
  log::Capture capture;
  state_.settle(t, Outcome::Lost{std::nullopt, P("b"), false});
  EXPECT_FALSE(state_.ledger().observation(P("a")));
  EXPECT_EQ(state_.ledger().sign_get(P("a")), std::nullopt);
  EXPECT_THAT(ops(), ElementsAre("w b"));
  EXPECT_TRUE(state_.journal().entries.empty());
  EXPECT_FALSE(capture.mentions("conflict"));

  state_.ledger().observe(P("c"), Observation{1, 1});
  state_.record(Operation::move(P("c"), P("d")));
  advance(1s);
  for (const Start& s : rush().start) {
    if (s.plan.move()) state_.settle(s.ticket, Outcome::Lost{Observation{7, 7}, std::nullopt, true});
  }
  EXPECT_EQ(state_.ledger().observation(P("c")), (Observation{7, 7}));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "conflict on mv c->d"));
}

TEST_F(StateTest, RemovedForgetsThePathAndLogsIt) {
  state_.ledger().observe(P("f"), Observation{1, 1});
  state_.ledger().observe(P("x/y"), Observation{1, 1});
  state_.record(Operation::remove(P("f")));
  state_.plan_delete_dir(P("x"));
  log::Capture capture;
  for (const Start& s : rush().start) state_.settle(s.ticket, Outcome::Removed{});
  EXPECT_TRUE(capture.contains(log::Level::Info, "removed f"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "removed x/"));
  EXPECT_TRUE(state_.ledger().observations().empty());
  EXPECT_TRUE(rush().idle);
}

TEST_F(StateTest, AFileMadeAgainWhileItsRemovalOrMovePlaysKeepsItsWriteMark) {
  // The settled removal forgets the path's subtree and the settled move carries it to the destination; a
  // file the user made at the path meanwhile is still journaled and must still be found after a restart.
  state_.ledger().observe(P("r"), Observation{1, 1});
  state_.ledger().observe(P("s"), Observation{2, 2});
  state_.record(Operation::remove(P("r")));
  state_.record(Operation::move(P("s"), P("d")));
  std::vector<Start> playing = rush().start;
  ASSERT_EQ(playing.size(), 2u);
  state_.record(Operation::create(P("r")));
  state_.record(Operation::create(P("s")));
  for (const Start& s : playing) state_.settle(s.ticket, s.plan.move() ? Outcome(Outcome::Moved{}) : Outcome::Removed{});

  State reopened = State::open(store_.ledger(), clock_);
  std::vector<std::string> ops;
  for (const auto& [t, op] : reopened.journal().ops) ops.push_back(fmt::format("{}", op));
  EXPECT_THAT(ops, testing::IsSupersetOf({"w r", "w s"}));
  EXPECT_TRUE(reopened.journal().marked.contains(P("r")));
  EXPECT_TRUE(reopened.journal().marked.contains(P("s")));
}

// Views and maintenance --------------------------------------------------------------------------------------

TEST_F(StateTest, ViewShowsFatesOfPendingAndJournaledWork) {
  Observation k{5, 50};
  state_.ledger().observe(P("a"), k);
  state_.record(Operation::move(P("a"), P("b")));
  rush(0);
  state_.record(Operation::move(P("b"), P("c")));  // a chain points back to the first source
  state_.record(Operation::move(P("n"), P("m")));  // no observation of n: nothing known to arrive at m
  state_.record(Operation::write(P("w")));
  state_.record(Operation::remove(P("r")));
  PendingView v = state_.view();
  EXPECT_EQ(v.fates, (std::map<RelPath, Fate>{{P("a"), Fate::Gone{}},
                                              {P("b"), Fate::Gone{}},
                                              {P("c"), Fate::Incoming{P("a"), k}},
                                              {P("n"), Fate::Gone{}},
                                              {P("r"), Fate::Gone{}}}));
  EXPECT_EQ(v.pending, (std::set<RelPath>{P("w")}));
  EXPECT_EQ(state_.owed(), (std::set<RelPath>{P("a"), P("b")}));
  EXPECT_THAT(state_.pending_sample(5), ElementsAre("move a->b"));
}

TEST_F(StateTest, DeletingADirectoryReplacesTheWorkInsideIt) {
  state_.record(Operation::write(P("d/x")));
  rush(0);  // a pending save of d/x
  state_.ledger().observe(P("d/m"), Observation{1, 1});
  state_.record(Operation::move(P("d/m"), P("d/n")));
  rush(0);  // a pending move inside d
  state_.ledger().observe(P("e"), Observation{1, 1});
  state_.record(Operation::write(P("d/x")));
  state_.record(Operation::move(P("e"), P("d/y")));
  state_.record(Operation::move(P("d/z"), P("f")));
  state_.record(Operation::write(P("d/w")));
  ASSERT_EQ(state_.journal().entries.size(), 2u);

  state_.plan_delete_dir(P("d"));
  EXPECT_THAT(ops(), ElementsAre("rm e", "mv d/z->f"));
  EXPECT_THAT(state_.pending_sample(9), ElementsAre("move d/m->d/n", "rmdir d"));
  EXPECT_TRUE(state_.journal().marked.empty());
  std::vector<std::string> rows = journal_rows(store_.ledger());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0], testing::EndsWith("|m|d/m"));
  EXPECT_THAT(rows[1], testing::EndsWith("|r|e"));  // stored as the move was, and before the folder's removal
  EXPECT_THAT(rows[2], testing::EndsWith("|d|d"));
  EXPECT_TRUE(state_.ledger().pending().empty());
}

TEST_F(StateTest, RushMakesEveryPlanDue) {
  state_.record(Operation::write(P("a")));
  Ticket t = only(rush()).ticket;
  state_.settle(t, Outcome::Failed{IoError::other("x")});
  EXPECT_THAT(step().start, IsEmpty());
  state_.rush();
  EXPECT_THAT(texts(step().start), ElementsAre("save a (new)"));
}

// Faults mended ----------------------------------------------------------------------------------------------

TEST_F(StateTest, AnOutcomeFromBeforeAResetNeverTouchesANewerPlan) {
  state_.record(Operation::write(P("old")));
  Ticket stale = only(rush()).ticket;
  state_.reset();
  EXPECT_TRUE(state_.journal().entries.empty());
  state_.record(Operation::write(P("new")));
  Ticket fresh = only(rush()).ticket;
  ASSERT_EQ(fresh.seq, stale.seq);  // the ledger hands the row id out again

  EXPECT_FALSE(state_.settle(stale, Outcome::Failed{IoError::other("late")}));
  EXPECT_FALSE(state_.settle(stale, Outcome::Saved{Observation{1, 1}, std::nullopt, false}));
  EXPECT_EQ(state_.journal().entries.at(fresh.seq).attempts, 0u);
  EXPECT_TRUE(state_.journal().running.contains(fresh.seq));
  EXPECT_TRUE(state_.ledger().observations().empty());
  EXPECT_THAT(journal_rows(store_.ledger()), ElementsAre(fmt::format("{}|s|new", fresh.seq)));

  EXPECT_TRUE(state_.settle(fresh, Outcome::Failed{IoError::other("now")}));
}

TEST_F(StateTest, FallbackSeqsKeepRelatedPlansInAdmissionOrder) {
  // The directory removal cannot be stored and gets a fallback seq, far above the row ids that follow.
  sql(store_.ledger(),
      "CREATE TRIGGER inject BEFORE INSERT ON journal WHEN NEW.op = 'd' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  state_.plan_delete_dir(P("d"));
  Seq rmdir = state_.journal().entries.begin()->first;
  EXPECT_GE(rmdir, ledger::kFirstFallbackSeq);

  state_.record(Operation::create(P("d/x")));  // the folder is made again, with a new file
  StepResult r = rush();
  EXPECT_THAT(texts(r.start), ElementsAre("rmdir d"));
  EXPECT_LT(state_.journal().entries.begin()->first, rmdir);
  state_.settle(r.start[0].ticket, Outcome::Removed{});
  EXPECT_THAT(texts(step().start), ElementsAre("save d/x (new)"));
}

// An editor's safe save: the new content goes to a temporary file that is never uploaded, the document is
// removed and the temporary renamed over it. Until a step plans the save, the document holds local data the
// server lacks, and a download must not overwrite it: it stays in the pending set, also when a retirement or
// a view recomputes the set from the journal.
TEST_F(StateTest, ADocumentSavedByRenamingATemporaryOverItStaysPending) {
  ignore_ = config::Ignore{".doc.swp"};
  state_.ledger().observe(P("doc"), Observation{5, 50});
  state_.record(Operation::write(P("other")));
  state_.record(Operation::write(P(".doc.swp")));
  Ticket other = only(rush()).ticket;  // the temporary is not uploaded and keeps its mark

  state_.record(Operation::remove(P("doc")));
  state_.record(Operation::move(P(".doc.swp"), P("doc")));
  const std::set<RelPath> doc{P("doc")};
  EXPECT_EQ(state_.ledger().pending(), (std::set<RelPath>{P("doc"), P("other")}));
  EXPECT_EQ(state_.view().pending, (std::set<RelPath>{P("doc"), P("other")}));
  state_.settle(other, Outcome::Saved{Observation{1, 1}, std::nullopt, false});  // recomputes the set
  EXPECT_EQ(state_.ledger().pending(), doc);
  EXPECT_EQ(state_.view().pending, doc);

  advance(250ms);
  EXPECT_THAT(texts(step().start), ElementsAre("save doc"));
  EXPECT_EQ(state_.ledger().pending(), doc);
}

// A write journaled while an earlier write of the same path is planned, but held back itself (the file is
// still open, or went empty), is a write no plan holds yet: its mark stays, in memory and in the ledger, so a
// restart before its release still uploads it.
TEST_F(StateTest, AHeldWriteKeepsItsMarkWhenAnEarlierWriteOfItsPathIsPlanned) {
  struct Case {
    const char* name;
    bool open_writer;  // else the file went empty
    Duration held_until;  // after the first write
  } cases[] = {{"open-writer", true, 6s}, {"zero-length", false, 3s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir_ / fmt::format("{}.db", c.name);
    State s = State::open(file, clock_);
    if (c.open_writer) {
      s.write_opened(P("a"));
    } else {
      s.ledger().observe(P("a"), Observation{10, 1});
      store_.put("a", "");
    }
    const Instant t = now();
    s.record(Operation::write(P("a")));
    s.record(Operation::write(P("b")));
    advance(1s);
    s.record(Operation::write(P("a")));
    // Step until the first write of a is planned while the second is still held.
    for (int i = 0; i < 100 && s.pending_plans() < 2; ++i) {
      s.step(0, false, ignore_, store_);
      advance(100ms);
    }
    ASSERT_EQ(s.pending_plans(), 2u);
    ASSERT_LT(now(), t + c.held_until);
    std::vector<std::string> held;
    for (const auto& [at, op] : s.journal().ops) held.push_back(fmt::format("{}", op));
    ASSERT_THAT(held, ElementsAre("w a"));

    EXPECT_TRUE(s.journal().marked.contains(P("a")));
    EXPECT_THAT(journal_rows(file), testing::Contains(testing::EndsWith("|w|a")));
    {
      State reopened = State::open(file, clock_);
      EXPECT_TRUE(reopened.journal().marked.contains(P("a")));
    }

    // Once released, the held write is planned and its mark goes.
    advance(c.held_until);
    s.step(0, false, ignore_, store_);
    EXPECT_TRUE(s.journal().ops.empty());
    EXPECT_FALSE(s.journal().marked.contains(P("a")));
    EXPECT_THAT(journal_rows(file), testing::Not(testing::Contains(testing::EndsWith("|w|a"))));
  }
}

// Opening ----------------------------------------------------------------------------------------------------

TEST_F(StateTest, OpenRecoversTheJournalOfAProcessThatDied) {
  std::filesystem::path file = dir_ / "left.db";
  pid_t child = ::fork();
  if (child == 0) {
    auto clock = std::make_shared<runtime::ManualClock>();
    State s = State::open(file, clock);
    s.ledger().observe(P("kept"), Observation{4, 4});
    s.record(Operation::write(P("p1")));
    s.record(Operation::remove(P("kept")));
    s.step(0, true, config::Ignore(), store_);
    s.record(Operation::write(P("m1")));
    s.record(Operation::create(P("m2")));
    s.record(Operation::write(P("m3")));
    ::_exit(0);  // no destructor runs: the connection is never closed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));

  log::Capture capture;
  State s = State::open(file, clock_);
  EXPECT_TRUE(capture.contains(log::Level::Info, "recovered 2 pending plans"));
  EXPECT_TRUE(s.ledger().connected());
  std::vector<std::string> ops;
  for (const auto& [t, op] : s.journal().ops) ops.push_back(fmt::format("{}", op));
  EXPECT_THAT(ops, ElementsAre("w m1", "w m2", "w m3"));
  EXPECT_EQ(s.journal().marked, (std::set<RelPath>{P("m1"), P("m2"), P("m3")}));
  EXPECT_THAT(s.pending_sample(5), ElementsAre("save p1 (new)", "remove kept"));
  EXPECT_EQ(s.ledger().observation(P("kept")), (Observation{4, 4}));
  EXPECT_THAT(texts(s.step(4, false, ignore_, store_).start), ElementsAre("save p1 (new)", "remove kept"));
}

// A removal or move is done for the program that made it once `record` returns: a process that dies before a
// step plans it plays it after its restart (here: what a rushed step leaves pending), as it would have
// without the crash. A path the server never had leaves nothing to play, and a step stores its plans in place
// of the rows of the operations it released, keeping those of the operations it holds back.
class StoredTest;
struct StoredCase {
  const char* name;
  std::vector<const char*> known;  // the paths the server holds
  std::function<void(State&, StoredTest&)> act;
  std::vector<const char*> after_restart;
};
void PrintTo(const StoredCase& c, std::ostream* out) { *out << c.name; }

class StoredTest : public StateTest, public testing::WithParamInterface<StoredCase> {
 public:
  using StateTest::rush;
};

TEST_P(StoredTest, AcknowledgedRemovalsAndMovesArePlayedAfterACrash) {
  const StoredCase& c = GetParam();
  for (const char* p : c.known) state_.ledger().observe(P(p), Observation{3, 30});
  c.act(state_, *this);

  State reopened = State::open(store_.ledger(), clock_);
  reopened.step(0, true, ignore_, store_);
  EXPECT_EQ(reopened.pending_sample(9), std::vector<std::string>(c.after_restart.begin(), c.after_restart.end()));
}

Operation rm(const char* p) { return Operation::remove(P(p)); }
Operation mv(const char* s, const char* d) { return Operation::move(P(s), P(d)); }
Operation w(const char* p) { return Operation::write(P(p)); }
auto record(std::vector<Operation> ops) {
  return [ops](State& s, StoredTest&) {
    for (const Operation& op : ops) s.record(op);
  };
}

INSTANTIATE_TEST_SUITE_P(
    StateTest, StoredTest,
    testing::Values(
        StoredCase{"ARemoval", {"a"}, record({rm("a")}), {"remove a"}},
        StoredCase{"AMove", {"a"}, record({mv("a", "b")}), {"move a->b"}},
        StoredCase{"NothingOfAFileTheServerNeverHad", {}, record({w("x"), mv("x", "y"), rm("y"), rm("z")}), {}},
        StoredCase{"AnEditThenARemoval", {"a"}, record({w("a"), rm("a")}), {"remove a"}},
        StoredCase{"ARemovalThenAFileMadeAgain", {"a"}, record({rm("a"), w("a")}), {"save a"}},
        // An editor keeps a backup while it saves and drops it after: the server keeps only the new content.
        StoredCase{"ABackupRenameSaveAndRemoval", {"f"}, record({mv("f", "f~"), w("f"), rm("f~")}), {"save f"}},
        StoredCase{"AChainOfMoves", {"a"}, record({mv("a", "b"), mv("b", "c")}), {"move a->b", "move b->c"}},
        StoredCase{"RemovalsInAFolderRemovedAfter", {"d/x", "d/y", "e"},
                   [](State& s, StoredTest&) {
                     for (const Operation& op : {rm("d/x"), rm("d/y"), mv("e", "d/e")}) s.record(op);
                     s.plan_delete_dir(P("d"));
                   },
                   {"remove e", "rmdir d"}},
        StoredCase{"ARemovalInAFolderRenamedAfter", {"a/x"},
                   [](State& s, StoredTest&) {
                     s.record(rm("a/x"));
                     s.remap(P("a"), P("b"));
                   },
                   {"remove b/x"}},
        // The removal of a file being uploaded waits for the upload; another is planned meanwhile.
        StoredCase{"ARemovalHeldByARunningPlan", {"a", "b"},
                   [](State& s, StoredTest& t) {
                     s.record(w("a"));
                     t.rush();  // the save of a starts and is still running
                     s.record(rm("a"));
                     s.record(rm("b"));
                     t.rush();
                     ASSERT_EQ(s.journal().ops.size(), 1u);
                   },
                   {"save a", "remove a", "remove b"}}),
    [](const testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

// A move stored by a process that died brings its content to the destination for the next process too: the
// removal of that destination there is stored as well.
TEST_F(StateTest, AMoveStoredBeforeARestartMakesItsDestinationOneToStore) {
  state_.ledger().observe(P("a"), Observation{3, 30});
  state_.record(mv("a", "b"));
  State second = State::open(store_.ledger(), clock_);
  second.record(rm("b"));

  State third = State::open(store_.ledger(), clock_);
  EXPECT_THAT(third.pending_sample(9), ElementsAre("move a->b", "remove b"));
}

TEST_F(StateTest, ADamagedLedgerIsReplaced) {
  std::filesystem::path file = dir_ / "damaged.db";
  ombrix_testing::write_file(file, std::string(8192, 'x'));
  ombrix_testing::write_file(file.string() + "-wal", "old log");
  ombrix_testing::write_file(file.string() + "-journal", "old journal");
  log::Capture capture;
  State s = State::open(file, clock_);
  EXPECT_TRUE(capture.contains(log::Level::Error, file.string() + " is unreadable: file is not a database"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, file.string() + " is damaged; replacing it with an empty ledger"));
  EXPECT_TRUE(s.ledger().connected());
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-journal"));
  EXPECT_NE(ombrix_testing::read_file(file.string() + "-wal"), "old log");
  s.record(Operation::write(P("a")));
  EXPECT_THAT(journal_rows(file), ElementsAre("1|w|a"));
}

TEST_F(StateTest, ALedgerOfAnotherVersionIsMovedAsideAndReplaced) {
  std::filesystem::path file = dir_ / "other.db";
  sql(file, "CREATE TABLE journal(seq INTEGER PRIMARY KEY, kind TEXT, target TEXT);"
            "INSERT INTO journal VALUES (7, 'upload', 'x');");
  clock_->set_wall(std::chrono::sys_days(std::chrono::year{2026} / 12 / 14) + 9h + 30min + 5s);
  const std::filesystem::path aside = file.string() + ".20261214T093005Z.old";
  {
    log::Capture capture;
    State s = State::open(file, clock_);
    EXPECT_TRUE(s.ledger().connected());
    EXPECT_TRUE(capture.contains(log::Level::Error, file.string() + " belongs to another version of the program; moved it to " +
                                                        aside.string() + " and starting an empty ledger"));
    s.record(Operation::write(P("a")));
  }
  // The old file is kept whole under its new name, and the next start uses the new ledger as it is.
  EXPECT_THAT(ombrix_testing::SqlitePeek(aside).rows("SELECT * FROM journal"), ElementsAre("7|upload|x"));
  {
    log::Capture capture;
    State again = State::open(file, clock_);
    EXPECT_EQ(again.journal().marked, (std::set<RelPath>{P("a")}));
    EXPECT_FALSE(capture.mentions("another version"));
  }

  // A second file of that kind in the same second gets a name of its own.
  std::filesystem::remove(file);
  sql(file, "CREATE TABLE pins(path TEXT, since INTEGER)");
  State third = State::open(file, clock_);
  EXPECT_TRUE(third.ledger().connected());
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".20261214T093005Z.1.old"));
  EXPECT_TRUE(std::filesystem::exists(aside));
}

TEST_F(StateTest, ALedgerThatCannotBeOpenedForAPassingCauseIsKept) {
  std::filesystem::path file = dir_ / "busy.db";
  {
    State s = State::open(file, clock_);
    s.record(Operation::write(P("a")));
    s.step(0, true, ignore_, store_);
  }
  std::filesystem::create_directory(file.string() + "-wal");  // the log cannot be opened
  {
    log::Capture capture;
    State s = State::open(file, clock_);
    EXPECT_FALSE(s.ledger().connected());
    EXPECT_TRUE(s.journal().entries.empty());
    EXPECT_TRUE(capture.contains(log::Level::Error,
                                 file.string() + " cannot be used; this session keeps its journal in memory only"));
    EXPECT_FALSE(capture.mentions("damaged"));
    s.record(Operation::write(P("b")));  // works on memory
    EXPECT_THAT(texts(s.step(4, true, ignore_, store_).start), ElementsAre("save b (new)"));
  }
  std::filesystem::remove(file.string() + "-wal");
  State s = State::open(file, clock_);
  EXPECT_THAT(s.pending_sample(5), ElementsAre("save a (new)"));
}

}  // namespace
}  // namespace ombrix_core::engine::state

namespace ombrix_core::engine::state {
namespace {

TEST(StateRetire, RetiringASaveDropsOnlyItsOwnPathFromThePendingSet) {
  ombrix_testing::ScratchDir dir("ombrix-state");
  ombrix_testing::FakeLocalStore store(dir / "root", dir / "ombrix.db");
  State s = State::open(store.ledger(), std::make_shared<runtime::ManualClock>());
  config::Ignore ignore;
  s.record(Operation::write(RelPath("a")));
  s.record(Operation::write(RelPath("b")));
  StepResult started = s.step(4, true, ignore, store);
  ASSERT_EQ(started.start.size(), 2u);
  s.settle(started.start[0].ticket, Outcome(Outcome::Saved{Observation{1, 1}, std::nullopt, false}));
  EXPECT_EQ(s.ledger().pending(), (std::set<RelPath>{RelPath("b")}));
  s.record(Operation::write(RelPath("a")));  // journaled again: the set is recomputed on the next retirement
  s.settle(started.start[1].ticket, Outcome(Outcome::Saved{Observation{1, 1}, std::nullopt, false}));
  EXPECT_EQ(s.ledger().pending(), (std::set<RelPath>{RelPath("a")}));
}

// The pending set is kept one operation at a time by `record` and recomputed from the journal by planning
// steps, retirements and views: whatever comes (moves onto paths removed earlier in the journal, paths that
// keep their mark because they are ignored, settled moves and removals that change the set by subtree, writes
// while a save plays), the two always agree.
TEST(StateRetire, ThePendingSetKeptStepByStepIsTheOneARecomputationGives) {
  std::mt19937 rng(8);
  const std::vector<std::string> names{"a", "b", "c", "d", "d/x", "d/y", "t.swp"};
  auto pick = [&] { return RelPath(names[rng() % names.size()]); };
  config::Ignore ignore{"t.swp"};
  for (int round = 0; round < 300; ++round) {
    State s(Ledger::memory_only(), std::make_shared<runtime::ManualClock>());
    for (int i = 0; i < 2; ++i) s.ledger().observe(pick(), Observation{5, 5});
    std::vector<Ticket> running;
    for (int i = 0; i < 80; ++i) {
      switch (rng() % 7) {
        case 0:
        case 1:
          s.record(Operation::write(pick()));
          break;
        case 2:
          if (RelPath from = pick(), to = pick(); from != to) s.record(Operation::move(from, to));
          break;
        case 3:
          s.record(Operation::remove(pick()));
          break;
        case 4:
          for (const Start& started : s.step(2, true, ignore, LocalSizes{}).start) running.push_back(started.ticket);
          break;
        default: {
          if (running.empty()) break;
          std::swap(running[rng() % running.size()], running.back());
          Ticket ticket = running.back();
          running.pop_back();
          const Outcome outcomes[] = {
              Outcome::Saved{Observation{1, 1}, std::nullopt, rng() % 2 == 0},
              Outcome::Conflicted{std::nullopt, pick(), Observation{2, 2}, std::nullopt},
              Outcome::Moved{},
              Outcome::Lost{std::nullopt, rng() % 2 ? std::optional<RelPath>(pick()) : std::nullopt, false},
              Outcome::Removed{},
          };
          s.settle(ticket, outcomes[rng() % std::size(outcomes)]);
        }
      }
      ASSERT_EQ(s.ledger().pending(), s.view().pending) << "round " << round << ", step " << i;
    }
  }
}

// `taken_away`, which replays the fates of one path and its folders only, says what the fates of every path
// say of that path: it or a folder above it is gone.
TEST(StateFates, APathIsTakenAwayExactlyWhenTheFatesOfAllPathsSaySo) {
  std::mt19937 rng(11);
  const std::vector<std::string> names{"a", "b", "d", "d/x", "d/y", "d/x/z"};
  auto pick = [&] { return RelPath(names[rng() % names.size()]); };
  config::Ignore ignore;
  for (int round = 0; round < 200; ++round) {
    State s(Ledger::memory_only(), std::make_shared<runtime::ManualClock>());
    for (int i = 0; i < 3; ++i) s.ledger().observe(pick(), Observation{5, 5});
    for (int i = 0; i < 40; ++i) {
      switch (rng() % 5) {
        case 0:
          s.record(Operation::write(pick()));
          break;
        case 1:
          if (RelPath from = pick(), to = pick(); from != to) s.record(Operation::move(from, to));
          break;
        case 2:
          s.record(Operation::remove(pick()));
          break;
        case 3:
          s.plan_delete_dir(RelPath("d"));
          break;
        default:
          (void)s.step(2, true, ignore, LocalSizes{});
      }
      auto fates = s.view().fates;
      for (const auto& name : names) {
        bool gone = false;
        for (RelPath p(name);; p = p.parent_or_root()) {
          if (auto it = fates.find(p); it != fates.end() && it->second.gone()) gone = true;
          if (p.is_root()) break;
        }
        ASSERT_EQ(s.taken_away(RelPath(name)), gone) << name << ", round " << round << ", step " << i;
      }
    }
  }
}

}  // namespace
}  // namespace ombrix_core::engine::state
