/*
 * Keeps the sync engine's ledger: an SQLite file plus in-memory maps of observations, superseded
 * server copies, pins, merged folders, pending paths, write-mark row ids and move plans indexed by
 * destination. `open` checks the existing tables' columns before writing anything, sets the sync
 * and journal modes, creates missing tables and loads each table into its map. Later calls change
 * a map and write the same change through `exec`; a failed statement is logged, and the map keeps
 * the change. A ledger from `memory_only` has no connection, so every `exec` returns false and
 * only the maps change. `remap` and `forget` reach whole subtrees through a path-range condition
 * in SQL and `subtree_keys` over the sorted maps.
 */
#include "ombrix-core/engine/ledger.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <unordered_set>

#include <sqlite3.h>

#include "ombrix-core/config/sync.hpp"
#include "ombrix-core/log/log.hpp"
#include "ombrix-core/os/os.hpp"

namespace ombrix_core::engine::ledger {

namespace {

constexpr std::string_view kTarget = "ombrix_core::engine::ledger";

// Between two statements of the schema batch: a line feed and 17 blanks. The tables after `meta` came later,
// each made where it is missing, so that a ledger of an earlier version opens as it is and gains them.
// `observation_millis`: the millisecond of an observation whose source told it, which applies to the path's
// observation only while that still has the row's size and time (an earlier version replaces observations
// without knowing of this table). `superseded`: the server's copy of a path as a listing last showed it,
// where that differs from the path's observation.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS observations(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT NULL);\n"
    "                 CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY, op TEXT NOT NULL, path TEXT NOT NULL, "
    "dest TEXT, base TEXT, size INTEGER, time INTEGER);\n"
    "                 CREATE TABLE IF NOT EXISTS pins(path TEXT PRIMARY KEY);\n"
    "                 CREATE TABLE IF NOT EXISTS signatures(path TEXT PRIMARY KEY, sig BLOB NOT NULL);\n"
    "                 CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "                 CREATE TABLE IF NOT EXISTS merged(path TEXT PRIMARY KEY);\n"
    "                 CREATE TABLE IF NOT EXISTS digests(path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "time INTEGER NOT NULL, sha256 BLOB NOT NULL);\n"
    "                 CREATE TABLE IF NOT EXISTS observation_millis(path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "time INTEGER NOT NULL, millis INTEGER NOT NULL);\n"
    "                 CREATE TABLE IF NOT EXISTS superseded(path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "time INTEGER NOT NULL, millis INTEGER NOT NULL);\n"
    "                 INSERT OR IGNORE INTO meta(name, value) VALUES ('version', '1');";

// Each statement preceded by a line feed and 17 blanks; the whole followed by a line feed and 12 blanks.
constexpr const char* kResetBatch =
    "\n                 DELETE FROM observations;"
    "\n                 DELETE FROM journal;"
    "\n                 DELETE FROM pins;"
    "\n                 DELETE FROM signatures;"
    "\n                 DELETE FROM merged;"
    "\n                 DELETE FROM digests;"
    "\n                 DELETE FROM observation_millis;"
    "\n                 DELETE FROM superseded;"
    "\n                 VACUUM;"
    "\n                 PRAGMA wal_checkpoint(TRUNCATE);"
    "\n            ";

// Each mark inserts a fresh row, so one path can hold several 'w' rows; their row ids gather in
// `mark_rows_[path]` so that unmarking can address each one.
constexpr std::string_view kMark = "INSERT INTO journal(op, path) VALUES ('w', ?1)";
// A write mark is addressed by its row id as well as by its letter and path: the journal has no index on
// its paths, so a statement by path alone would scan the whole table for every mark.
constexpr std::string_view kUnmark = "DELETE FROM journal WHERE seq = ?1 AND op = 'w' AND path = ?2";
// Keeps the row's seq, so the moved mark stays at its place in the journal's order, and
// `mark_rows_` can carry the same ids over to the new path.
constexpr std::string_view kMarkMove = "UPDATE journal SET path = ?3 WHERE seq = ?1 AND op = 'w' AND path = ?2";
// Matches any letter: used for plans, whose seq alone identifies them.
constexpr std::string_view kRetire = "DELETE FROM journal WHERE seq = ?1";
// `seq` is left out so SQLite assigns the next row id, which callers read back with
// `last_insert_rowid` as the plan's Seq.
constexpr std::string_view kInsertPlan =
    "INSERT INTO journal(op, path, dest, base, size, time) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Rewrites a plan in place and keeps its seq, so `journal_load`'s `ORDER BY seq` still returns it
// where it was first added.
constexpr std::string_view kRewritePlan =
    "UPDATE journal SET op = ?1, path = ?2, dest = ?3, base = ?4, size = ?5, time = ?6 WHERE seq = ?7";
// `path` is the primary key, so REPLACE keeps one row per path; the milliseconds live in
// `observation_millis`, written separately.
constexpr std::string_view kObserve = "INSERT OR REPLACE INTO observations(path, size, time) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUnobserve = "DELETE FROM observations WHERE path = ?1";
constexpr std::string_view kUnsign = "DELETE FROM signatures WHERE path = ?1";
constexpr std::string_view kSignGet = "SELECT sig FROM signatures WHERE path = ?1";
constexpr std::string_view kSignSet = "INSERT OR REPLACE INTO signatures(path, sig) VALUES (?1, ?2)";
constexpr std::string_view kUndigest = "DELETE FROM digests WHERE path = ?1";
constexpr std::string_view kDigestGet = "SELECT size, time, sha256 FROM digests WHERE path = ?1";
constexpr std::string_view kDigestSet =
    "INSERT OR REPLACE INTO digests(path, size, time, sha256) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kObserveMillis =
    "INSERT OR REPLACE INTO observation_millis(path, size, time, millis) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUnobserveMillis = "DELETE FROM observation_millis WHERE path = ?1";
