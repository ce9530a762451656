/*
 * Checks DornDatabase and its result sets against real SQLite databases: error codes, value
 * binding, reading rows, statement caching and closing. Each fixture test starts from a newly
 * opened file with an empty table t, then drives the connection and compares rows, lastError() or
 * the open state with expected values. Where many inputs share one check, they stand in a table of
 * cases whose name is printed on failure. The quoting test is static and needs no connection.
 */
#include "components/DornComponents/DB/DornDatabase.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/TempFolder.h"

namespace {

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

// Gives each test its own open database. The members' order matters: db is destroyed before tmp,
// so the connection closes while its folder object still exists.
class Database : public ::testing::Test {
 protected:
  // ASSERT stops the test here on failure, so the test bodies may rely on an open connection and
  // on table t.
  void SetUp() override {
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.execUpdate("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, blob BLOB, n REAL)"));
  }
  platform::testing::TempDir tmp;
  // The two missing folder levels make the constructor create intermediate folders; without them
  // open() would fail.
  DornDatabase db{tmp / "nested/folders/test.db"};

  // Answers 0 when no error is recorded.
  int64_t errorCode() const { return db.lastError() ? db.lastError()->code : 0; }
  // The one value a query answers.
  Value scalar(std::string_view sql, const Array& args = {}) {
    auto rs = db.execQuery(sql, args);
    // The marker text tells a failed or empty query apart from a row holding NULL, which comes
    // back as a null Value.
    if (!rs || !rs->next()) return Value("<no row>");
    return rs->objectForColumnIndex(0);
  }
};

TEST_F(Database, ErrorCodesOfStatements) {
  // This row gets id 1. The select case needs it to return a row, and the constraint case collides
  // with its id.
  ASSERT_TRUE(db.execUpdate("INSERT INTO t (name) VALUES ('a')"));
  struct Case {
    const char* name;
    std::function<bool()> call;
    int64_t code;
    const char* description;
  } cases[] = {
      {"select returning a row", [&] { return db.execUpdate("SELECT * FROM t"); }, 1000,
       "Error: An executeUpdate is being called with a query string."},
      {"empty update", [&] { return db.execUpdate(""); }, 1002, "Error: Empty sqlString."},
      {"empty query", [&] { return db.execQuery("") != nullptr; }, 1002, "Error: Empty sqlString."},
      {"only a comment", [&] { return db.execUpdate("  -- nothing"); }, 1002, "Error: Empty sqlString."},
      {"syntax", [&] { return db.execUpdate("INSERT INTO"); }, SQLITE_ERROR, "incomplete input"},
      {"missing table", [&] { return db.execQuery("SELECT * FROM nope") != nullptr; }, SQLITE_ERROR,
       "no such table: nope"},
      {"constraint", [&] { return db.execUpdate("INSERT INTO t (id) VALUES (1)"); }, SQLITE_CONSTRAINT,
       "UNIQUE constraint failed: t.id"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.call()) << c.name;
    // ASSERT rather than EXPECT, because the lines below dereference the error.
    ASSERT_TRUE(db.lastError()) << c.name;
    EXPECT_EQ(db.lastError()->domain, "DornDatabase") << c.name;
    EXPECT_EQ(db.lastError()->code, c.code) << c.name;
    EXPECT_EQ(db.lastError()->localizedDescription(), c.description) << c.name;
  }
  // Only id 1 exists, so the first step answers SQLITE_DONE, which execUpdate counts as success.
  EXPECT_TRUE(db.execUpdate("SELECT * FROM t WHERE id = 99"));  // a select without rows is an update
  EXPECT_FALSE(db.lastError());  // success clears the error
}

TEST_F(Database, ClosedConnectionAnswers1001) {
  ASSERT_TRUE(db.close());
  EXPECT_TRUE(db.close());  // closing twice is fine
  EXPECT_EQ(db.execQuery("SELECT 1"), nullptr);
  EXPECT_EQ(errorCode(), 1001);
  EXPECT_EQ(db.lastError()->localizedDescription(), "Error: Not available database connection.");
  EXPECT_FALSE(db.execUpdate("SELECT 1"));
  // A 0 alone could be a true count; the recorded code checked below tells the closed connection
  // apart.
  EXPECT_EQ(db.changes(), 0);
  EXPECT_EQ(db.lastInsertRowId(), 0);
  EXPECT_EQ(errorCode(), 1001);
  // Closing an already closed connection answers true, so reopen() goes on to open.
  EXPECT_TRUE(db.reopen());
  // A count of 0 rather than the no-row marker shows that table t was kept in the file across the
  // close.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), Value(0));
}

