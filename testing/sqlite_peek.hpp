#pragma once
// `SqlitePeek`: a second connection to a database file, as another program (or the sqlite3 shell) would see
// it, for tests that check what the ledger wrote or that tamper with its file. One owner; not shared.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ombrix-core/engine/sqlite.hpp"

namespace ombrix_testing {

class SqlitePeek {
 public:
  explicit SqlitePeek(const std::filesystem::path& file) {
    auto conn = ombrix_core::engine::sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn) {
      ADD_FAILURE() << "cannot open " << file << ": " << conn.error().text;
      return;
    }
    db_.emplace(std::move(*conn));
    db_->busy_timeout(std::chrono::seconds(5));
  }

  // Every row of `sql`, its columns joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const char* sql) {
    std::vector<std::string> out;
    if (!db_) return out;
    auto st = db_->prepare(sql);
    if (!st) {
      ADD_FAILURE() << sql << ": " << st.error().text;
      return out;
    }
    while (true) {
      auto more = st->step();
      EXPECT_TRUE(more.has_value()) << sql << ": " << (more ? "" : more.error().text);
      if (!more || !*more) break;
      std::string row;
      for (int i = 0; i < st->column_count(); ++i) {
        if (i) row += '|';
        row += st->column_is_null(i) ? "NULL" : st->column_text(i);
      }
      out.push_back(row);
    }
    return out;
  }

  void exec(const char* sql) {
    if (!db_) return;
    auto r = db_->execute(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text);
  }

 private:
  std::optional<ombrix_core::engine::sqlite::Connection> db_;
};

}  // namespace ombrix_testing