constexpr std::string_view kSupersede =
    "INSERT OR REPLACE INTO superseded(path, size, time, millis) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUnsupersede = "DELETE FROM superseded WHERE path = ?1";
// A plain INSERT: `pin_set` runs it only when the path was new to `pins_`, so a duplicate would
// mean the file and the map had diverged.
constexpr std::string_view kPinInsert = "INSERT INTO pins(path) VALUES (?1)";
constexpr std::string_view kPinDelete = "DELETE FROM pins WHERE path = ?1";
// OR IGNORE lets a row left over in the file stay without an error when the map did not know it.
constexpr std::string_view kMergedInsert = "INSERT OR IGNORE INTO merged(path) VALUES (?1)";
constexpr std::string_view kMergedDelete = "DELETE FROM merged WHERE path = ?1";

// The subtree of ?1: ?1 itself and every path below it. '0' is the character after '/', so the range holds
// exactly the paths that begin with ?1 followed by '/'. For the root (the empty text) it holds the root
// alone, as `RelPath::is_descendant_of` does in memory.
#define OMBRIX_SUBTREE "path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0')"
// Each subtree statement binds only ?1, used three times by the condition.
constexpr std::string_view kSubtreeObservations = "DELETE FROM observations WHERE " OMBRIX_SUBTREE;
constexpr std::string_view kSubtreeMarks = "DELETE FROM journal WHERE op = 'w' AND (" OMBRIX_SUBTREE ")";
constexpr std::string_view kSubtreeSignatures = "DELETE FROM signatures WHERE " OMBRIX_SUBTREE;
constexpr std::string_view kSubtreeMillis = "DELETE FROM observation_millis WHERE " OMBRIX_SUBTREE;
constexpr std::string_view kSubtreeSuperseded = "DELETE FROM superseded WHERE " OMBRIX_SUBTREE;
constexpr std::string_view kSubtreeMerged = "DELETE FROM merged WHERE " OMBRIX_SUBTREE;
// Replaces the ?1 prefix with ?2. Example: ?1 = "a/b", ?2 = "c": length("a/b") is 3,
// substr("a/b/x", 4) is "/x", so "a/b/x" becomes "c/x" and "a/b" becomes "c". OR REPLACE drops any
// row already holding the new path.
constexpr std::string_view kMoveSignatures =
    "UPDATE OR REPLACE signatures SET path = ?2 || substr(path, length(?1) + 1) WHERE " OMBRIX_SUBTREE;
constexpr std::string_view kSubtreeDigests = "DELETE FROM digests WHERE " OMBRIX_SUBTREE;
// Same prefix rewrite as for signatures, applied to the digest rows.
constexpr std::string_view kMoveDigests =
    "UPDATE OR REPLACE digests SET path = ?2 || substr(path, length(?1) + 1) WHERE " OMBRIX_SUBTREE;
#undef OMBRIX_SUBTREE

// Each table's columns, in order: a database whose tables have other columns was written by another version of
// the program.
struct Table {
  const char* name;
  // Column names in column-id order, as the schema creates them.
  std::initializer_list<const char*> columns;
};
// Must list the columns exactly as `kSchema` creates them; otherwise `tables_match` rejects a
// ledger that this program itself wrote.
constexpr Table kTables[] = {
    {"observations", {"path", "size", "time"}},
    {"journal", {"seq", "op", "path", "dest", "base", "size", "time"}},
    {"pins", {"path"}},
    {"signatures", {"path", "sig"}},
    {"meta", {"name", "value"}},
    {"merged", {"path"}},
    {"digests", {"path", "size", "time", "sha256"}},
    {"observation_millis", {"path", "size", "time", "millis"}},
    {"superseded", {"path", "size", "time", "millis"}},
};

// Pairs with `integer`: a 64-bit unsigned value above INT64_MAX is stored as a negative integer
// and comes back unchanged, e.g. 2^63 is stored as -2^63 and read back as 2^63.
std::uint64_t column_u64(const sqlite::Statement& st, int col) {
  return static_cast<std::uint64_t>(st.column_int64(col));  // same bits, as they were stored
}
// Modular conversion, so no unsigned value is lost when bound as SQLite's signed integer.
std::int64_t integer(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Binds `path` and an observation's three fields to ?1..?4.
void bind_precise(sqlite::Statement& st, const RelPath& path, const Observation& o) {
  // `observation_millis` and `superseded` share this column layout, so one binder serves
  // `kObserveMillis` and `kSupersede`.
  st.bind_text(1, path.view()).bind_int64(2, integer(o.size)).bind_int64(3, integer(o.time));
  st.bind_int64(4, o.millis);
}

// These overloads let `subtree_keys` walk both sets, whose element is the key, and maps, whose
// element is a pair.
const RelPath& key_of(const RelPath& k) { return k; }
template <class V>
const RelPath& key_of(const std::pair<const RelPath, V>& entry) {
  return entry.first;
}

// The paths of `items` (a map or set keyed by RelPath) in the subtree of `p`, ascending.
template <class Sorted>
std::vector<RelPath> subtree_keys(const Sorted& items, const RelPath& p) {
  // Returns copies rather than iterators, so callers can erase from `items` while they walk the
  // result.
  std::vector<RelPath> out;
  if (items.contains(p)) out.push_back(p);
  if (p.is_root()) return out;  // the root is an ancestor of nothing
  // Starts at `model::below_start(p)` and stops at the first key that is not a descendant; this
  // only works if every descendant sorts contiguously from that start.
  for (auto it = items.lower_bound(model::below_start(p)); it != items.end(); ++it) {
    if (!key_of(*it).is_descendant_of(p)) break;
    out.push_back(key_of(*it));
  }
  return out;
}

// `p` moved from under `from` to the same place under `to`.
RelPath rebase(const RelPath& p, const RelPath& from, const RelPath& to) {
  // Requires `p` to be `from` or below it. Example: p = "a/b/x", from = "a/b", to = "c": dropping
  // the first 3 characters leaves "/x", giving "c/x". With p == from the result is `to`.
  return RelPath(to.str() + p.str().substr(from.str().size()));
}

}  // namespace