TEST_F(Database, ChangesAndLastInsertRowId) {
  ASSERT_TRUE(db.execUpdate("INSERT INTO t (name) VALUES (?)", "a"));
  ASSERT_TRUE(db.execUpdate("INSERT INTO t (name) VALUES (?)", "b"));
  // The ids run 1, 2 in the empty table, so the second insert gives 2.
  EXPECT_EQ(db.lastInsertRowId(), 2);
  // Without a WHERE clause the update touches both rows, and changes() reports the latest
  // statement only.
  ASSERT_TRUE(db.execUpdate("UPDATE t SET n = 1"));
  EXPECT_EQ(db.changes(), 2);
}

// Binds one value per kind and reads back both the type SQLite saw and the value. The parameter is
// selected directly instead of going through a table, so no column affinity can convert it first.
TEST_F(Database, EachValueKindBindsAsItsColumnType) {
  auto object = std::make_shared<platform::ErrorObject>(platform::Error("d", 2));
  struct Case {
    const char* name;
    Value value;
    const char* type;
    Value stored;
  } cases[] = {
      {"null", Value(), "null", Value()},
      {"bool", Value(true), "integer", Value(1)},
      {"char", Value(char(5)), "integer", Value(5)},  // a small number, not a boolean
      {"int8", Value(int8_t(-3)), "integer", Value(-3)},
      {"uint8", Value(uint8_t(200)), "integer", Value(200)},
      {"int16", Value(int16_t(-30000)), "integer", Value(-30000)},
      {"uint16", Value(uint16_t(60000)), "integer", Value(60000)},
      {"int32", Value(int32_t(-2000000000)), "integer", Value(-2000000000)},
      {"uint32", Value(uint32_t(4000000000u)), "integer", Value(int64_t(4000000000))},
      {"int64", Value(int64_t(1) << 40), "integer", Value(int64_t(1) << 40)},
      {"uint64", Value(uint64_t(7)), "integer", Value(7)},
      {"float", Value(1.5f), "real", Value(1.5)},
      {"double", Value(-2.25), "real", Value(-2.25)},
      {"text", Value("扫描 'x'"), "text", Value("扫描 'x'")},
      {"data", Value(Data{0, 1, 2}), "blob", Value(Data{0, 1, 2})},
      {"empty data", Value(Data{}), "blob", Value(Data{})},
      {"date", Value(Date::fromUnix(1700000000.5)), "real", Value(1700000000.5)},
      {"array", Value(Array{1}), "text", Value(Value(Array{1}).description())},
      {"object", Value(object), "text", Value(object->description())},
  };
  for (const auto& c : cases) {
    // ?1 appears twice but is one parameter, so a single argument fills both columns.
    auto rs = db.execQuery("SELECT typeof(?1), ?1", Array{c.value});
    ASSERT_TRUE(rs && rs->next()) << c.name;
    EXPECT_EQ(rs->stringForColumnIndex(0), c.type) << c.name;
    EXPECT_EQ(rs->objectForColumnIndex(1), c.stored) << c.name;
  }
}

TEST_F(Database, MissingArgumentsBindNullAndSurplusOnesAreIgnored) {
  ASSERT_TRUE(db.execUpdate("INSERT INTO t (name, n) VALUES (?, ?)", Array{"only name"}));
  ASSERT_TRUE(db.execUpdate("INSERT INTO t (name, n) VALUES (?, ?)", Array{"x", 2, "surplus"}));
  auto rows = db.execQuery("SELECT name, n FROM t ORDER BY id")->resultArray();
  ASSERT_TRUE(rows);
  // The first row has no "n" key because its missing argument was bound as NULL, and NULL columns
  // are left out. The integer 2 returns as 2.0 since column n is REAL.
  EXPECT_EQ(*rows, (Array{Dictionary{{"name", "only name"}}, Dictionary{{"name", "x"}, {"n", 2.0}}}));
}

