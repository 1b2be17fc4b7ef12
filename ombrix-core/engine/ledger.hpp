#pragma once
// `Ledger`: the engine's durable memory, one SQLite database ("ombrix.db") with in-memory mirrors.
//
// It keeps the last `Observation` of every path known to match the server (with its millisecond where the
// source told it), the durable journal (write marks of local writes not yet planned, and the plans not yet
// played, each under its seq), the delta signature of each file's last synced version, the SHA-256 digest of
// that version's content, the pinned paths, a schema version, and the server's copies that a listing showed
// changed since they were last synced. Lookups are answered from the mirrors (`observations`, `pins`,
// `pending`, `superseded`); every write goes to the mirror and to the database.
//
// The ledger never fails its callers: a database failure is logged (target "ombrix_core::engine::ledger")
// and the operation goes on without effect on the database, so the mirror and the table may differ until
// the next open. A memory-only ledger (no connection) answers every call the same way and keeps nothing
// beyond the process.
//
// Not synchronised: it has one owner, the engine's state, and is reached only under the state lock. The
// connection is opened without SQLite's own mutex.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "ombrix-core/engine/sqlite.hpp"
#include "ombrix-core/model.hpp"
#include "ombrix-core/path.hpp"

namespace ombrix_core::engine::ledger {

using model::Bytes;
using model::Observation;
using model::Operation;
using model::Plan;
using model::Seq;

// The first seq handed out when a plan cannot be stored (2^40): far above any row id the journal reaches.
inline constexpr Seq kFirstFallbackSeq = Seq{1} << 40;
// No row: SQLite never gives a row the id 0.
inline constexpr Seq kUnstored = 0;

class Ledger {
 public:
  // Why `open` gave no ledger. `Damaged`: SQLite says the file is not a database or is corrupt, so starting a
  // new file loses nothing that could still be read. `Foreign`: a sound database whose tables have other
  // columns than ours (another version of the program wrote it); it will never open here, but it must not be
  // lost. `Unavailable`: any other cause (a lock held elsewhere, permissions, a full disk), which may pass;
  // the file must be left alone.
  enum class Unopened { Damaged, Foreign, Unavailable };

  struct Loaded {
    std::vector<Operation> marks;              // one `Operation::write` per marked path, first row first
    std::vector<std::pair<Seq, Plan>> plans;   // ascending seq
  };

  // Opens (creating when absent) the database at `file`, sets it up as `sync.ledger_wal` of the
  // "ombrix.toml" beside it says, runs the schema and loads the mirrors. Logs "{} is unreadable: {}" on
  // failure.
  static std::expected<Ledger, Unopened> open(const std::filesystem::path& file);
  // A ledger without a database: empty mirrors, nothing kept beyond the process.
  static Ledger memory_only();

  Ledger(Ledger&&) noexcept;
  Ledger& operator=(Ledger&&) noexcept;
  ~Ledger();

  bool connected() const { return db_.has_value(); }

  // The journal.
  Loaded journal_load();
  // In one transaction: drops the write marks of `marks` and the rows of `seqs`, and stores `plans`. Returns
  // each plan with its new seq, in order; when the transaction fails (or without a connection), every plan
  // gets a fallback seq and the table stays as it was.
  std::vector<std::pair<Seq, Plan>> journal_swap(std::span<const RelPath> marks, std::span<const Seq> seqs,
                                                 std::span<const Plan> plans);
  // The same swap, giving only the seqs of `plans`, in order: for a caller that keeps the plans itself.
  std::vector<Seq> journal_swap_seqs(std::span<const RelPath> marks, std::span<const Seq> seqs,
                                     std::span<const Plan> plans);
  void journal_retire(Seq seq);

  // Local removals and moves, acknowledged to the program that made them but not yet planned, are stored at
  // once, each as a row in the form of the plan it stands for (a removal's "r", a move's "m"), so that a
  // process killed before it plans them plays them after its restart as it finds them. The planning step's
  // `journal_swap` drops them with the plans it folds.
  //
  // Stores `plan` as a new row outside any swap; its seq, or `kUnstored` without a connection or when the
  // insert fails (logged). Once this returns, the row survives the process (as `mark`'s rows do).
  Seq journal_add(const Plan& plan);
  // Gives the row `seq` the letter and columns of `plan` in place, keeping its seq and so its order.
  void journal_rewrite(Seq seq, const Plan& plan);
  // What a stored move row brings to `path` (the destination of a move not yet played, the latest one when
  // there are several): the server content it expects at its source. None when no stored move ends there.
  std::optional<Observation> arriving(const RelPath& path) const;

