#include "ombrix-core/engine/ledger.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <sqlite3.h>

#include "ombrix-core/config/sync.hpp"
#include "ombrix-core/log/log.hpp"

namespace ombrix_core::engine::ledger {

namespace {

constexpr std::string_view kTarget = "ombrix_core::engine::ledger";

// Between two statements of the schema batch: a line feed and 17 blanks.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS observations(path TEXT PRIMARY KEY, size INTEGER NOT NULL, time INTEGER NOT NULL);\n"
    "                 CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY, op TEXT NOT NULL, path TEXT NOT NULL, "
    "dest TEXT, base TEXT, size INTEGER, time INTEGER);\n"
    "                 CREATE TABLE IF NOT EXISTS pins(path TEXT PRIMARY KEY);\n"
    "                 CREATE TABLE IF NOT EXISTS signatures(path TEXT PRIMARY KEY, sig BLOB NOT NULL);\n"
    "                 CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "                 INSERT OR IGNORE INTO meta(name, value) VALUES ('version', '1');";

// Each statement preceded by a line feed and 17 blanks; the whole followed by a line feed and 12 blanks.
constexpr const char* kResetBatch =
    "\n                 DELETE FROM observations;"
    "\n                 DELETE FROM journal;"
    "\n                 DELETE FROM pins;"
    "\n                 DELETE FROM signatures;"
    "\n                 VACUUM;"
    "\n                 PRAGMA wal_checkpoint(TRUNCATE);"
    "\n            ";

constexpr std::string_view kMark = "INSERT INTO journal(op, path) VALUES ('w', ?1)";
// A write mark is addressed by its row id as well as by its letter and path: the journal has no index on
// its paths, so a statement by path alone would scan the whole table for every mark.
constexpr std::string_view kUnmark = "DELETE FROM journal WHERE seq = ?1 AND op = 'w' AND path = ?2";
constexpr std::string_view kMarkMove = "UPDATE journal SET path = ?3 WHERE seq = ?1 AND op = 'w' AND path = ?2";
constexpr std::string_view kRetire = "DELETE FROM journal WHERE seq = ?1";
constexpr std::string_view kInsertPlan =
    "INSERT INTO journal(op, path, dest, base, size, time) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kObserve = "INSERT OR REPLACE INTO observations(path, size, time) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUnobserve = "DELETE FROM observations WHERE path = ?1";
constexpr std::string_view kUnsign = "DELETE FROM signatures WHERE path = ?1";
constexpr std::string_view kSignGet = "SELECT sig FROM signatures WHERE path = ?1";
constexpr std::string_view kSignSet = "INSERT OR REPLACE INTO signatures(path, sig) VALUES (?1, ?2)";
constexpr std::string_view kPinInsert = "INSERT INTO pins(path) VALUES (?1)";
constexpr std::string_view kPinDelete = "DELETE FROM pins WHERE path = ?1";

// The subtree of ?1: ?1 itself and every path below it. '0' is the character after '/', so the range holds
// exactly the paths that begin with ?1 followed by '/'. For the root (the empty text) it holds the root
// alone, as `RelPath::is_descendant_of` does in memory.
#define OMBRIX_SUBTREE "path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0')"
constexpr std::string_view kSubtreeObservations = "DELETE FROM observations WHERE " OMBRIX_SUBTREE;
constexpr std::string_view kSubtreeMarks = "DELETE FROM journal WHERE op = 'w' AND (" OMBRIX_SUBTREE ")";
constexpr std::string_view kSubtreeSignatures = "DELETE FROM signatures WHERE " OMBRIX_SUBTREE;
constexpr std::string_view kMoveSignatures =
    "UPDATE OR REPLACE signatures SET path = ?2 || substr(path, length(?1) + 1) WHERE " OMBRIX_SUBTREE;
#undef OMBRIX_SUBTREE

constexpr std::size_t kCacheSize = 16;

struct Null {};
using Blob = std::span<const std::uint8_t>;
using Value = std::variant<Null, std::string_view, std::int64_t, Blob>;

Value text(const RelPath& p) { return Value(p.view()); }
Value integer(std::uint64_t v) { return Value(static_cast<std::int64_t>(v)); }  // same bits, read back alike

std::string column_text(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
           : std::string();
}

std::uint64_t column_u64(sqlite3_stmt* st, int col) {
  return static_cast<std::uint64_t>(sqlite3_column_int64(st, col));
}

const RelPath& key_of(const RelPath& k) { return k; }
template <class V>
const RelPath& key_of(const std::pair<const RelPath, V>& entry) {
  return entry.first;
}

// The paths of `items` (a map or set keyed by RelPath) in the subtree of `p`, ascending.
template <class Sorted>
std::vector<RelPath> subtree_keys(const Sorted& items, const RelPath& p) {
  std::vector<RelPath> out;
  if (items.contains(p)) out.push_back(p);
  if (p.is_root()) return out;  // the root is an ancestor of nothing
  for (auto it = items.lower_bound(model::below_start(p)); it != items.end(); ++it) {
    if (!key_of(*it).is_descendant_of(p)) break;
    out.push_back(key_of(*it));
  }
  return out;
}

// `p` moved from under `from` to the same place under `to`.
RelPath rebase(const RelPath& p, const RelPath& from, const RelPath& to) {
  return RelPath(to.str() + p.str().substr(from.str().size()));
}

}  // namespace

// The connection with its cache of prepared statements.
struct Ledger::Db {
  sqlite3* conn = nullptr;
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::vector<Cached> cache;  // most recently used first

  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() {
    for (Cached& c : cache) sqlite3_finalize(c.stmt);
    sqlite3_close(conn);
  }