// Holds because bindObject binds with SQLITE_TRANSIENT, so SQLite keeps its own copies. At 4096
// bytes the string lives on the heap, not inside the string object, so its memory really is
// released.
TEST_F(Database, TemporaryArgumentsOutliveTheirQuery) {
  // The argument array and its strings are gone before the rows are stepped.
  auto rs = db.execQuery("SELECT ?, ?", Array{std::string(4096, 'x'), Data(4096, 7)});
  ASSERT_TRUE(rs);
  std::string noise(4096, 'n');  // reuse of the freed memory would show here
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->stringForColumnIndex(0), std::string(4096, 'x'));
  EXPECT_EQ(rs->dataForColumnIndex(1), Data(4096, 7));
}

TEST_F(Database, ResultSetGetters) {
  // The two rows differ on purpose: the first has an empty blob, the second a NULL name and an
  // integer 7 that the REAL column turns into 7.0.
  ASSERT_TRUE(db.execUpdate("INSERT INTO t (name, blob, n) VALUES (?, ?, ?)", "a", Data{}, 2.5));
  ASSERT_TRUE(db.execUpdate("INSERT INTO t (name, blob, n) VALUES (NULL, ?, 7)", Data{9}));
  // Mixed-case aliases show that lookup by name ignores case while the dictionary keys keep the
  // spelling of the query.
  auto rs = db.execQuery("SELECT id AS RowID, name AS Name, blob, n FROM t ORDER BY id");
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->resultRowDictionary());  // before the first row
  EXPECT_EQ(rs->intForColumnIndex(0), 0);
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->columnIndexForName("rowid"), 0);
  EXPECT_EQ(rs->columnIndexForName("NAME"), 1);
  EXPECT_EQ(rs->columnIndexForName("missing"), -1);
  EXPECT_EQ(rs->stringForColumnName("name"), "a");
  EXPECT_EQ(rs->longLongForColumnName("ROWID"), 1);
  EXPECT_EQ(rs->doubleForColumnName("n"), 2.5);
  // 2.5 is not zero, so it reads as true.
  EXPECT_TRUE(rs->boolForColumnName("n"));
  EXPECT_FALSE(rs->dataForColumnName("blob"));  // an empty blob is nothing
  EXPECT_FALSE(rs->stringForColumnName("missing"));
  EXPECT_TRUE(rs->objectForColumnName("missing").isNull());
  EXPECT_FALSE(rs->dataForColumnIndex(-1));
  // The query has four columns, 0 to 3, so 4 is the first index past the end.
  EXPECT_FALSE(rs->stringForColumnIndex(4));
  // The empty blob is present here as empty Data, although dataForColumnName answers nothing for
  // it.
  EXPECT_EQ(*rs->resultRowDictionary(), (Dictionary{{"RowID", 1}, {"Name", "a"}, {"blob", Data{}}, {"n", 2.5}}));
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(*rs->resultRowDictionary(), (Dictionary{{"RowID", 2}, {"blob", Data{9}}, {"n", 7.0}}));  // NULL left out
  EXPECT_FALSE(rs->stringForColumnName("name"));
  EXPECT_EQ(rs->dataForColumnName("blob"), (Data{9}));
  EXPECT_EQ(rs->intForColumnName("n"), 7);
  EXPECT_FALSE(rs->next());
  // Stepping past the last row closes the result set, which also takes it off the connection's
  // list.
  EXPECT_TRUE(rs->isClosed());
  EXPECT_FALSE(db.hasOpenResultSet());
  EXPECT_FALSE(rs->resultRowDictionary());
}

// The argument works out to -9223372036854775808, whose absolute value does not fit a 64-bit
// integer. The query prepares without trouble and fails only when stepped, so the error is found
// on the result set.
TEST_F(Database, FailedStepIsTheResultSetsError) {
  auto rs = db.execQuery("SELECT abs(-9223372036854775807 - 1)");
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->resultArray());
  ASSERT_TRUE(rs->error());
  EXPECT_EQ(rs->error()->domain, "DornDatabase");
  EXPECT_EQ(rs->error()->code, SQLITE_ERROR);
  EXPECT_EQ(rs->error()->localizedDescription(), "integer overflow");
  EXPECT_TRUE(rs->isClosed());
}