// An empty `db` makes a memory-only ledger, whose writes all stop at `exec`.
Ledger::Ledger(std::optional<sqlite::Connection> db) : db_(std::move(db)) {}
Ledger::Ledger(Ledger&&) noexcept = default;
Ledger& Ledger::operator=(Ledger&&) noexcept = default;
Ledger::~Ledger() = default;

// No file: the journal gets numbers from `fallback_seq_numbers`, and nothing outlives the object.
Ledger Ledger::memory_only() { return Ledger(std::nullopt); }

namespace {

// Runs `sql` and calls row(statement) for each of its rows.
template <class Row>
sqlite::Result<> each_row(sqlite::Connection& db, std::string_view sql, Row&& row) {
  // Stops at the first failing step and returns that error; rows already passed to `row` stay
  // handled.
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    row(*st);
  }
}

// Whether every table of ours that exists has exactly our columns, in order.
sqlite::Result<bool> tables_match(sqlite::Connection& db) {
  // Reads each table's column names in column-id order; a table that does not exist yields no
  // rows.
  for (const Table& table : kTables) {
    auto st = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind_text(1, std::string_view(table.name));
    std::vector<std::string> found;
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      found.push_back(st->column_text(0));
    }
    if (found.empty()) continue;  // made by the schema
    // The four-iterator `std::equal` also compares lengths, so an extra or missing column counts
    // as a mismatch, as does a different order.
    if (!std::equal(found.begin(), found.end(), table.columns.begin(), table.columns.end())) return false;
  }
  return true;
}

}  // namespace