  std::string error() const { return sqlite3_errmsg(conn); }

  // A bound statement of the cache; reset and cleared when dropped, so the cache never holds a running
  // statement or a borrowed value.
  class Bound {
   public:
    explicit Bound(sqlite3_stmt* st) : st_(st) {}
    Bound(Bound&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Bound(const Bound&) = delete;
    ~Bound() {
      if (st_) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
      }
    }
    sqlite3_stmt* get() const { return st_; }

   private:
    sqlite3_stmt* st_;
  };

  std::expected<Bound, std::string> statement(std::string_view sql, std::initializer_list<Value> values) {
    sqlite3_stmt* st = nullptr;
    auto hit = std::find_if(cache.begin(), cache.end(), [&](const Cached& c) { return c.sql == sql; });
    if (hit != cache.end()) {
      std::rotate(cache.begin(), hit, hit + 1);
      st = cache.front().stmt;
    } else {
      if (sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                             nullptr) != SQLITE_OK) {
        return std::unexpected(error());
      }
      if (cache.size() == kCacheSize) {
        sqlite3_finalize(cache.back().stmt);
        cache.pop_back();
      }
      cache.insert(cache.begin(), Cached{std::string(sql), st});
    }
    Bound bound(st);
    int i = 1;
    for (const Value& v : values) {
      int rc = std::visit(
          [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            // A null data pointer would bind NULL; the root's text and an empty signature are values.
            if constexpr (std::is_same_v<T, Null>) {
              return sqlite3_bind_null(st, i);
            } else if constexpr (std::is_same_v<T, std::string_view>) {
              return sqlite3_bind_text(st, i, x.data() ? x.data() : "", static_cast<int>(x.size()), SQLITE_STATIC);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              return sqlite3_bind_int64(st, i, x);
            } else {
              static const std::uint8_t kEmpty = 0;
              return sqlite3_bind_blob(st, i, x.data() ? x.data() : &kEmpty, static_cast<int>(x.size()),
                                       SQLITE_STATIC);
            }
          },
          v);
      if (rc != SQLITE_OK) return std::unexpected(error());
      ++i;
    }
    return bound;
  }