TEST_F(Database, CloseClosesEveryResultSet) {
  ASSERT_TRUE(db.execUpdate("INSERT INTO t (name) VALUES ('a')"));
  auto first = db.execQuery("SELECT * FROM t");
  auto second = db.execQuery("SELECT * FROM t");
  EXPECT_TRUE(db.hasOpenResultSet());
  ASSERT_TRUE(db.close());
  EXPECT_TRUE(first->isClosed());
  EXPECT_TRUE(second->isClosed());
  // A closed result set answers false to next().
  EXPECT_FALSE(first->next());
  EXPECT_FALSE(db.hasOpenResultSet());
}

TEST_F(Database, CachedStatementIsNeverSharedWithAnOpenResultSet) {
  db.setIsCachedStatements(true);
  // With ids 1 to 3 stored, the bound lower limit decides which rows each result set sees: 1 gives
  // all three, 3 gives only the last.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db.execUpdate("INSERT INTO t (id) VALUES (?)", i));
  const char* sql = "SELECT id FROM t WHERE id >= ? ORDER BY id";
  auto outer = db.execQuery(sql, 1);
  ASSERT_TRUE(outer && outer->next());
  // prepare finds the cached entry in use and makes a second statement, which execQuery does not
  // cache because the text already has an entry.
  auto inner = db.execQuery(sql, 3);  // the same text while the first still steps
  ASSERT_TRUE(inner && inner->next());
  EXPECT_EQ(inner->intForColumnIndex(0), 3);
  // Reaching the end closes inner's own statement; the cached one used by outer is untouched.
  EXPECT_FALSE(inner->next());
  // The first result set goes on where it was, with its own arguments.
  EXPECT_EQ(outer->intForColumnIndex(0), 1);
  ASSERT_TRUE(outer->next());
  EXPECT_EQ(outer->intForColumnIndex(0), 2);
  // Clearing the cache leaves a result set that uses a cached statement able to go on.
  db.clearCachedStatements();
  ASSERT_TRUE(outer->next());
  EXPECT_EQ(outer->intForColumnIndex(0), 3);
  // Its statement left the cache with the clear above, so it is closed here rather than reset.
  outer.reset();
  // After both, the text is served again (from a fresh cache entry).
  EXPECT_EQ(db.execQuery(sql, 2)->resultArray()->size(), 2u);
  // Repeats the query so that it runs on the entry stored by the line above, whose result set is
  // already gone. Ids 2 and 3 give two rows again.
  EXPECT_EQ(db.execQuery(sql, 2)->resultArray()->size(), 2u);
}

TEST_F(Database, SecondBusyCloseIsReported) {
  // An unfinished backup keeps SQLite from closing the connection.
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &copy), SQLITE_OK);
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db.sqliteHandle(), "main");
  ASSERT_TRUE(backup);
  // One page is copied and SQLITE_OK, not SQLITE_DONE, means more remain: the schema and table t
  // take at least two pages. The backup therefore stays unfinished.
  ASSERT_EQ(sqlite3_backup_step(backup, 1), SQLITE_OK);
  // Finalizing leftover statements cannot help against a backup, so the second attempt inside
  // close() is busy as well.
  EXPECT_FALSE(db.close());
  EXPECT_EQ(errorCode(), SQLITE_BUSY);
  EXPECT_NE(db.sqliteHandle(), nullptr);  // still open, not leaked
  // The backup uses both connections, so it is finished before either is closed.
  sqlite3_backup_finish(backup);
  sqlite3_close(copy);
  EXPECT_TRUE(db.close());
  EXPECT_EQ(db.sqliteHandle(), nullptr);
}

// Each quote is doubled on its own, so two quotes become four. A number goes through its
// description, and null and the empty string both give "".
TEST(DornDatabaseStatic, SqlStringDoublesQuotes) {
  struct Case {
    Value value;
    const char* text;
  } cases[] = {{Value("it's"), "it''s"}, {Value("''"), "''''"}, {Value(), ""}, {Value(12), "12"}, {Value(""), ""}};
  for (const auto& c : cases) EXPECT_EQ(DornDatabase::sqlString(c.value), c.text);
}

}  // namespace