std::expected<Ledger, Ledger::Unopened> Ledger::open(const os::Path& file) {
  // Sorts failures into two kinds: SQLITE_NOTADB and SQLITE_CORRUPT mean the file's content is bad
  // (Damaged); every other code, such as a lock or permission error, gives Unavailable.
  auto fail = [&](const sqlite::Error& e) -> std::unexpected<Unopened> {
    log::error(kTarget, "{} is unreadable: {}", file.string(), e.text);
    const int primary = e.primary();
    return std::unexpected(primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? Unopened::Damaged
                                                                                 : Unopened::Unavailable);
  };

  // NOMUTEX drops SQLite's per-connection locking, so the connection must be used by one thread at
  // a time; URI lets the path carry SQLite URI parameters.
  auto conn = sqlite::Connection::open(
      file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(conn.error());
  sqlite::Connection& db = *conn;
  // Another connection's lock is waited on for up to five seconds before a statement fails with
  // SQLITE_BUSY.
  db.busy_timeout(std::chrono::seconds(5));
  // Before anything writes to the file: a database of another version is left exactly as it was.
  auto matches = tables_match(db);
  if (!matches) return fail(matches.error());
  if (!*matches) {
    log::error(kTarget, "{} is unreadable: its tables have other columns", file.string());
    return std::unexpected(Unopened::Foreign);
  }

  // The configuration for the ledger's folder decides between WAL and a truncated rollback
  // journal, and the sync level follows it.
  const bool wal = config::ledger_wal(file.parent_path());
  // In WAL mode SQLite keeps the database consistent at NORMAL; with a rollback journal FULL syncs
  // at each commit.
  if (auto r = db.execute(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL"); !r) return fail(r.error());

  // The mode SQLite reports is not compared with the one asked for (an in-memory or read-only medium may
  // answer differently); only a failure counts.
  {
    auto st = db.prepare(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=TRUNCATE");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(sqlite::Error{SQLITE_ERROR, "journal_mode gave no answer"});
  }

  // Creates only missing tables and writes the version row only when `meta` has none, so an
  // existing ledger keeps its data.
  if (auto r = db.execute(kSchema); !r) return fail(r.error());

  // From here the connection belongs to `ledger`; a failure below returns without it.
  Ledger ledger(std::move(*conn));
  sqlite::Result<> loaded =
      each_row(*ledger.db_, "SELECT path, size, time FROM observations", [&](const sqlite::Statement& st) {
        RelPath path(st.column_text(0));
        Observation seen{column_u64(st, 1), column_u64(st, 2)};
        ledger.observations_.insert_or_assign(path, seen);
      });
  if (loaded) {
    loaded = each_row(*ledger.db_, "SELECT path, size, time, millis FROM observation_millis",
                      [&](const sqlite::Statement& st) {
                        auto it = ledger.observations_.find(RelPath(st.column_text(0)));
                        if (it == ledger.observations_.end()) return;
                        Observation& seen = it->second;
                        auto millis = st.column_int64(3);
                        // Millis apply only to a matching size and time, and only within 1..999.
                        // Example: a row with millis 1500, or with a size that differs from the
                        // observation, is skipped.
                        if (seen.size == column_u64(st, 1) && seen.time == column_u64(st, 2) && millis > 0 &&
                            millis < 1000) {
                          seen.millis = static_cast<std::uint16_t>(millis);
                        }
                      });
  }
  if (loaded) {
    loaded = each_row(*ledger.db_, "SELECT path, size, time, millis FROM superseded", [&](const sqlite::Statement& st) {
      auto millis = st.column_int64(3);
      // Millis outside 1..999 become 0, and the superseded copy is kept anyway.
      Observation server{column_u64(st, 1), column_u64(st, 2),
                         static_cast<std::uint16_t>(millis > 0 && millis < 1000 ? millis : 0)};
      ledger.superseded_.insert_or_assign(RelPath(st.column_text(0)), server);
    });
  }
  if (loaded) {
    // The pending set is rebuilt from both write marks ('w') and save plans ('s').
    loaded = each_row(*ledger.db_, "SELECT path FROM journal WHERE op IN ('w', 's')",
                      [&](const sqlite::Statement& st) { ledger.pend(RelPath(st.column_text(0))); });
  }
  if (loaded) {
    loaded = each_row(*ledger.db_, "SELECT path FROM pins",
                      [&](const sqlite::Statement& st) { ledger.pins_.insert(RelPath(st.column_text(0))); });
  }
  if (loaded) {
    loaded = each_row(*ledger.db_, "SELECT path FROM merged",
                      [&](const sqlite::Statement& st) { ledger.merged_.insert(RelPath(st.column_text(0))); });
  }
  if (loaded) {
    loaded = each_row(*ledger.db_, "SELECT seq, path FROM journal WHERE op = 'w'", [&](const sqlite::Statement& st) {
      std::string text = st.column_text(1);
      RelPath path(text);
      // Only canonical paths get their row ids recorded. A row whose stored text differs from its
      // RelPath form stays in the table but is never unmarked by id.
      if (path.str() == text) ledger.mark_rows_[path].push_back(st.column_int64(0));
    });
  }
  if (loaded) {
    // The move rows that load as plans (see `journal_load`).
    loaded = each_row(*ledger.db_, "SELECT seq, path, dest, size, time FROM journal WHERE op = 'm'",
                      [&](const sqlite::Statement& st) {
                        std::string text = st.column_text(1);
                        if (text.empty() || RelPath(text).str() != text) return;
                        if (st.column_is_null(2) || st.column_is_null(3) || st.column_is_null(4)) return;
                        ledger.note_row(st.column_int64(0),
                                        Plan::Move{RelPath(text), RelPath(st.column_text(2)),
                                                   Observation{column_u64(st, 3), column_u64(st, 4)}});
                      });
  }
  // A failure in any of the loading passes fails the open; passes after it are skipped.
  if (!loaded) return fail(loaded.error());
  // Reads back the modes SQLite settled on only when debug logging is on; errors there are
  // ignored.
  if (log::enabled(kTarget, log::Level::Debug)) {
    std::string mode, sync;
    (void)each_row(*ledger.db_, "PRAGMA journal_mode", [&](const sqlite::Statement& st) { mode = st.column_text(0); });
    (void)each_row(*ledger.db_, "PRAGMA synchronous", [&](const sqlite::Statement& st) { sync = st.column_text(0); });
    log::debug(kTarget, "{} opened (journal mode {}, synchronous {})", file.string(), mode, sync);
  }
  return ledger;
}

// Journal ----------------------------------------------------------------------------------------------------

Ledger::Loaded Ledger::journal_load() {
  // A memory-only ledger returns nothing: its plans were never stored.
  Loaded out;
  if (!db_) return out;
  // Paths already given a mark, so a path with several 'w' rows yields one write operation.
  std::set<RelPath> marked;
  auto read = [&](const sqlite::Statement& st) {
    Seq seq = st.column_int64(0);
    std::string op = st.column_text(1);
    std::string text = st.column_text(2);
    RelPath path(text);
    // Rows a newer or damaged writer left (a non-canonical path, an unknown letter) stay where they are.
    if (text.empty() || path.str() != text || op.size() != 1) return;
    auto optional_path = [&](int col) -> std::optional<RelPath> {
      if (st.column_is_null(col)) return std::nullopt;
      return RelPath(st.column_text(col));
    };
    std::optional<Observation> seen;
    // An expected observation exists only when both size and time are non-null.
    if (!st.column_is_null(5) && !st.column_is_null(6)) seen = Observation{column_u64(st, 5), column_u64(st, 6)};
    switch (op[0]) {
      case 's':
        // Column 4 is `base`; a Save may have neither base nor expected observation.
        out.plans.emplace_back(seq, Plan::Save{std::move(path), optional_path(4), seen});
        break;
      case 'm': {
        std::optional<RelPath> dest = optional_path(3);
        // A move without a destination or expected observation is skipped, matching the filter in
        // `open`.
        if (dest && seen) out.plans.emplace_back(seq, Plan::Move{std::move(path), std::move(*dest), *seen});
        break;
      }
      case 'r':
      case 'd':
        // 'r' and 'd' both load as a Remove, which records whether the letter was 'd'.
        out.plans.emplace_back(seq, Plan::Remove{std::move(path), op[0] == 'd'});
        break;
      case 'w':
        // Marks come out in the order of their first row's seq.
        if (marked.insert(path).second) out.marks.push_back(Operation::write(std::move(path)));
        break;
      default:
        break;
    }
  };
  // On an error the rows read before it are still returned, so the result can be partial.
  if (auto r = each_row(*db_, "SELECT seq, op, path, dest, base, size, time FROM journal ORDER BY seq", read); !r) {
    log::error(kTarget, "ledger journal: {}", r.error().text);
  }
  return out;
}

namespace {

// Binds a plan's journal columns to ?1..?6 of the insert: letter, path, dest, base, size, time.
void bind_plan(sqlite::Statement& st, const Plan& plan, const char& letter) {
  // The letter is taken by reference and bound as a one-character view of it; each caller keeps it
  // in a local that lives until the statement runs.
  st.bind_text(1, std::string_view(&letter, 1)).bind_text(2, plan.path().view());
  // Cached statements keep earlier bindings through a reset, so every optional column is set to
  // NULL first; otherwise a Remove would inherit a previous Save's base.
  st.bind_null(3).bind_null(4).bind_null(5).bind_null(6);
  if (const Plan::Save* s = plan.save()) {
    if (s->base) st.bind_text(4, s->base->view());
    if (s->expected) st.bind_int64(5, integer(s->expected->size)).bind_int64(6, integer(s->expected->time));
  } else if (const Plan::Move* m = plan.move()) {
    st.bind_text(3, m->dest.view());
    st.bind_int64(5, integer(m->expected.size)).bind_int64(6, integer(m->expected.time));
  }
}

}  // namespace

// Pairs each plan with its new seq; `journal_swap_seqs` returns exactly one seq per plan, whether
// stored or fallback.
std::vector<std::pair<Seq, Plan>> Ledger::journal_swap(std::span<const RelPath> marks, std::span<const Seq> seqs,
                                                       std::span<const Plan> plans) {
  std::vector<Seq> stored = journal_swap_seqs(marks, seqs, plans);
  std::vector<std::pair<Seq, Plan>> out;
  out.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) out.emplace_back(stored[i], plans[i]);
  return out;
}

// In one transaction: deletes the given paths' write marks, retires the rows in `seqs`, then
// inserts `plans` in order. Returns their new row ids, or fallback numbers if anything failed.
std::vector<Seq> Ledger::journal_swap_seqs(std::span<const RelPath> marks, std::span<const Seq> seqs,
                                           std::span<const Plan> plans) {
  if (!db_) return fallback_seq_numbers(plans.size());
  sqlite::Connection& db = *db_;
  // The write-mark rows to drop, each path once (a repeated path finds its rows taken already). They leave
  // `mark_rows_` now and go back only when the transaction fails.
  using Rows = decltype(mark_rows_)::node_type;
  std::vector<Rows> unmarked;
  unmarked.reserve(marks.size());
  for (const RelPath& m : marks) {
    // `extract` both collects a path's rows and makes a repeated path find nothing, so each row is
    // deleted once.
    if (Rows rows = mark_rows_.extract(m)) unmarked.push_back(std::move(rows));
  }
  // Any failure returns before COMMIT, leaving the open transaction for the ROLLBACK below.
  auto swap = [&]() -> sqlite::Result<std::vector<Seq>> {
    auto run = [&](sqlite::Statement& st) -> sqlite::Result<> {
      sqlite::Result<> r = st.run();
      // Reset after each run so the same cached statement can be bound and run again in the loop.
      st.reset();
      return r;
    };
    if (auto r = db.execute("BEGIN"); !r) return std::unexpected(r.error());
    if (!unmarked.empty()) {
      auto st = db.cached(kUnmark);
      if (!st) return std::unexpected(std::move(st.error()));
      for (const Rows& rows : unmarked) {
        for (Seq seq : rows.mapped()) {
          st->bind_int64(1, seq).bind_text(2, rows.key().view());
          if (auto r = run(*st); !r) return std::unexpected(r.error());
        }
      }
    }
    if (!seqs.empty()) {
      auto st = db.cached(kRetire);
      if (!st) return std::unexpected(std::move(st.error()));
      for (Seq s : seqs) {
        st->bind_int64(1, s);
        if (auto r = run(*st); !r) return std::unexpected(r.error());
      }
    }
    std::vector<Seq> stored;
    stored.reserve(plans.size());
    if (!plans.empty()) {
      auto st = db.cached(kInsertPlan);
      if (!st) return std::unexpected(std::move(st.error()));
      for (const Plan& plan : plans) {
        const char letter = plan.letter();
        bind_plan(*st, plan, letter);
        if (auto r = run(*st); !r) return std::unexpected(r.error());
        // Read right after each insert, so `stored[i]` is the row id of `plans[i]`.
        stored.push_back(db.last_insert_rowid());
      }
    }
    if (auto r = db.execute("COMMIT"); !r) return std::unexpected(r.error());
    return stored;
  };
  auto stored = swap();
  if (stored) {
    // Move bookkeeping changes only after COMMIT succeeded, so memory never indexes rows that were
    // rolled back.
    for (Seq s : seqs) forget_row(s);
    for (std::size_t i = 0; i < plans.size(); ++i) note_row((*stored)[i], plans[i]);
    return std::move(*stored);
  }
  log::error(kTarget, "ledger journal: {}", stored.error().text);
  (void)db.execute("ROLLBACK");  // its own failure changes nothing: the plans go to memory either way
  for (Rows& rows : unmarked) mark_rows_.insert(std::move(rows));  // the rows are still in the table
  // Fallback numbers are returned even here, so callers still get one seq per plan.
  return fallback_seq_numbers(plans.size());
}

std::vector<Seq> Ledger::fallback_seq_numbers(std::size_t n) {
  // One counter for the whole process, shared by every ledger; `fetch_add` keeps numbers distinct
  // across threads.
  static std::atomic<Seq> next{kFirstFallbackSeq};
  std::vector<Seq> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(next.fetch_add(1));
  return out;
}

template <class Bind>
bool Ledger::exec(std::string_view sql, Bind&& bind) {
  if (!db_) return false;
  auto st = db_->cached(sql);
  // The comma operator binds first, then runs; a prepare failure becomes the result without
  // binding.
  sqlite::Result<> r = st ? (bind(*st), st->run()) : sqlite::Result<>(std::unexpected(std::move(st.error())));
  if (!r) log::error(kTarget, "ledger: {}", r.error().text);
  return r.has_value();
}

// Opens an explicit transaction; a false result means there is none, and `commit` must then not be
// called, since it uses `db_` without checking.
bool Ledger::begin() {
  if (!db_) return false;
  if (auto r = db_->execute("BEGIN"); !r) {
    log::error(kTarget, "ledger: {}", r.error().text);
    return false;
  }
  return true;
}

// On a failed COMMIT the transaction is rolled back, so its writes are lost while the maps keep
// their changes.
void Ledger::commit() {
  if (auto r = db_->execute("COMMIT"); !r) {
    log::error(kTarget, "ledger: {}", r.error().text);
    (void)db_->execute("ROLLBACK");
  }
}

// The move bookkeeping is dropped even when the delete fails or the ledger is memory-only.
void Ledger::journal_retire(Seq seq) {
  exec(kRetire, [&](sqlite::Statement& st) { st.bind_int64(1, seq); });
  forget_row(seq);
}

// Returns kUnstored and records no move row when the insert fails or there is no database.
Seq Ledger::journal_add(const Plan& plan) {
  const char letter = plan.letter();
  if (!exec(kInsertPlan, [&](sqlite::Statement& st) { bind_plan(st, plan, letter); })) return kUnstored;
  Seq seq = db_->last_insert_rowid();
  note_row(seq, plan);
  return seq;
}

// The move bookkeeping follows the new plan even when the UPDATE failed, because it is replaced
// unconditionally.
void Ledger::journal_rewrite(Seq seq, const Plan& plan) {
  const char letter = plan.letter();
  exec(kRewritePlan, [&](sqlite::Statement& st) {
    bind_plan(st, plan, letter);
    st.bind_int64(7, seq);
  });
  forget_row(seq);
  note_row(seq, plan);
}

// Several moves may target one path; the largest seq, the last added, decides the expected
// observation.
std::optional<Observation> Ledger::arriving(const RelPath& path) const {
  auto it = arrivals_.find(path);
  if (it == arrivals_.end()) return std::nullopt;
  return move_rows_.at(*it->second.rbegin()).second;
}

// Only moves are indexed: `move_rows_` maps seq to (destination, expected), and `arrivals_` maps
// each destination to the seqs that arrive there.
void Ledger::note_row(Seq seq, const Plan& plan) {
  const Plan::Move* move = plan.move();
  if (!move) return;
  move_rows_.insert_or_assign(seq, std::pair(move->dest, move->expected));
  arrivals_[move->dest].insert(seq);
}

// The early return skips a lookup when no moves are known, which is the common case.
void Ledger::forget_row(Seq seq) {
  if (move_rows_.empty()) return;
  auto row = move_rows_.find(seq);
  if (row == move_rows_.end()) return;
  auto arrival = arrivals_.find(row->second.first);
  // `arrival` is expected to exist, since `note_row` adds the seq to both maps together.
  arrival->second.erase(seq);
  if (arrival->second.empty()) arrivals_.erase(arrival);
  move_rows_.erase(row);
}

// The row id is recorded only if the insert ran, so a memory-only ledger records no mark rows.
void Ledger::mark(const RelPath& path) {
  if (exec(kMark, [&](sqlite::Statement& st) { st.bind_text(1, path.view()); })) {
    mark_rows_[path].push_back(db_->last_insert_rowid());
  }
}

// Deletes each of the path's rows by id, then drops the entry even if some deletes failed.
void Ledger::unmark(const RelPath& path) {
  auto it = mark_rows_.find(path);
  if (it == mark_rows_.end()) return;  // no row to delete
  for (Seq seq : it->second) {
    exec(kUnmark, [&](sqlite::Statement& st) { st.bind_int64(1, seq).bind_text(2, path.view()); });
  }
  mark_rows_.erase(it);
}

// Renames every mark row of `from`; when `to` already has marks the ids are appended, so both sets
// of rows stay reachable under `to`.
void Ledger::mark_move(const RelPath& from, const RelPath& to) {
  auto rows = mark_rows_.extract(from);
  if (!rows) return;
  for (Seq seq : rows.mapped()) {
    exec(kMarkMove, [&](sqlite::Statement& st) {
      st.bind_int64(1, seq).bind_text(2, from.view()).bind_text(3, to.view());
    });
  }
  if (auto there = mark_rows_.find(to); there != mark_rows_.end()) {
    there->second.insert(there->second.end(), rows.mapped().begin(), rows.mapped().end());
  } else {
    // The extracted node is reused with its key replaced, so its vector of ids is not copied.
    rows.key() = to;  // the same node under its new name
    mark_rows_.insert(std::move(rows));
  }
}

// Observations and the pending set ---------------------------------------------------------------------------

void Ledger::observe(const RelPath& path, Observation observation) {
  // The version a listing showed in place of the last synced one is synced now.
  if (auto it = superseded_.find(path); it != superseded_.end() && it->second == observation) {
    // Equal by `==`, so the superseded copy's details refine the new observation before that
    // record is dropped.
    observation = observation.refined(it->second);
    unsupersede(path);
  }
  store_observation(path, observation);
}

void Ledger::observe_stored(const RelPath& path, Observation stored) {
  // A listing taken while the upload ran showed the server's copy changed: by this client's upload (the same
  // second), or by another before it, which the upload replaced (an earlier second). Only a copy later than
  // the upload's is another's change after it.
  if (auto it = superseded_.find(path); it != superseded_.end() && it->second.time <= stored.time) {
    // Example: the upload stored time 100 and a listing during it showed time 100 or 99; both
    // count as synced. A listing showing 101 stays superseded.
    stored = stored.refined(it->second);
    unsupersede(path);
  }
  store_observation(path, stored);
}

// Writes the observation and, separately, its milliseconds. Example: going from millis 250 to 0
// deletes the millis row; going from 0 to 0 runs no millis statement at all.
void Ledger::store_observation(const RelPath& path, Observation observation) {
  auto it = observations_.find(path);
  const bool had_millis = it != observations_.end() && it->second.millis != 0;
  observations_.insert_or_assign(path, observation);
  exec(kObserve, [&](sqlite::Statement& st) {
    st.bind_text(1, path.view()).bind_int64(2, integer(observation.size)).bind_int64(3, integer(observation.time));
  });
  if (observation.millis != 0) {
    exec(kObserveMillis, [&](sqlite::Statement& st) { bind_precise(st, path, observation); });
  } else if (had_millis) {
    exec(kUnobserveMillis, [&](sqlite::Statement& st) { st.bind_text(1, path.view()); });
  }
}

// The signature and digest rows are deleted even when no observation was held, and so is a
// superseded record.
void Ledger::unobserve(const RelPath& path) {
  auto bind_path = [&](sqlite::Statement& st) { st.bind_text(1, path.view()); };
  if (auto it = observations_.find(path); it != observations_.end()) {
    const bool had_millis = it->second.millis != 0;
    observations_.erase(path);
    exec(kUnobserve, bind_path);
    if (had_millis) exec(kUnobserveMillis, bind_path);
  }
  unsupersede(path);
  exec(kUnsign, bind_path);
  exec(kUndigest, bind_path);
}

std::optional<Observation> Ledger::superseded(const RelPath& path) const {
  auto it = superseded_.find(path);
  return it == superseded_.end() ? std::nullopt : std::optional<Observation>(it->second);
}

// Writes only when the record is new or differs by `identical`, so repeated listings of one copy
// cause no statement.
void Ledger::supersede(const RelPath& path, Observation server) {
  auto [it, added] = superseded_.try_emplace(path, server);
  if (!added) {
    if (it->second.identical(server)) return;
    it->second = server;
  }
  exec(kSupersede, [&](sqlite::Statement& st) { bind_precise(st, path, server); });
}

void Ledger::unsupersede(const RelPath& path) {
  // Nothing to delete when memory had no record.
  if (superseded_.erase(path) == 0) return;
  exec(kUnsupersede, [&](sqlite::Statement& st) { st.bind_text(1, path.view()); });
}

std::optional<Observation> Ledger::observation(const RelPath& path) const {
  auto it = observations_.find(path);
  return it == observations_.end() ? std::nullopt : std::optional<Observation>(it->second);
}

// Returns true only when the path was not pending yet; pending is memory-only and is rebuilt from
// the journal by `open`.
bool Ledger::pend(const RelPath& path) { return pending_.insert(path); }

bool Ledger::unpend(const RelPath& path) { return pending_.erase(path); }

void Ledger::add_pending(const RelPath& path) { pend(path); }

void Ledger::drop_pending(const RelPath& path) { unpend(path); }

// `to` becomes pending only if `from` was.
void Ledger::move_pending(const RelPath& from, const RelPath& to) {
  if (unpend(from)) pend(to);
}

// Replaces the pending set in memory only; journal rows are untouched.
void Ledger::replace_pending(std::set<RelPath> paths) { pending_.assign(std::move(paths)); }

std::vector<RelPath> Ledger::pending_within(const RelPath& root) const { return subtree_keys(pending_, root); }

// True for a path that is pending but has never been observed.
bool Ledger::local_only(const RelPath& path) const {
  return !observations_.contains(path) && pending_.contains(path);
}

// Signatures -------------------------------------------------------------------------------------------------

std::optional<Bytes> Ledger::sign_get(const RelPath& path) {
  // Gives nothing for a memory-only ledger, a prepare or step error, or a path without a row.
  if (!db_) return std::nullopt;
  auto st = db_->cached(kSignGet);
  if (!st) return std::nullopt;
  st->bind_text(1, path.view());
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_blob(0);
}

void Ledger::sign_set(const RelPath& path, std::span<const std::uint8_t> sig) {
  // REPLACE keeps one signature per path.
  exec(kSignSet, [&](sqlite::Statement& st) { st.bind_text(1, path.view()).bind_blob(2, sig); });
}

// A digest counts only while its stored size and time equal the path's current observation.
// Example: stored (10, 100) against an observation (12, 105) gives nothing.
std::optional<Bytes> Ledger::digest_get(const RelPath& path) {
  auto seen = observation(path);
  if (!db_ || !seen) return std::nullopt;
  auto st = db_->cached(kDigestGet);
  if (!st) return std::nullopt;
  st->bind_text(1, path.view());
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  if (column_u64(*st, 0) != seen->size || column_u64(*st, 1) != seen->time) return std::nullopt;
  return st->column_blob(2);
}

void Ledger::digest_set(const RelPath& path, Observation synced, std::span<const std::uint8_t> digest) {
  // The digest is tied to `synced`'s size and time, which `digest_get` later compares.
  exec(kDigestSet, [&](sqlite::Statement& st) {
    st.bind_text(1, path.view()).bind_int64(2, integer(synced.size)).bind_int64(3, integer(synced.time));
    st.bind_blob(4, digest);
  });
}

// Pins -------------------------------------------------------------------------------------------------------

void Ledger::pin_set(const RelPath& path) {
  // A pin under an already pinned ancestor adds nothing. Example: with "a" pinned, pinning "a/b/c"
  // returns here.
  for (std::optional<RelPath> up = path.parent(); up; up = up->parent()) {
    if (pins_.contains(*up)) return;  // already covered
  }
  // Pins below the new one are removed. Example: with "a/b" pinned, pinning "a" drops "a/b" and
  // stores "a".
  for (const RelPath& below : subtree_keys(pins_, path)) {
    if (below == path) continue;
    pins_.erase(below);
    exec(kPinDelete, [&](sqlite::Statement& st) { st.bind_text(1, below.view()); });
  }
  if (pins_.insert(path).second) exec(kPinInsert, [&](sqlite::Statement& st) { st.bind_text(1, path.view()); });
}

// The delete runs only when the path was pinned in memory.
void Ledger::pin_clear(const RelPath& path) {
  if (pins_.erase(path) > 0) exec(kPinDelete, [&](sqlite::Statement& st) { st.bind_text(1, path.view()); });
}

// Merged folders -----------------------------------------------------------------------------------------------

void Ledger::merge(const RelPath& dir) {
  // The row is written only when the folder was new to `merged_`.
  if (merged_.insert(dir).second) exec(kMergedInsert, [&](sqlite::Statement& st) { st.bind_text(1, dir.view()); });
}

void Ledger::unmerge(const RelPath& dir) {
  if (merged_.erase(dir) > 0) exec(kMergedDelete, [&](sqlite::Statement& st) { st.bind_text(1, dir.view()); });
}

// Subtrees and the whole ledger ------------------------------------------------------------------------------

void Ledger::remap(const RelPath& from, const RelPath& to) {
  // Counts subtree-wide changes; `remap`, `forget` and `reset` each raise it.
  ++subtree_changes_;
  // Whatever is stored under the destination is cleared before the source's rows move onto it.
  exec(kSubtreeSignatures, [&](sqlite::Statement& st) { st.bind_text(1, to.view()); });
  exec(kMoveSignatures, [&](sqlite::Statement& st) { st.bind_text(1, from.view()).bind_text(2, to.view()); });
  exec(kSubtreeDigests, [&](sqlite::Statement& st) { st.bind_text(1, to.view()); });
  exec(kMoveDigests, [&](sqlite::Statement& st) { st.bind_text(1, from.view()).bind_text(2, to.view()); });
  // Each observation is deleted under its old path and written under its new one, millis row
  // included, by `store_observation`.
  for (const RelPath& p : subtree_keys(observations_, from)) {
    Observation seen = observations_.find(p)->second;
    observations_.erase(p);
    exec(kUnobserve, [&](sqlite::Statement& st) { st.bind_text(1, p.view()); });
    if (seen.millis != 0) exec(kUnobserveMillis, [&](sqlite::Statement& st) { st.bind_text(1, p.view()); });
    store_observation(rebase(p, from, to), seen);
  }
  // What a listing showed at the destination is gone from there with the move; what it showed at the source
  // goes along.
  for (const RelPath& p : subtree_keys(superseded_, to)) unsupersede(p);
  // Each superseded record is re-written under the rebased path with its copied value.
  for (const RelPath& p : subtree_keys(superseded_, from)) {
    Observation server = superseded_.find(p)->second;
    unsupersede(p);
    supersede(rebase(p, from, to), server);
  }
  // Merged folders move the same way, one row per folder.
  for (const RelPath& p : subtree_keys(merged_, from)) {
    unmerge(p);
    merge(rebase(p, from, to));
  }
  // Each pending path loses its mark rows at the old name; `pend(q)` is true only when q was not
  // pending, and only then does q get a mark.
  for (const RelPath& p : subtree_keys(pending_, from)) {
    unpend(p);
    unmark(p);
    RelPath q = rebase(p, from, to);
    // A pending path that came from a save row gets a write mark under its new name.
    if (pend(q)) mark(q);
  }
}

// Drops the subtree from every map except pins, then deletes its rows table by table with the
// range statements.
void Ledger::forget(const RelPath& path) {
  ++subtree_changes_;
  bool millis = false;
  for (const RelPath& p : subtree_keys(observations_, path)) {
    millis = millis || observations_.find(p)->second.millis != 0;
    observations_.erase(p);
  }
  bool superseded = false;
  for (const RelPath& p : subtree_keys(superseded_, path)) {
    superseded_.erase(p);
    superseded = true;
  }
  for (const RelPath& p : subtree_keys(pending_, path)) unpend(p);
  // Memory forgets the mark ids here; `kSubtreeMarks` below deletes the rows themselves.
  for (const RelPath& p : subtree_keys(mark_rows_, path)) mark_rows_.erase(p);
  for (const RelPath& p : subtree_keys(merged_, path)) merged_.erase(p);
  auto bind_path = [&](sqlite::Statement& st) { st.bind_text(1, path.view()); };
  // These range statements run even when the maps held nothing below `path`.
  exec(kSubtreeObservations, bind_path);
  exec(kSubtreeMarks, bind_path);
  exec(kSubtreeSignatures, bind_path);
  exec(kSubtreeMerged, bind_path);
  exec(kSubtreeDigests, bind_path);
  // Only when there is something to drop: a removal settles with a forget, and most paths have neither.
  if (millis) exec(kSubtreeMillis, bind_path);
  if (superseded) exec(kSubtreeSuperseded, bind_path);
}

// Empties every table except `meta`, so the version row stays; VACUUM and the WAL checkpoint then
// shrink the file.
void Ledger::reset() {
  ++subtree_changes_;
  if (db_) {
    if (auto r = db_->execute(kResetBatch); !r) log::error(kTarget, "ledger: {}", r.error().text);
  }
  // The maps are cleared even when the batch failed, so memory may be empty while the file still
  // has rows.
  observations_.clear();
  superseded_.clear();
  pins_.clear();
  merged_.clear();
  pending_.clear();
  mark_rows_.clear();
  move_rows_.clear();
  arrivals_.clear();
}

}  // namespace ombrix_core::engine::ledger
