#pragma once
// `State`: the engine's memory of local work, from the moment the platform reports a change until the
// remote store has it.
//
// Operations enter the journal (`record`), are held back until local activity settles (the debounce, the
// zero-length hold, holds inherited by related paths), are folded with the plans not yet started into the
// fewest plans (`step`), stored in the ledger in one transaction and scheduled so that plans on related
// paths run strictly one after another in the order they were admitted. `settle` applies how a play went:
// the plan retires, or is retried after a back-off.
//
// Every plan handed out for playing carries a `Ticket`: its seq and the state's generation. `reset` starts a
// new generation, so the outcome of a play that was still running across a reset can never touch a plan
// admitted after it, even though the ledger hands its row ids out again.
//
// All time comes from the injected clock. Not synchronised: the engine owns one `State` behind its state
// lock, and every call here runs with that lock held, except `read_sizes`, which reads local files and so
// runs without it (as must the `step` overload that calls it).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>


#include "ombrix-core/config/sync.hpp"
#include "ombrix-core/engine/ledger.hpp"
#include "ombrix-core/engine/play.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/path.hpp"
#include "ombrix-core/port.hpp"
#include "ombrix-core/runtime/clock.hpp"

namespace ombrix_core::engine::state {

using model::Fate;
using model::Observation;
using model::Operation;
using model::Plan;
using model::Seq;
using runtime::Duration;
using runtime::Instant;

// Quiet time after the newest operation before the journal is planned.
inline constexpr Duration kQuiet = std::chrono::milliseconds(250);
// The longest a batch waits after its first operation that is not a removal.
inline constexpr Duration kWriteCap = std::chrono::seconds(2);
// The longest a batch of removals only waits after its first operation.
inline constexpr Duration kRemoveCap = std::chrono::seconds(30);
// How long a file held open for writing holds its operations.
inline constexpr Duration kWriterHold = std::chrono::seconds(5);
// How long a file that went from non-empty to empty holds its operations (it is probably being rewritten).
inline constexpr Duration kZeroLengthHold = std::chrono::seconds(2);
// Retry delay of a plan whose path is frozen.
inline constexpr Duration kDeferDelay = std::chrono::seconds(1);

// The retry delay after the n-th failure in a row (n >= 1): min(10 s * 2^min(n - 1, 5), 300 s).
Duration backoff(std::uint32_t failures);

// Which plan a play belongs to: its seq, and the generation of the state that handed it out.
struct Ticket {
  Seq seq = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// An admitted plan.
struct Entry {
  Plan plan;
  Instant release;            // not started before this instant
  std::uint32_t attempts = 0;  // failed plays so far
  std::uint64_t order = 0;     // admission order: the order in which related plans run
};

// What holds one journaled operation back during a step.
class Release {
 public:
  enum class Kind : std::uint8_t { Free, At, Blocked };
  static Release free() { return Release(Kind::Free, {}); }
  static Release at(Instant t) { return Release(Kind::At, t); }
  // Held until a plan being played on a related path has settled.
  static Release blocked() { return Release(Kind::Blocked, {}); }

  Kind kind() const { return kind_; }
  Instant instant() const { return at_; }  // for `At` only
  // Blocked if either is; else the later instant; Free only when both are.
  Release combine(const Release& other) const;
  friend bool operator==(const Release&, const Release&) = default;

 private:
  Release(Kind kind, Instant at) : kind_(kind), at_(at) {}
  Kind kind_;
  Instant at_;
};

// The earliest instant at which a step must run again for a time-based reason.
struct Wake {
  std::optional<Instant> at;
  // Keeps the earliest `At` instant; `Free` and `Blocked` change nothing.
  void note(const Release& release);
  void note(Instant t) { note(Release::at(t)); }
};

// The in-memory journal: part of `State`, reached only under the state lock. `entries`, `admitted` and
// `saves` change together, through `admit`, `fold`, `take` and `drop`.
struct Journal {
  // Not yet released, oldest first. A deque: a long burst of changes appends without ever moving the
  // operations already journaled.
  std::deque<std::pair<Instant, Operation>> ops;
  // The ledger row that stands for each operation of `ops`, at the same index: the plan form of a removal or
  // move, stored when it was journaled so that it survives a crash (`State::stored_form`), or
  // `ledger::kUnstored`. Changes together with `ops`.
  std::deque<Seq> rows;
  // Paths written locally whose write is not yet part of a plan. Invariant with the ledger's mark rows
  // (see `Ledger::mark`): each path here has a mark row. A path enters with `Ledger::mark`, moves with
  // `Ledger::mark_move`, leaves by a removal with `Ledger::unmark` or by a planning step with the
  // `Ledger::journal_swap` that drops its rows; a settled move or removal, whose `remap` or `forget` drops
  // the rows of a whole subtree, stores again the marks of the paths still here (`keep_marks`). A write to a
  // path already marked, the common case, costs one hash lookup.
  model::PathSet marked;
  std::map<Seq, Entry> entries;                    // admitted plans
  std::map<RelPath, std::size_t> writers;          // open writers per path
  std::set<Seq> running;                           // entries being played
  std::map<std::uint64_t, Seq> admitted;           // admission order -> seq, over `entries`
  std::map<RelPath, std::size_t> saves;            // the paths of the save entries, counted
  std::uint64_t next_order = 0;