  // Write marks: the durable record of local writes not yet planned, so that a restart journals them again.
  // These three change mark rows only; `pending` is the caller's to keep (below).
  //
  // Invariant, kept with the state's marked set (`Journal::marked`): every path in that set has at least one
  // mark row here, and `mark_rows_` lists the row ids of each. The state calls `mark` exactly when a path
  // enters its set, `mark_move` when a marked path moves, `unmark` when one leaves by a removal, and
  // `journal_swap` drops the rows of the paths a planning step took out of the set; `remap` and `forget` drop
  // the rows of a whole subtree, after which the state marks again the paths of its set in it. The other
  // direction does not hold: `remap` gives a pending path that came from a save row a mark row under its new
  // name that the state's set does not list; such rows only serve the next start, which journals them again.
  void mark(const RelPath& path);
  void unmark(const RelPath& path);
  void mark_move(const RelPath& from, const RelPath& to);

  // Runs `f`, which calls this ledger, inside one transaction: once this returns, every row `f` wrote is on
  // disk together, at the cost of one commit. When the transaction cannot begin, the writes go one by one;
  // when it cannot commit, it is rolled back, logged, and the mirrors may differ from the tables until the
  // next open (as for any failed write). Not nested, and never around `journal_swap`.
  template <class F>
  void transaction(F&& f) {
    bool open = begin();
    std::forward<F>(f)();
    if (open) commit();
  }

  // Observations. `observe` records what the server holds at `path` as the last synced version; when that
  // is the version a listing showed in place of the last synced one (`superseded`), the record of it goes,
  // and its millisecond is kept when `observation` lacks one.
  void observe(const RelPath& path, Observation observation);
  // `observe` of what this client's upload stored at `path` (the time of the server's answer). A server copy
  // a listing showed meanwhile that is no later than `stored`, in whole seconds, is taken for this upload's
  // own (or for one it replaced), and its record goes.
  void observe_stored(const RelPath& path, Observation stored);
  void unobserve(const RelPath& path);  // drops the signature, the digest and the record of a superseded copy too
  // In path order, and found by path with one hash lookup (what coalescing and the journal's holds do once
  // per path they meet).
  const model::PathMap<Observation>& observations() const { return observations_; }
  std::optional<Observation> observation(const RelPath& path) const;

  // The pending set: paths with local data not yet on the server. Loaded at open from the mark and save
  // rows; afterwards kept by the state (a write adds its path, a move carries it, a removal drops it, and
  // every planning step and retirement replaces the whole set), and changed by `remap`, `forget` and `reset`.
  const model::PathSet& pending() const { return pending_; }
  void add_pending(const RelPath& path);
  void drop_pending(const RelPath& path);
  // Carries `from`'s pending entry to `to`; nothing when `from` is not pending.
  void move_pending(const RelPath& from, const RelPath& to);
  void replace_pending(std::set<RelPath> paths);
  // The pending paths in the subtree of `root`, ascending.
  std::vector<RelPath> pending_within(const RelPath& root) const;
  // Never observed on the server, and with local writes pending.
  bool local_only(const RelPath& path) const;

  // Server copies that changed since they were last synced: the copy of `path` as a listing showed it, while
  // it differed from the path's observation. The server's own guard on an upload compares whole seconds and
  // refuses only a later file, so it lets an upload replace a copy changed within the same second, or an
  // older file moved onto the path; an upload of a path with such a record goes to a conflicted copy
  // instead. A record goes when the ledger observes that version (`observe`), drops the path's observation
  // (`unobserve`, `forget`), or by `unsupersede` once an upload went aside; `remap` carries it along.
  std::optional<Observation> superseded(const RelPath& path) const;
  void supersede(const RelPath& path, Observation server);
  void unsupersede(const RelPath& path);

