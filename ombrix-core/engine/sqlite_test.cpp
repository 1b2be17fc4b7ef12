/*
 * Tests the SQLite wrapper against a real database file in a scratch directory. Values must
 * round-trip through the bind calls unchanged. The statement cache must hand out independent
 * statements, even for the same text or when it is full. Failures must come back as values with
 * SQLite's codes and messages. Each test gets a fresh connection and a table t with an integer key
 * and an untyped column v.
 */
#include "ombrix-core/engine/sqlite.hpp"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/scratch_dir.hpp"

namespace ombrix_core::engine::sqlite {
namespace {

class SqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_ / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    ASSERT_TRUE(conn) << conn.error().text;
    db_.emplace(std::move(*conn));
    ASSERT_TRUE(db_->execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v)"));
  }

  // The value of row `k`, as (type, text); inserted with `bind`.
  template <class Bind>
  std::pair<int, std::string> round_trip(Bind&& bind) {
    // Each call reuses the same cached insert and select, since the previous call's statements
    // were dropped when it returned.
    auto insert = db_->cached("INSERT INTO t(v) VALUES (?1)");
    EXPECT_TRUE(insert);
    bind(*insert);
    EXPECT_TRUE(insert->run());
    auto select = db_->cached("SELECT typeof(v), v, length(CAST(v AS BLOB)) FROM t WHERE k = ?1");
    select->bind_int64(1, db_->last_insert_rowid());
    EXPECT_EQ(select->step(), true);
    // Returns the byte length of v as a blob (column 2) and "type:value" from columns 0 and 1, as
    // in "integer:-9223372036854775808".
    return {static_cast<int>(select->column_int64(2)), select->column_text(0) + ":" + select->column_text(1)};
  }

  ombrix_testing::ScratchDir dir_{"ombrix-sqlite"};
  std::optional<Connection> db_;
};

// The quote case is stored verbatim and table t survives it, because the text is a bound value.
// kMin is 20 bytes as text: the minus sign and 19 digits. The empty text binds text, not NULL, and
// the blob shows as "blob:" plus its three bytes.
TEST_F(SqliteTest, ValuesAreBoundAsTheyAre) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::string quoted = "a'); DROP TABLE t; --";
  const std::string with_nul("a\0b", 3);
  const std::vector<std::uint8_t> bytes{0, 1, 255};
  struct Case {
    const char* name;
    std::function<void(Statement&)> bind;
    int length;
    std::string shown;
  } cases[] = {
      {"quote", [&](Statement& st) { st.bind_text(1, quoted); }, 21, "text:" + quoted},
      {"nul", [&](Statement& st) { st.bind_text(1, with_nul); }, 3, "text:" + with_nul},
      {"empty text", [](Statement& st) { st.bind_text(1, std::string_view()); }, 0, "text:"},
      {"null", [](Statement& st) { st.bind_null(1); }, 0, "null:"},
      {"min", [&](Statement& st) { st.bind_int64(1, kMin); }, 20, "integer:-9223372036854775808"},
      {"empty blob", [](Statement& st) { st.bind_blob(1, {}); }, 0, "blob:"},
      {"blob", [&](Statement& st) { st.bind_blob(1, bytes); }, 3, std::string("blob:\0\1\xff", 8)},
  };
  for (const Case& c : cases) {
    auto [length, shown] = round_trip(c.bind);
    EXPECT_EQ(length, c.length) << c.name;
    EXPECT_EQ(shown, c.shown) << c.name;
  }
  // Read back through an uncached statement, the blob comes back whole, including its zero byte.
  auto st = db_->prepare("SELECT v FROM t WHERE typeof(v) = 'blob' AND length(v) = 3");
  ASSERT_EQ(st->step(), true);
  EXPECT_EQ(st->column_blob(0), bytes);
}

TEST_F(SqliteTest, TheCacheHandsOutIndependentStatements) {
  // The same text while the first is still stepping: the second must not reset the first.
  auto first = db_->cached("SELECT ?1 UNION ALL SELECT ?1 + 1");
  first->bind_int64(1, 10);
  // first has stepped to its first row and now holds its cache slot while the same text is
  // requested again.
  ASSERT_EQ(first->step(), true);
  {
    auto second = db_->cached("SELECT ?1 UNION ALL SELECT ?1 + 1");
    second->bind_int64(1, 20);
    ASSERT_EQ(second->step(), true);
    EXPECT_EQ(second->column_int64(0), 20);
  }
  // first is still at its second row and gives 11, so second must have had a statement of its own.
  ASSERT_EQ(first->step(), true);
  EXPECT_EQ(first->column_int64(0), 11);

  // More texts than the cache holds, twice over, with the first still in use: every one still runs.
  for (int round = 0; round < 2; ++round) {
    // Twenty texts per round exceed the 16 slots, and eviction must skip first's slot because it
    // is in use.
    for (std::size_t i = 0; i < Connection::kCacheSize + 4; ++i) {
      std::string sql = "SELECT ?1 + " + std::to_string(i);
      auto st = db_->cached(sql);
      ASSERT_TRUE(st) << sql;
      st->bind_int64(1, 1);
      ASSERT_EQ(st->step(), true);
      EXPECT_EQ(st->column_int64(0), 1 + static_cast<std::int64_t>(i));
    }
  }
  // first kept its slot through both rounds, and its query has no third row.
  EXPECT_EQ(first->step(), false);

  // A statement dropped mid-way is reset: the next use starts over, without the old bindings.
  {
    auto st = db_->cached("SELECT ?1 UNION ALL SELECT 2");
    st->bind_int64(1, 1);
    ASSERT_EQ(st->step(), true);
  }
  // The same slot comes back reset with its bindings cleared, so ?1 is NULL and the rows start
  // over.
  auto again = db_->cached("SELECT ?1 UNION ALL SELECT 2");
  ASSERT_EQ(again->step(), true);
  EXPECT_TRUE(again->column_is_null(0));
}

TEST_F(SqliteTest, FailuresAreValuesWithSqlitesText) {
  // The prepare fails before anything is cached, with SQLite's syntax message.
  auto bad = db_->cached("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary(), SQLITE_ERROR);
  EXPECT_THAT(bad.error().text, testing::HasSubstr("syntax error"));

  auto range = db_->cached("SELECT ?1");
  range->bind_int64(2, 1);  // no such parameter: reported by the step
  auto stepped = range->step();
  ASSERT_FALSE(stepped);
  // The kept bind failure carries `SQLITE_RANGE` itself, with no extended bits.
  EXPECT_EQ(stepped.error().code, SQLITE_RANGE);

  ASSERT_TRUE(db_->execute("CREATE TABLE u(x NOT NULL)"));
  auto insert = db_->prepare("INSERT INTO u(x) VALUES (?1)");
  insert->bind_null(1);
  auto ran = insert->run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().primary(), SQLITE_CONSTRAINT);
  EXPECT_THAT(ran.error().text, testing::HasSubstr("NOT NULL"));

  // execute fails at the unknown column in the second statement of the text.
  EXPECT_FALSE(db_->execute("BEGIN; SELECT nothing_here;"));

  // A directory cannot be opened as a database file.
  auto folder = Connection::open(dir_.path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().primary(), SQLITE_CANTOPEN);
  // The NUL check answers before SQLite is called, with exactly `SQLITE_CANTOPEN`.
  auto nul = Connection::open(std::string("a\0b", 3), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace ombrix_core::engine::sqlite