  // Takes out of `entries` every plan that is not running, not a directory removal, and related (equal,
  // above or below) to a path of `released` or, in turn, to a path of a plan taken. Returns them in
  // admission order.
  std::vector<std::pair<Seq, Plan>> fold(std::span<const Operation> released);
  // Makes each pair an entry, due at `now`, with no attempts, admitted after every earlier entry.
  void admit(std::span<const std::pair<Seq, Plan>> pairs, Instant now);
  // The same for `plans[i]` under `seqs[i]`, taking the plans over.
  void admit(std::span<const Seq> seqs, std::vector<Plan>&& plans, Instant now);
  // Takes an entry out and returns its plan; none when there was no such entry.
  std::optional<Plan> take(Seq seq);
  // Drops an entry; false when there was none.
  bool drop(Seq seq);
  // Makes one plan an entry (see `admit`); `hint`, when given, is where its path is counted in `saves` and
  // is moved past it.
  void admit_one(Seq seq, Plan&& plan, Instant now, std::map<RelPath, std::size_t>::iterator* hint = nullptr);
  // Calls f(seq, entry) for every entry in admission order.
  template <class F>
  void each(F&& f) const {
    for (const auto& [order, seq] : admitted) f(seq, entries.at(seq));
  }
};

// A plan to play now.
struct Start {
  Ticket ticket;
  Plan plan;
};

// The local size of each path a step asked for; none when the path is not a regular file.
using LocalSizes = std::unordered_map<RelPath, std::optional<std::uint64_t>, model::PathHash>;

struct StepResult {
  std::vector<Start> start;  // in the order to start them
  Wake wake;
  bool idle = false;  // no journaled operation and no admitted plan left
};

// What pending work will do on the server: the fates of paths, and the paths with local data not yet there.
struct PendingView {
  std::map<RelPath, Fate> fates;
  std::set<RelPath> pending;
};

class State {
 public:
  // Opens the ledger at `ledger_file` and recovers its journal: stored plans are admitted due now, and
  // write marks journaled again as writes. A ledger that SQLite reports damaged (not a database, corrupt) is
  // deleted with its companion files and created anew. A sound database whose tables have other columns
  // (another version of the program) is moved aside, never deleted, to "<name>.<UTC time>.old" (logged as
  // an error) and a new ledger created. A ledger that cannot be opened for any other cause (a lock, a
  // permission) is left alone and this state keeps its work in memory only.
  static State open(const std::filesystem::path& ledger_file, std::shared_ptr<const runtime::Clock> clock);
  State(Ledger ledger, std::shared_ptr<const runtime::Clock> clock);

  // Journals a local change. Repeating the last operation only moves its instant (the debounce restarts).
  // Once this returns, the change survives a crash: a write as its mark, a removal or move as its stored
  // form (`stored_form`).
  void record(Operation op);
  // Journals a batch of changes in arrival order, their marks and stored forms written in one ledger
  // transaction: once this returns, every change of the batch survives a crash.
  void record(std::span<const Operation> ops);
  void write_opened(const RelPath& path);
  void write_closed(const RelPath& path);