  // Signatures: opaque bytes, read from the database on every call (none on any failure, silently).
  std::optional<Bytes> sign_get(const RelPath& path);
  void sign_set(const RelPath& path, std::span<const std::uint8_t> sig);

  // Content digests: the SHA-256 digest of the content last synced at a path (whatever its length, unlike the
  // signatures), stored with the observation it was synced at. `digest_get` gives it only while that is still
  // the path's observation: one a later observation replaced describes content the server no longer holds as
  // far as the ledger knows. None without a connection or on any failure, silently. Dropped, moved and
  // emptied with the observations' subtrees (`unobserve`, `forget`, `remap`, `reset`).
  std::optional<Bytes> digest_get(const RelPath& path);
  void digest_set(const RelPath& path, Observation synced, std::span<const std::uint8_t> digest);

  // Pins: a pin covers its subtree, so a pin below an existing one is not stored, and pinning a directory
  // replaces the pins below it.
  const std::set<RelPath>& pins() const { return pins_; }
  void pin_set(const RelPath& path);
  void pin_clear(const RelPath& path);

  // Merged folders: folders a program made where the server already had a folder that was never shown here,
  // until the server's entries are placed in them. Their removal takes away what the folder held locally, and
  // the folder itself only once the server's holds nothing more (the server's entries were never seen).
  const std::set<RelPath>& merged() const { return merged_; }
  void merge(const RelPath& dir);
  void unmerge(const RelPath& dir);

  // Moves the observations, signatures, digests, superseded copies, merged folders and pending write marks of
  // `from`'s subtree under `to`; the superseded copies recorded under `to` go.
  void remap(const RelPath& from, const RelPath& to);
  // Drops the observations, superseded copies, write marks, pending entries, signatures, digests and merged
  // folders of `path`'s subtree.
  void forget(const RelPath& path);
  // Empties the data tables and the mirrors; the connection and the schema version stay.
  void reset();
  // How many times `remap`, `forget` or `reset` ran: the calls that change the pending set by subtree.
  std::uint64_t subtree_changes() const { return subtree_changes_; }

  // The next `n` numbers of the process-wide fallback counter (from `kFirstFallbackSeq`, never repeating
  // within the process).
  static std::vector<Seq> fallback_seq_numbers(std::size_t n);

 private:
  explicit Ledger(std::optional<sqlite::Connection> db);
  // Add `path` to / take it out of the pending set; false when it was already in / not in.
  bool pend(const RelPath& path);
  bool unpend(const RelPath& path);
  bool begin();
  void commit();
  // Sets `path`'s observation, in the mirror and both tables.
  void store_observation(const RelPath& path, Observation observation);
  // Notes the move row `seq` (when `plan` is a move) / forgets the row `seq` if it was one.
  void note_row(Seq seq, const Plan& plan);
  void forget_row(Seq seq);
  // Runs one single-statement write through the cache and logs its failure; false when it failed or there
  // is no connection. `bind` binds the statement's values.
  template <class Bind>
  bool exec(std::string_view sql, Bind&& bind);

  std::optional<sqlite::Connection> db_;
  model::PathMap<Observation> observations_;
  std::map<RelPath, Observation> superseded_;
  std::set<RelPath> pins_;
  std::set<RelPath> merged_;
  model::PathSet pending_;  // changed only through `pend`, `unpend` and `replace_pending`
  // The row ids of the write marks of each path: the journal has no index on its paths, so marks are found by
  // row id. Holds every mark row with a canonical path, loaded at open and kept with every write.
  // Nearly every path has one row: it is kept inline.
  std::map<RelPath, boost::container::small_vector<Seq, 1>> mark_rows_;
  // The move rows of the table (plans and stored moves alike), by seq: their destination and expected
  // source; and the seqs of those rows by destination. Loaded at open and kept with every insert and delete.
  std::map<Seq, std::pair<RelPath, Observation>> move_rows_;
  std::map<RelPath, std::set<Seq>> arrivals_;
  std::uint64_t subtree_changes_ = 0;
};

}  // namespace ombrix_core::engine::ledger

namespace ombrix_core::engine {
using ledger::Ledger;
}
