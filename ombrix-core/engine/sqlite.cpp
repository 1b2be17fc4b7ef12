/*
 * Implements the SQLite wrapper. A `Statement` wraps one `sqlite3_stmt` and either owns it or
 * borrows it from a cache slot of its `Connection`. `cached` finds or prepares a statement, marks
 * its slot in use, moves it to the front and hands out a `Statement` pointing at that slot.
 * Dropping that `Statement` resets it, clears its bindings and frees the slot for the next call. A
 * bind failure is kept on the statement and reported by `step`, and every other error carries
 * SQLite's extended code and message, read right after the failing call.
 */
#include "ombrix-core/engine/sqlite.hpp"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "ombrix-core/os/os.hpp"

namespace ombrix_core::engine::sqlite {

// `sql` is the cache key and is compared as exact text. `in_use` is true from the moment a
// `Statement` is handed out until it is destroyed, and a slot in use is neither reused nor
// evicted.
struct Statement::Slot {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// Most recently used first. Slots are held by pointer so that a statement in use keeps its slot's address
// while the list is reordered or the connection moves.
struct Connection::Slots {
  std::vector<std::unique_ptr<Statement::Slot>> list;
};

// Statement --------------------------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), slot_(other.slot_), bind_failure_(other.bind_failure_) {}

// A moved-from statement has a null `stmt_` and does nothing here. A cached one is reset and
// unbound so the next `cached` call of the same text starts fresh; an owned one is finalized.
Statement::~Statement() {
  if (!stmt_) return;
  if (slot_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// The error is read from the statement's own connection, which keeps the code and message of its
// last failing call.
Error Statement::error() const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

namespace {
// A null data pointer would bind NULL: the empty text (the root's path) and an empty blob are values.
constexpr char kNoText[] = "";
// A one-byte array gives a non-null pointer; the length bound stays zero.
constexpr std::uint8_t kNoBytes[1] = {0};
}  // namespace

Statement& Statement::bind_null(int index) {
  // Only the first failing bind is kept, so `step` reports it instead of running with a value
  // missing.
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK && !bind_failure_) bind_failure_ = rc;
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK && !bind_failure_) bind_failure_ = rc;
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // `SQLITE_STATIC` makes SQLite use the caller's bytes without copying them. The explicit size
  // keeps embedded NUL bytes, so "a\0b" binds 3 bytes.
  int rc = sqlite3_bind_text(stmt_, index, value.data() ? value.data() : kNoText, static_cast<int>(value.size()),
                             SQLITE_STATIC);
  if (rc != SQLITE_OK && !bind_failure_) bind_failure_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  int rc = sqlite3_bind_blob(stmt_, index, value.data() ? value.data() : kNoBytes, static_cast<int>(value.size()),
                             SQLITE_STATIC);
  if (rc != SQLITE_OK && !bind_failure_) bind_failure_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // A kept bind failure is returned without stepping, with SQLite's generic text for its code.
  if (bind_failure_) return std::unexpected(Error{bind_failure_, sqlite3_errstr(bind_failure_)});
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as BUSY or CONSTRAINT, becomes an error with the connection's extended
  // code and message.
  return std::unexpected(error());
}

Result<> Statement::run() {
  auto r = step();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

void Statement::reset() {
  // The bindings are not cleared. Clearing the kept failure lets the statement step again once it
  // is bound anew.
  sqlite3_reset(stmt_);
  bind_failure_ = 0;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
  // A NULL column gives a null pointer and comes back as "". The byte count is read after the
  // text, so it measures the text form of the value.
  const unsigned char* t = sqlite3_column_text(stmt_, col);
  if (!t) return std::string();
  return std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::vector<std::uint8_t> Statement::column_blob(int col) const {
  // A NULL or zero-length blob gives a null pointer, and both come back as an empty vector.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (!data) return {};
  return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt_, col));
}

// Connection -------------------------------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), slots_(std::make_unique<Slots>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), slots_(std::move(other.slots_)) {}

// The old state moves into `dropped`, whose destructor finalizes the old cached statements and
// closes the old handle at the end of the block. Self-assignment changes nothing.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection dropped(std::move(*this));
    db_ = std::exchange(other.db_, nullptr);
    slots_ = std::move(other.slots_);
  }
  return *this;
}

// Cached statements are finalized before the close, because `sqlite3_close` refuses to close while
// statements are unfinalized. A moved-from connection has no slots and a null handle.
Connection::~Connection() {
  if (slots_) {
    for (auto& slot : slots_->list) sqlite3_finalize(slot->stmt);
  }
  if (db_) sqlite3_close(db_);
}

Result<Connection> Connection::open(const os::Path& file, int flags) {
  const std::string name = file.string();
  // `c_str()` would cut the name at the NUL and open a different file, so such a path is refused
  // before SQLite sees it.
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(Error{SQLITE_CANTOPEN, "the path holds a NUL byte"});
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  Connection conn(db);  // closes the handle on failure too
  if (rc != SQLITE_OK) {
    // A handle returned despite the failure holds the detailed message. Without a handle, only the
    // result code's generic text is available.
    return std::unexpected(db ? conn.error() : Error{rc, sqlite3_errstr(rc)});
  }
  return conn;
}

Error Connection::error() const { return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

void Connection::busy_timeout(std::chrono::milliseconds wait) {
  // The milliseconds are narrowed to int.
  sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is prepared; any text after it is ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(error());
  }
  // Text of only whitespace or comments prepares with `SQLITE_OK` but a null statement, which is
  // reported as misuse.
  if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, "no statement in the text"});
  return Statement(stmt, nullptr);
}

// A hit on a free slot moves it to the front. A hit on a slot in use gets a one-off statement and
// leaves the cache unchanged. A miss prepares the text and inserts it at the front, evicting the
// free slot nearest the back when all 16 slots are taken. When all 16 are in use, the miss also
// gets a one-off statement.
Result<Statement> Connection::cached(std::string_view sql) {
  auto& list = slots_->list;
  auto hit = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->sql == sql; });
  if (hit != list.end()) {
    if ((*hit)->in_use) return prepare(sql);
    std::rotate(list.begin(), hit, hit + 1);
  } else {
    // Searching from the back finds the least recently used free slot.
    auto unused = std::find_if(list.rbegin(), list.rend(), [](const auto& s) { return !s->in_use; });
    if (list.size() == kCacheSize && unused == list.rend()) return prepare(sql);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      return std::unexpected(error());
    }
    if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, "no statement in the text"});
    // Eviction comes only after the new statement has prepared, so a failed prepare leaves the
    // cache as it was.
    if (list.size() == kCacheSize) {
      sqlite3_finalize((*unused)->stmt);
      // `std::next(unused).base()` is the forward iterator to the element that the reverse
      // iterator `unused` points at.
      list.erase(std::next(unused).base());
    }
    list.insert(list.begin(), std::make_unique<Statement::Slot>(Statement::Slot{std::string(sql), stmt, false}));
  }
  // Both branches leave the chosen slot at the front.
  Statement::Slot* slot = list.front().get();
  slot->in_use = true;
  return Statement(slot->stmt, slot);
}

Result<> Connection::execute(const char* sql) {
  char* message = nullptr;
  // `sqlite3_exec` runs the statements in turn and stops at the first error. The message it
  // allocates is preferred over the connection's and is freed with `sqlite3_free`.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  Error e{sqlite3_extended_errcode(db_), message ? message : sqlite3_errmsg(db_)};
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace ombrix_core::engine::sqlite