  // Debounces and releases the journal, plans what was released, stores it and picks up to `budget` plans
  // to start (those are marked running). `rush` skips the debounce and the holds. `sizes` holds the local
  // sizes of the paths `sizes_wanted` named (for the zero-length hold); an operation on a wanted path with
  // no size in it (journaled since) is held until a later step has read it.
  //
  // No file is read under the state lock, so a step goes in three parts: under the lock, `sizes_wanted`;
  // without it, `read_sizes`; under the lock again, `step`.
  StepResult step(std::size_t budget, bool rush, const config::Ignore& ignore, const LocalSizes& sizes);
  // The paths whose local size the next step reads: those whose operations the step could release, that
  // the server holds with content, and whose zero-length hold has not run out. None when `rush`.
  std::vector<RelPath> sizes_wanted(bool rush) const;
  // Reads the sizes of `paths` from their local files through `store`. Does file I/O: never under the lock.
  static LocalSizes read_sizes(std::span<const RelPath> paths, const port::LocalStore& store);
  // The three parts at once, for an owner that holds no lock around the state (tests, benchmarks).
  StepResult step(std::size_t budget, bool rush, const config::Ignore& ignore, const port::LocalStore& store);
  // Picks up to `budget` due plans, in admission order, none related to an earlier admitted plan; notes the
  // release of every later, unblocked plan in `wake`.
  std::vector<Start> schedule(std::size_t budget, Wake& wake);

  // Applies how a play went. True exactly when the outcome is `Failed` and the ticket still names an entry.
  // A ticket from an earlier generation changes nothing.
  bool settle(const Ticket& ticket, play::Outcome outcome);
  // Drops the entry and its journal row. The pending set changes only at the retired save's own path, so
  // this costs O(log n); it is recomputed as `refresh` does only when the journal holds an operation on that
  // path, or when the set may differ from a recomputation (see `pending_exact_`).
  void retire(Seq seq);
  // Recomputes the ledger's pending set from the journal.
  void refresh();
  // The fates of paths, and the pending set: the marked paths, with the paths of the save entries carried
  // along by the journaled operations (a move carries one, a removal ends it, a write adds one).
  PendingView view() const;
  // Whether the pending work takes `path` away on the server: a removal or a move from it, or from a folder
  // above it, with nothing written there since (what `view`'s fates say as gone, for this path alone).
  bool taken_away(const RelPath& path) const;
  // Makes every entry due now.
  void rush();
  // The display texts of the first `n` entries in admission order.
  std::vector<std::string> pending_sample(std::size_t n) const;
  // Every path of every entry's plan.
  std::set<RelPath> owed() const;
  // A directory moved from `from` to `to`, locally and on the server: the ledger's records of the subtree move
  // to the new prefix (`Ledger::remap`), and so do the marked paths and the operations not yet released, so a
  // write journaled under the old name is planned under the new one and never against a path that is gone.
  // A path pending only through a plan not yet played gets a write under its new name, as a restart would
  // give it. Admitted plans are left as they are.
  void remap(const RelPath& from, const RelPath& to);
  // Journals the removal of directory `dir` in place of the work journaled and pending inside it. A merged
  // folder (`Ledger::merged`) keeps that work, which takes away what it held locally, and its removal is
  // admitted after it, once nothing journaled inside it is left to plan; it is played as the removal of the
  // folder only once the server's holds nothing more.
  void plan_delete_dir(const RelPath& dir);
  // Empties the ledger and the journal, and starts a new generation.
  void reset();
  // Goes on with a ledger that keeps only memory: nothing more reaches the database, which is closed.
  void close_ledger() { ledger_ = Ledger::memory_only(); }
  // A local file the engine moved aside itself, to its conflicted copy: the name is empty by the engine's
  // doing, not the user's, so nothing there is taken for a removal (`Fs::went`) until an operation is
  // journaled at the path again (the user made or wrote something there). Kept in memory only: the move and
  // the report of it belong to one session.
  void mark_moved_aside(const RelPath& path) { moved_aside_.insert(path); }
  void unmark_moved_aside(const RelPath& path) { moved_aside_.erase(path); }
  bool moved_aside(const RelPath& path) const { return moved_aside_.contains(path); }
  // Whether a removal at `path` is to be spared: the first one at a name moved aside, which removes the
  // server's version placed there since, not the file the program had there. The name stays moved aside, so
  // that the report of that removal is not taken for one either; a later removal there is journaled.
  bool spare_removal(const RelPath& path) { return moved_aside_.contains(path) && spared_.insert(path).second; }

  const Journal& journal() const { return journal_; }
  Ledger& ledger() { return ledger_; }
  const Ledger& ledger() const { return ledger_; }
  std::uint64_t generation() const { return generation_; }
  std::size_t pending_plans() const { return journal_.entries.size(); }