  // Runs one statement to its first row or its end.
  std::expected<void, std::string> run(std::string_view sql, std::initializer_list<Value> values) {
    auto bound = statement(sql, values);
    if (!bound) return std::unexpected(bound.error());
    int rc = sqlite3_step(bound->get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(error());
    return {};
  }

  std::expected<void, std::string> batch(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(conn, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string text = message ? message : error();
    sqlite3_free(message);
    return std::unexpected(std::move(text));
  }
};

Ledger::Ledger(std::unique_ptr<Db> db) : db_(std::move(db)) {}
Ledger::Ledger(Ledger&&) noexcept = default;
Ledger& Ledger::operator=(Ledger&&) noexcept = default;
Ledger::~Ledger() = default;

Ledger Ledger::memory_only() { return Ledger(nullptr); }

std::expected<Ledger, Ledger::Unopened> Ledger::open(const std::filesystem::path& file) {
  auto db = std::make_unique<Db>();
  auto fail = [&](int rc, std::string_view text) -> std::unexpected<Unopened> {
    log::error(kTarget, "{} is unreadable: {}", file.string(), text);
    int primary = rc & 0xff;
    return std::unexpected(primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? Unopened::Damaged
                                                                                 : Unopened::Unavailable);
  };
  const std::string name = file.string();
  if (name.find('\0') != std::string::npos) return fail(SQLITE_CANTOPEN, "the path holds a NUL byte");

  int rc = sqlite3_open_v2(name.c_str(), &db->conn,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    return fail(rc, db->conn ? db->error() : std::string(sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db->conn, 5000);

  const bool wal = config::ledger_wal(file.parent_path());
  if (auto r = db->batch(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL"); !r) {
    return fail(sqlite3_errcode(db->conn), r.error());
  }

  // The mode SQLite reports is not compared with the one asked for (an in-memory or read-only medium may
  // answer differently); only a failure counts.
  {
    sqlite3_stmt* st = nullptr;
    const char* pragma = wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=TRUNCATE";
    rc = sqlite3_prepare_v2(db->conn, pragma, -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    std::string err = db->error();
    int code = sqlite3_errcode(db->conn);
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) return fail(SQLITE_ERROR, "journal_mode gave no answer");
    if (rc != SQLITE_ROW) return fail(code, err);
  }

  if (auto r = db->batch(kSchema); !r) return fail(sqlite3_errcode(db->conn), r.error());

  Ledger ledger(std::move(db));
  sqlite3* conn = ledger.db_->conn;
  std::unexpected<Unopened> failure(Unopened::Unavailable);
  // Reads every row of a query; false, with the failure logged, when it fails.
  auto load = [&](const char* sql, auto&& row) -> bool {
    sqlite3_stmt* st = nullptr;
    int step = sqlite3_prepare_v2(conn, sql, -1, &st, nullptr);
    if (step == SQLITE_OK) {
      while ((step = sqlite3_step(st)) == SQLITE_ROW) row(st);
    }
    int code = sqlite3_errcode(conn);
    std::string err = sqlite3_errmsg(conn);
    sqlite3_finalize(st);
    if (step == SQLITE_DONE) return true;
    failure = fail(code, err);
    return false;
  };
  bool loaded =
      load("SELECT path, size, time FROM observations",
           [&](sqlite3_stmt* st) {
             ledger.observations_.insert_or_assign(RelPath(column_text(st, 0)),
                                                   Observation{column_u64(st, 1), column_u64(st, 2)});
           }) &&
      load("SELECT path FROM journal WHERE op IN ('w', 's')",
           [&](sqlite3_stmt* st) { ledger.pending_.insert(RelPath(column_text(st, 0))); }) &&
      load("SELECT path FROM pins", [&](sqlite3_stmt* st) { ledger.pins_.insert(RelPath(column_text(st, 0))); }) &&
      load("SELECT seq, path FROM journal WHERE op = 'w'", [&](sqlite3_stmt* st) {
        std::string text = column_text(st, 1);
        RelPath path(text);
        if (path.str() == text) ledger.mark_rows_[path].push_back(sqlite3_column_int64(st, 0));
      });
  if (!loaded) return failure;
  if (log::enabled(kTarget, log::Level::Debug)) {
    std::string mode, sync;
    load("PRAGMA journal_mode", [&](sqlite3_stmt* st) { mode = column_text(st, 0); });
    load("PRAGMA synchronous", [&](sqlite3_stmt* st) { sync = column_text(st, 0); });
    log::debug(kTarget, "{} opened (journal mode {}, synchronous {})", file.string(), mode, sync);
  }
  return ledger;
}

// Journal ----------------------------------------------------------------------------------------------------

Ledger::Loaded Ledger::journal_load() {
  Loaded out;
  if (!db_) return out;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_->conn, "SELECT seq, op, path, dest, base, size, time FROM journal ORDER BY seq",
                              -1, &st, nullptr);
  std::set<RelPath> marked;
  while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    rc = SQLITE_OK;
    Seq seq = sqlite3_column_int64(st, 0);
    std::string op = column_text(st, 1);
    std::string text = column_text(st, 2);
    RelPath path(text);
    // Rows a newer or damaged writer left (a non-canonical path, an unknown letter) stay where they are.
    if (text.empty() || path.str() != text || op.size() != 1) continue;
    auto optional_path = [&](int col) -> std::optional<RelPath> {
      if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
      return RelPath(column_text(st, col));
    };
    std::optional<Observation> seen;
    if (sqlite3_column_type(st, 5) != SQLITE_NULL && sqlite3_column_type(st, 6) != SQLITE_NULL) {
      seen = Observation{column_u64(st, 5), column_u64(st, 6)};
    }
    switch (op[0]) {
      case 's':
        out.plans.emplace_back(seq, Plan::Save{std::move(path), optional_path(4), seen});
        break;
      case 'm': {
        std::optional<RelPath> dest = optional_path(3);
        if (dest && seen) out.plans.emplace_back(seq, Plan::Move{std::move(path), std::move(*dest), *seen});
        break;
      }
      case 'r':
      case 'd':
        out.plans.emplace_back(seq, Plan::Remove{std::move(path), op[0] == 'd'});
        break;
      case 'w':
        if (marked.insert(path).second) out.marks.push_back(Operation::write(std::move(path)));
        break;
      default:
        break;
    }
  }
  if (rc != SQLITE_DONE) log::error(kTarget, "ledger journal: {}", db_->error());
  sqlite3_finalize(st);
  return out;
}

std::vector<std::pair<Seq, Plan>> Ledger::journal_swap(std::span<const RelPath> marks, std::span<const Seq> seqs,
                                                       std::span<const Plan> plans) {
  if (!db_) return fallback_seqs(plans);
  // The write-mark rows to drop, each path once; forgotten only once the transaction has committed.
  std::vector<std::map<RelPath, std::vector<Seq>>::iterator> unmarked;
  std::unordered_set<const void*> seen;
  for (const RelPath& m : marks) {
    auto it = mark_rows_.find(m);
    if (it != mark_rows_.end() && seen.insert(&*it).second) unmarked.push_back(it);
  }
  auto swap = [&]() -> std::expected<std::vector<std::pair<Seq, Plan>>, std::string> {
    if (auto r = db_->batch("BEGIN"); !r) return std::unexpected(r.error());
    for (auto rows : unmarked) {
      for (Seq seq : rows->second) {
        auto r = db_->run(kUnmark, {Value(std::int64_t{seq}), text(rows->first)});
        if (!r) return std::unexpected(r.error());
      }
    }
    for (Seq s : seqs) {
      if (auto r = db_->run(kRetire, {Value(std::int64_t{s})}); !r) return std::unexpected(r.error());
    }
    std::vector<std::pair<Seq, Plan>> stored;
    stored.reserve(plans.size());
    for (const Plan& plan : plans) {
      const char letter = plan.letter();
      const std::string_view op(&letter, 1);
      Value dest = Null{}, base = Null{}, size = Null{}, time = Null{};
      if (const Plan::Save* s = plan.save()) {
        if (s->base) base = text(*s->base);
        if (s->expected) size = integer(s->expected->size), time = integer(s->expected->time);
      } else if (const Plan::Move* m = plan.move()) {
        dest = text(m->dest);
        size = integer(m->expected.size), time = integer(m->expected.time);
      }
      if (auto r = db_->run(kInsertPlan, {Value(op), text(plan.path()), dest, base, size, time}); !r) {
        return std::unexpected(r.error());
      }
      stored.emplace_back(sqlite3_last_insert_rowid(db_->conn), plan);
    }
    if (auto r = db_->batch("COMMIT"); !r) return std::unexpected(r.error());
    return stored;
  };
  auto stored = swap();
  if (stored) {
    for (auto rows : unmarked) mark_rows_.erase(rows);
    return std::move(*stored);
  }
  log::error(kTarget, "ledger journal: {}", stored.error());
  (void)db_->batch("ROLLBACK");  // its own failure changes nothing: the plans go to memory either way
  return fallback_seqs(plans);
}

std::vector<std::pair<Seq, Plan>> Ledger::fallback_seqs(std::span<const Plan> plans) {
  static std::atomic<Seq> next{kFirstFallbackSeq};
  std::vector<std::pair<Seq, Plan>> out;
  out.reserve(plans.size());
  for (const Plan& plan : plans) out.emplace_back(next.fetch_add(1), plan);
  return out;
}

namespace {
// Runs one single-statement write through the cache and logs its failure; false when it failed or there is
// no connection.
bool exec(Ledger::Db* db, std::string_view sql, std::initializer_list<Value> values) {
  if (!db) return false;
  auto r = db->run(sql, values);
  if (!r) log::error(kTarget, "ledger: {}", r.error());
  return r.has_value();
}
}  // namespace

void Ledger::journal_retire(Seq seq) { exec(db_.get(), kRetire, {Value(std::int64_t{seq})}); }

void Ledger::mark(const RelPath& path) {
  if (exec(db_.get(), kMark, {text(path)})) mark_rows_[path].push_back(sqlite3_last_insert_rowid(db_->conn));
}

void Ledger::unmark(const RelPath& path) {
  auto it = mark_rows_.find(path);
  if (it == mark_rows_.end()) return;  // no row to delete
  for (Seq seq : it->second) exec(db_.get(), kUnmark, {Value(std::int64_t{seq}), text(path)});
  mark_rows_.erase(it);
}

void Ledger::mark_move(const RelPath& from, const RelPath& to) {
  auto it = mark_rows_.find(from);
  if (it == mark_rows_.end()) return;
  std::vector<Seq> rows = std::move(it->second);
  mark_rows_.erase(it);
  for (Seq seq : rows) exec(db_.get(), kMarkMove, {Value(std::int64_t{seq}), text(from), text(to)});
  std::vector<Seq>& moved = mark_rows_[to];
  moved.insert(moved.end(), rows.begin(), rows.end());
}

// Observations -----------------------------------------------------------------------------------------------

void Ledger::observe(const RelPath& path, Observation observation) {
  observations_.insert_or_assign(path, observation);
  exec(db_.get(), kObserve, {text(path), integer(observation.size), integer(observation.time)});
}

void Ledger::unobserve(const RelPath& path) {
  if (observations_.erase(path) > 0) exec(db_.get(), kUnobserve, {text(path)});
  exec(db_.get(), kUnsign, {text(path)});
}

std::optional<Observation> Ledger::observation(const RelPath& path) const {
  auto it = observations_.find(path);
  return it == observations_.end() ? std::nullopt : std::optional<Observation>(it->second);
}

bool Ledger::local_only(const RelPath& path) const {
  return !observations_.contains(path) && pending_.contains(path);
}

// Signatures -------------------------------------------------------------------------------------------------

std::optional<Bytes> Ledger::sign_get(const RelPath& path) {
  if (!db_) return std::nullopt;
  auto bound = db_->statement(kSignGet, {text(path)});
  if (!bound || sqlite3_step(bound->get()) != SQLITE_ROW) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(bound->get(), 0));
  int n = sqlite3_column_bytes(bound->get(), 0);
  return data ? Bytes(data, data + n) : Bytes();
}

void Ledger::sign_set(const RelPath& path, std::span<const std::uint8_t> sig) {
  exec(db_.get(), kSignSet, {text(path), Value(Blob(sig))});
}

// Pins -------------------------------------------------------------------------------------------------------

void Ledger::pin_set(const RelPath& path) {
  for (std::optional<RelPath> up = path.parent(); up; up = up->parent()) {
    if (pins_.contains(*up)) return;  // already covered
  }
  for (const RelPath& below : subtree_keys(pins_, path)) {
    if (below == path) continue;
    pins_.erase(below);
    exec(db_.get(), kPinDelete, {text(below)});
  }
  if (pins_.insert(path).second) exec(db_.get(), kPinInsert, {text(path)});
}

void Ledger::pin_clear(const RelPath& path) {
  if (pins_.erase(path) > 0) exec(db_.get(), kPinDelete, {text(path)});
}

// Subtrees and the whole ledger ------------------------------------------------------------------------------

void Ledger::remap(const RelPath& from, const RelPath& to) {
  exec(db_.get(), kSubtreeSignatures, {text(to)});
  exec(db_.get(), kMoveSignatures, {text(from), text(to)});
  for (const RelPath& p : subtree_keys(observations_, from)) {
    Observation seen = observations_.at(p);
    observations_.erase(p);
    exec(db_.get(), kUnobserve, {text(p)});
    RelPath q = rebase(p, from, to);
    exec(db_.get(), kObserve, {text(q), integer(seen.size), integer(seen.time)});
    observations_.insert_or_assign(std::move(q), seen);
  }
  for (const RelPath& p : subtree_keys(pending_, from)) {
    pending_.erase(p);
    unmark(p);
    RelPath q = rebase(p, from, to);
    // A pending path that came from a save row gets a write mark under its new name.
    if (pending_.insert(q).second) mark(q);
  }
}

void Ledger::forget(const RelPath& path) {
  for (const RelPath& p : subtree_keys(observations_, path)) observations_.erase(p);
  for (const RelPath& p : subtree_keys(pending_, path)) pending_.erase(p);
  for (const RelPath& p : subtree_keys(mark_rows_, path)) mark_rows_.erase(p);
  exec(db_.get(), kSubtreeObservations, {text(path)});
  exec(db_.get(), kSubtreeMarks, {text(path)});
  exec(db_.get(), kSubtreeSignatures, {text(path)});
}

void Ledger::reset() {
  if (db_) {
    if (auto r = db_->batch(kResetBatch); !r) log::error(kTarget, "ledger: {}", r.error());
  }
  observations_.clear();
  pins_.clear();
  pending_.clear();
  mark_rows_.clear();
}

}  // namespace ombrix_core::engine::ledger
