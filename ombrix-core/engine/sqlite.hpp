#pragma once
// The one wrapper of the SQLite C API: a `Connection` with a cache of prepared statements, and `Statement`
// to bind values, step and read columns.
//
// Values always go in through the bind calls; no caller splices a value into SQL text. The SQL texts are
// fixed strings of the caller.
//
// Users: the ledger, its one user in the program (so every SQL text of the program is the ledger's), and
// tests that look into a ledger file as another program would.
//
// Threads: a `Connection` and the `Statement`s it hands out have one owner and are used by one thread at a
// time (the ledger's are reached only under the engine's state lock). The ledger opens its connection without SQLite's own mutex, so
// two threads must never reach one connection at once. A `Statement` borrows its connection and must be
// dropped before it.
//
// Errors are values: every failing call returns an `Error` with SQLite's result code and its message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ombrix_core::engine::sqlite {

struct Error {
  int code = 0;      // SQLite's (extended) result code
  std::string text;  // SQLite's message for it
  // The primary result code (SQLITE_BUSY, SQLITE_NOTADB, ...), without the extended bits.
  int primary() const { return code & 0xff; }
};

template <class T = void>
using Result = std::expected<T, Error>;

class Connection;

// One prepared statement in use. A statement from the cache is reset and its bindings cleared when dropped,
// so the cache never holds a running statement or a borrowed value; any other statement is finalized.
// Bound texts and blobs are borrowed: they must outlive the last `step`.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (from 1). A failed bind is kept and returned by the next `step` or `run`.
  Statement& bind_null(int index);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::span<const std::uint8_t> value);

  // Steps once: true with a row to read, false once the statement is done.
  Result<bool> step();
  // Steps once and drops any row: for statements that write.
  Result<> run();
  // Makes the statement ready to step again from the start, for the next row of a loop; the bindings stay
  // until bound anew.
  void reset();

  int column_count() const;
  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  // The column as text ("" for NULL; numbers converted by SQLite).
  std::string column_text(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;

 private:
  friend class Connection;
  struct Slot;
  Statement(sqlite3_stmt* stmt, Slot* slot) : stmt_(stmt), slot_(slot) {}
  Error error() const;

  sqlite3_stmt* stmt_;
  Slot* slot_;  // the cache slot it came from, or null when this statement owns `stmt_`
  int bind_failure_ = 0;
};

class Connection {
 public:
  // How many prepared statements the cache keeps; the least recently used one goes first.
  static constexpr std::size_t kCacheSize = 16;

  // Opens the database at `file` with the given SQLITE_OPEN_* flags. A path holding a NUL byte fails with
  // SQLITE_CANTOPEN.
  static Result<Connection> open(const std::filesystem::path& file, int flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // How long a statement waits for a lock held by another connection before it fails as busy.
  void busy_timeout(std::chrono::milliseconds wait);

  // The statement for `sql` from the cache, prepared on first use. When the cached one is in use (or every
  // cached statement is), a statement of its own is prepared for this use.
  Result<Statement> cached(std::string_view sql);
  // A statement prepared for this one use.
  Result<Statement> prepare(std::string_view sql);
  // Runs SQL text of one or more statements that take no parameters.
  Result<> execute(const char* sql);

  // The row id of the last successful insert on this connection.
  std::int64_t last_insert_rowid() const;

 private:
  struct Slots;
  explicit Connection(sqlite3* db);
  Error error() const;

  sqlite3* db_;
  std::unique_ptr<Slots> slots_;
};

}  // namespace ombrix_core::engine::sqlite