 private:
  Instant now() const { return clock_->now(); }
  // Journals `op` as recorded at `t`.
  void record(Operation op, Instant t);
  // When the journal is released: quiet since the newest operation, capped after the first that is not a
  // removal (or after the first removal when there are only removals). Requires a non-empty journal.
  Instant due() const;
  // Takes out of the journal the operations that nothing holds back at `t`, in order, and appends their
  // stored rows to `rows`; notes the wake of those it keeps.
  std::vector<Operation> release(Instant t, bool rush, const LocalSizes& sizes, Wake& wake, std::vector<Seq>& rows);
  // Folds the released operations with the plans they touch, coalesces them, and stores and admits the plans
  // in place of the folded plans and of `rows`, the released operations' own rows.
  void plan(std::span<const Operation> released, std::span<const Seq> rows, const config::Ignore& ignore);
  // What a removal or move is stored as from the moment it is journaled until a step plans it: the plan it
  // stands for, when it has anything to do on the server once the stored journal is played (a path the
  // server holds, or that a stored move not yet played brings there). After a crash it loads as that plan
  // and plays, so a removal or move acknowledged to a program is never undone. None for a write (its mark
  // stands for it) and for a path the server never had.
  std::optional<Plan> stored_form(const Operation& op) const;
  // Makes the row of `ops[i]` the stored form of that operation as it now reads, in place (or drops it).
  void restore_row(std::size_t i);
  // Drops the journaled operations, plans and marks inside `dir`, for its removal (`plan_delete_dir`).
  void drop_inside(const RelPath& dir);
  // What `play::Outcome` values do to the entry `seq` (still in `entries`); true for a failure.
  bool apply(Seq seq, const play::Outcome::Saved& o);
  bool apply(Seq seq, const play::Outcome::Conflicted& o);
  bool apply(Seq seq, const play::Outcome::Moved& o);
  bool apply(Seq seq, const play::Outcome::Lost& o);
  bool apply(Seq seq, const play::Outcome::Removed& o);
  bool apply(Seq seq, const play::Outcome::Deferred& o);
  bool apply(Seq seq, const play::Outcome::Failed& o);
  PendingView compute(bool with_fates) const;
  // Replays the admitted plans and the journaled operations over `fates`, keeping only the paths `keep` takes.
  template <class Keep>
  void replay_fates(std::map<RelPath, Fate>& fates, const Keep& keep) const;
  // Stores again the write mark of every path in the subtree of `root` that the journal still marks. A
  // settled removal or move drops or carries away the ledger's marks in its subtree, but a path marked here
  // was written locally after the plan started (a file made again at the path) and must survive a restart.
  void keep_marks(const RelPath& root);
  // Runs `change`, a subtree change of the ledger made when a move or removal settles, and puts the pending
  // set back as it was in the subtrees of `roots`. The set is the marks and the save entries carried along by
  // the journal, none of which a settled move or removal changes; the ledger's own subtree rules would
  // otherwise make the next retirement recompute the whole set.
  template <class F>
  void keeping_pending(std::span<const RelPath> roots, F&& change);
  // Notes the paths of `op`, just journaled, in `op_paths_`; `index_op_paths` builds it from the journal.
  void note_op_paths(const Operation& op);
  void index_op_paths();
  // Whether the ledger's pending set is known to be exactly what `compute` gives.
  bool pending_exact() const { return pending_exact_ && ledger_.subtree_changes() == subtree_changes_seen_; }

  Journal journal_;
  // Every path that a journaled operation names (viewing the journal's texts), for `retire`. Built on first
  // need and kept up by `record` from then on; dropped whenever the operations are taken out or rewritten, so
  // journaling costs nothing for it between planning steps that retire nothing.
  std::optional<model::PathViews> op_paths_;
  // Whether the ledger's pending set is known to be what `compute` gives. `record` changes the set one
  // operation at a time by the same rule a recomputation follows, so only what changes the set otherwise
  // clears this: a subtree change of the ledger (a settled move or removal, `reset`) and opening (the set is
  // loaded from every mark and save row, the journal only from the rows it can read).
  bool pending_exact_ = false;
  std::uint64_t subtree_changes_seen_ = 0;
  Ledger ledger_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::uint64_t generation_ = 0;
  std::set<RelPath> moved_aside_;  // see `mark_moved_aside`
  std::set<RelPath> spared_;       // see `spare_removal`
  // Merged folders removed locally whose removal waits for the operations journaled inside them to be planned
  // (`plan_delete_dir`). Kept in memory: a restart plans those operations at once, and a folder whose removal
  // was lost with them stays on the server.
  std::set<RelPath> merged_removals_;
  void admit_merged_removals();
};

}  // namespace ombrix_core::engine::state

namespace ombrix_core::engine {
using state::State;
}
