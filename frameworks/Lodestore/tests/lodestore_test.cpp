/*
 * Checks Table and Database against real SQLite files: binding and reading back values, ordering,
 * streaming filtered by a side table, refusal of unknown names, transactions and savepoints, kept
 * statements, file modes and the page cache's bound. The fixture gives each test a new database in
 * its own folder with one table in it, so tests share no rows and don't depend on their order.
 * Tests write through a Table and then judge the result by reading rows back or counting them. A
 * Table refers to its Database, so tables are dropped before the database they came from.
 */
#include "frameworks/Lodestore/Lodestore.h"
#include "platform/testing/TempFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

using lode::ColumnType;
using lode::Database;
using lode::Row;
using platform::Value;

namespace {

// Covers the four storage kinds, plus a one-column and a two-column index. There is no
// autoincrement key, so rows hold only what the tests put in them.
const lode::Schema kSchema{
    {{"path", ColumnType::Text}, {"md5", ColumnType::Text}, {"n", ColumnType::Integer},
     {"t", ColumnType::Real}, {"blob", ColumnType::Blob}},
    {{"md5"}, {"path", "md5"}},
};

class LodestoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests use db_ and table_ without
  // null checks. TearDown still runs then, and resetting a null pointer does nothing.
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("lodestore");
    path_ = dir_ + "/test.db";
    db_ = Database::open(path_);
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->createTable("Things", kSchema));
    table_ = db_->table("Things", kSchema);
    ASSERT_TRUE(table_);
  }
  void TearDown() override {
    // The order matters: table_ holds a reference to *db_, and the database must be closed before
    // its folder is deleted.
    table_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Fills every column of kSchema. The blob starts with a zero byte and ends with 0xff, so it
  // comes back whole only if it is handled by length as bytes, not as text.
  static Row row(const std::string& path, const std::string& md5, int64_t n, double t = 0) {
    Row r;
    r.set("path", path);
    r.set("md5", md5);
    r.set("n", n);
    r.set("t", t);
    r.set("blob", Value(platform::Data{0, 1, 2, 0xff}));
    return r;
  }

  std::string dir_, path_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<lode::Table> table_;
};

TEST_F(LodestoreTest, InsertAndQueryBindPathsWithQuotesAsPlainValues) {
  // Holds both kinds of quote and the end of a statement: pasted into SQL it would close the
  // literal, while bound it is plain text. The second row shares md5 "aa", so only the path
  // condition can narrow the result to one row.
  const std::string tricky = "/Users/o'brien/\"x\"'); DROP TABLE Things; --";
  ASSERT_TRUE(table_->insert(row(tricky, "aa", 1)));
  ASSERT_TRUE(table_->insert(row("/other", "aa", 2)));
  auto rows = table_->where({{"path", tricky}, {"md5", "aa"}});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0]["path"].asString(), tricky);
  EXPECT_EQ((*rows)[0]["n"].int64Value(), 1);
  EXPECT_EQ(*(*rows)[0]["blob"].asData(), (platform::Data{0, 1, 2, 0xff}));
  EXPECT_EQ(table_->count(), 2);
  EXPECT_EQ(db_->count("Things"), 2);
}

TEST_F(LodestoreTest, OrderUpdateDeleteAndCount) {
  // The t values 10, 30, 20 make the descending order /b, /c, /a, which differs from the order of
  // insertion and from the order of paths.
  ASSERT_TRUE(table_->insert(row("/a", "m1", 1, 10)));
  ASSERT_TRUE(table_->insert(row("/b", "m1", 2, 30)));
  ASSERT_TRUE(table_->insert(row("/c", "m2", 3, 20)));
  auto ordered = table_->orderBy("t", true);
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 3u);
  EXPECT_EQ(*(*ordered)[0]["path"].asString(), "/b");
  EXPECT_EQ(*(*ordered)[1]["path"].asString(), "/c");
  EXPECT_EQ(*(*ordered)[2]["path"].asString(), "/a");

  // Only the listed column has to be in the row given to update(). Both m1 rows go to 7 while /c
  // keeps 3, hence the count of 2.
  Row values;
  values.set("n", int64_t(7));
  ASSERT_TRUE(table_->update({"n"}, values, {{"md5", "m1"}}));
  EXPECT_EQ(table_->count({{"n", int64_t(7)}}), 2);

  // Conditions are joined by AND: /b shares md5 m1 but has another path, so it stays and is the
  // one m1 row left.
  ASSERT_TRUE(table_->deleteWhere({{"path", "/a"}, {"md5", "m1"}}));
  EXPECT_EQ(table_->count(), 2);
  EXPECT_EQ(table_->count({{"md5", "m1"}}), 1);
}

// A streamed query gives the listed columns in the same order as where(), ties newest first by
// insertion, filtered by a side table's value with rows lacking a side row taken as whenMissing.
TEST_F(LodestoreTest, EachStreamsColumnsFilteredBySideTableValues) {
  const lode::Schema sideSchema{{{"path", ColumnType::Text}, {"md5", ColumnType::Text}, {"owner", ColumnType::Integer}}, {}};
  ASSERT_TRUE(db_->createTable("Owners", sideSchema));
  auto side = db_->table("Owners", sideSchema);
  ASSERT_TRUE(side);
  // The seeds cover the edge cases: /b and /d tie at t = 30, /d gets no side row at all, and /e
  // has a side row whose owner is 0.
  struct Seed {
    const char* path;
    const char* md5;
    double t;
    std::optional<int64_t> owner;
  } seeds[] = {{"/a", "m1", 10, 1}, {"/b", "m1", 30, 2}, {"/c", "m2", 20, 1}, {"/d", "m3", 30, std::nullopt},
               {"/e", "m4", 5, 0}};
  for (const auto& s : seeds) {
    // n repeats t as an integer, so the callback below can check that cursor positions follow the
    // order of the requested columns.
    ASSERT_TRUE(table_->insert(row(s.path, s.md5, int64_t(s.t), s.t)));
    if (!s.owner) continue;
    Row o;
    o.set("path", s.path);
    o.set("md5", s.md5);
    o.set("owner", *s.owner);
    ASSERT_TRUE(side->insert(o));
  }
  auto paths = [&](const lode::SideMatch* match, const std::vector<lode::Eq>& conditions = {}) {
    std::vector<std::string> out;
    bool ok = table_->each({"path", "n", "t"}, conditions, "t", true, match, [&](const lode::Cursor& c) {
      EXPECT_EQ(c.int64(1), int64_t(c.real(2)));
      // Copies the text into a std::string, because the view is valid only during this call.
      out.emplace_back(c.text(0));
      return true;
    });
    EXPECT_TRUE(ok);
    return out;
  };
  auto matching = [&](int64_t owner) {
    // Holds a plain pointer to side, which must outlive the match. A missing side row counts as
    // owner 0.
    return lode::SideMatch{side.get(), {"path", "md5"}, "owner", Value(owner), Value(int64_t(0))};
  };
  std::vector<std::string> everyone;
  auto ordered = table_->orderBy("t", true);
  ASSERT_TRUE(ordered);
  for (const auto& r : *ordered) everyone.push_back(*r["path"].asString());
  // each() must agree with where()'s ordering, ties included. With t descending, /d comes before
  // /b because it was inserted later and so has the higher rowid.
  EXPECT_EQ(paths(nullptr), everyone);
  EXPECT_EQ(paths(nullptr), (std::vector<std::string>{"/d", "/b", "/c", "/a", "/e"}));
  // Owner 0 finds /d through whenMissing and /e through its stored 0. Owner 9 equals neither a
  // stored value nor whenMissing, so nothing passes.
  struct Case {
    int64_t owner;
    std::vector<std::string> rows;
  } cases[] = {{1, {"/c", "/a"}}, {2, {"/b"}}, {0, {"/d", "/e"}}, {9, {}}};
  for (const auto& c : cases) {
    auto m = matching(c.owner);
    EXPECT_EQ(paths(&m), c.rows) << c.owner;
  }
  // The side match leaves /c and /a, and the md5 condition then keeps only /c.
  auto one = matching(1);
  EXPECT_EQ(paths(&one, {{"md5", "m2"}}), std::vector<std::string>{"/c"});

  // Stopping early, and a NULL column read as empty.
  ASSERT_TRUE(table_->insert(Row{}));
  // The row just inserted is NULL in every column, and SQLite sorts NULL first in ascending order,
  // so it is the first one streamed. Returning false stops after it, yet each() still reports
  // true: stopping early is not a failure.
  int seen = 0;
  EXPECT_TRUE(table_->each({"path", "n"}, {}, "t", false, nullptr, [&](const lode::Cursor& c) {
    EXPECT_TRUE(c.isNull(0));
    EXPECT_EQ(c.text(0), "");
    EXPECT_EQ(c.int64(1), 0);
    ++seen;
    return false;
  }));
  EXPECT_EQ(seen, 1);

  // Names outside either schema are refused before anything runs.
  auto never = [](const lode::Cursor&) {
    // Reached only if a refused query hands out a row, which fails the test whatever each()
    // returns.
    ADD_FAILURE();
    return true;
  };
  // Each copy starts from a match that works and is spoiled in one place, so a refusal can only
  // come from that one change.
  lode::SideMatch badKey = one, badColumn = one, otherSide = one;
  badKey.keys = {"path\" OR 1=1 --"};
  badColumn.column = "nope";
  otherSide.side = nullptr;
  EXPECT_FALSE(table_->each({"nope"}, {}, "t", true, nullptr, never));
  EXPECT_FALSE(table_->each({"path"}, {{"nope", 1}}, "t", true, nullptr, never));
  EXPECT_FALSE(table_->each({"path"}, {}, "nope", true, nullptr, never));
  // An empty column list is refused too, although it names nothing unknown.
  EXPECT_FALSE(table_->each({}, {}, "t", true, nullptr, never));
  for (const auto* m : {&badKey, &badColumn, &otherSide}) EXPECT_FALSE(table_->each({"path"}, {}, "t", true, m, never));
}

TEST_F(LodestoreTest, UnknownColumnsAreRefused) {
  // Tests the optional, not the vector: a refused query gives no result at all, which differs from
  // an empty list of rows.
  EXPECT_FALSE(table_->where({{"nope", 1}}));
  EXPECT_FALSE(table_->orderBy("nope", false));
  // Complete except for the extra column, so insert() must refuse the whole row and not drop the
  // unknown value.
  Row bad = row("/a", "m", 1);
  bad.set("nope", 1);
  EXPECT_FALSE(table_->insert(bad));
  EXPECT_FALSE(table_->update({"nope"}, bad, {}));
  EXPECT_FALSE(table_->deleteWhere({{"path\" OR 1=1 --", 1}}));
  EXPECT_FALSE(db_->table("Missing", kSchema));
  // table() checks the requested schema against the stored table, so asking for a column the table
  // lacks gives null even though the name exists.
  lode::Schema wider = kSchema;
  wider.columns.push_back({"extra", ColumnType::Text});
  EXPECT_FALSE(db_->table("Things", wider));
}

TEST_F(LodestoreTest, RollbackUndoesAndCommitKeeps) {
  ASSERT_TRUE(db_->beginTransaction());
  EXPECT_TRUE(db_->inTransaction());
  ASSERT_TRUE(table_->insert(row("/a", "m", 1)));
  ASSERT_TRUE(db_->rollbackTransaction());
  EXPECT_EQ(table_->count(), 0);

  ASSERT_TRUE(db_->beginTransaction());
  ASSERT_TRUE(table_->insert(row("/a", "m", 1)));
  ASSERT_TRUE(db_->commitTransaction());
  EXPECT_FALSE(db_->inTransaction());
  EXPECT_FALSE(db_->commitTransaction());  // nothing to commit

  // Survives closing and opening again.
  table_.reset();
  // open() runs before the assignment destroys the old Database, so two connections to the file
  // overlap briefly. table_ was reset first because it refers to the old one, and the count below
  // goes through the new one.
  db_ = Database::open(path_);
  ASSERT_TRUE(db_);
  table_ = db_->table("Things", kSchema);
  ASSERT_TRUE(table_);
  EXPECT_EQ(table_->count(), 1);
}

TEST_F(LodestoreTest, ASavepointRolledBackUndoesOnlyWhatFollowedIt) {
  ASSERT_TRUE(db_->beginTransaction());
  ASSERT_TRUE(table_->insert(row("/kept", "m", 1)));
  ASSERT_TRUE(db_->savepoint("one"));
  ASSERT_TRUE(table_->insert(row("/dropped", "m", 2)));
  ASSERT_TRUE(db_->rollbackToSavepoint("one"));
  // The same name can be used again because rolling back to a savepoint also releases it.
  ASSERT_TRUE(db_->savepoint("one"));
  ASSERT_TRUE(table_->insert(row("/also kept", "m", 3)));
  ASSERT_TRUE(db_->releaseSavepoint("one"));
  ASSERT_TRUE(db_->commitTransaction());
  auto rows = table_->where({}, "n");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0]["path"].asString(), "/kept");
  EXPECT_EQ(*(*rows)[1]["path"].asString(), "/also kept");
}

// Statements are kept prepared: the same query inside another's rows, and again after a change of
// the table's schema, reads what is there.
TEST_F(LodestoreTest, KeptStatementsServeNestedQueriesAndSurviveSchemaChanges) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(table_->insert(row("/p" + std::to_string(i), "m", i)));
  int outer = 0, inner = 0;
  // Both queries have the same SQL text, so the inner one asks for a statement that is still being
  // stepped. If it shared that statement, it would reset the outer query's position; three outer
  // rows times three inner rows must give 9.
  ASSERT_TRUE(table_->each({"path"}, {{"md5", "m"}}, "n", false, nullptr, [&](const lode::Cursor&) {
    ++outer;
    // The inner result doubles as the outer callback's answer, so a failed inner query would stop
    // the outer loop and leave outer below 3.
    return table_->each({"path"}, {{"md5", "m"}}, "n", false, nullptr, [&](const lode::Cursor&) {
      ++inner;
      return true;
    });
  }));
  EXPECT_EQ(outer, 3);
  EXPECT_EQ(inner, 9);
  EXPECT_EQ(table_->count({{"md5", "m"}}), 3);
  // The table exists already, so this only adds the index on n. That changes the database's schema
  // under statements already prepared, and the insert and count that follow must still work.
  ASSERT_TRUE(db_->createTable("Things", lode::Schema{kSchema.columns, {{"md5"}, {"path", "md5"}, {"n"}}}));
  ASSERT_TRUE(table_->insert(row("/p3", "m", 3)));
  EXPECT_EQ(table_->count({{"md5", "m"}}), 4);
  // More distinct statements than are kept: the older ones go, every query still answers.
  std::vector<std::unique_ptr<lode::Table>> tables;
  // Makes 72 tables, 8 more than the limit of 64. Each has its own insert and count text, so
  // earlier statements are pushed out and must be prepared again when next asked for.
  for (size_t i = 0; i < Database::kMaxStatements + 8; ++i) {
    const std::string name = "T" + std::to_string(i);
    ASSERT_TRUE(db_->createTable(name, kSchema));
    tables.push_back(db_->table(name, kSchema));
    ASSERT_TRUE(tables.back() && tables.back()->insert(row("/x", "m", int64_t(i))));
  }
  for (auto& t : tables) EXPECT_EQ(t->count({{"md5", "m"}}), 1);
  EXPECT_EQ(table_->count({{"md5", "m"}}), 4);
}

TEST_F(LodestoreTest, DurableModeAndPrivateFiles) {
  // Writing first, with db_ left open, keeps the -wal and -shm files in place: SQLite normally
  // removes them when the last connection closes.
  ASSERT_TRUE(table_->insert(row("/a", "m", 1)));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    std::string p = path_ + suffix;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // Reads the mode through a separate plain connection. WAL mode is recorded in the database file,
  // so this shows what the file holds and not just a setting of db_.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// Many rows written and read fill the page cache only up to its bound; released, the cache lets go
// of its pages and every row reads back from the file.
TEST_F(LodestoreTest, ThePageCacheIsBoundedAndReleased) {
  // One transaction spares a synced commit for each of the 20000 inserts. The path and md5 texts
  // alone come to about 1.09 million bytes, more than the 1048576 of kCacheBytes, so the cache has
  // to evict pages.
  ASSERT_TRUE(db_->beginTransaction());
  for (int i = 0; i < 20000; ++i)
    ASSERT_TRUE(table_->insert(row("/srv/data/d" + std::to_string(i % 10) + "/file-" + std::to_string(i), std::string(32, 'a' + i % 26), i)));
  ASSERT_TRUE(db_->commitTransaction());
  ASSERT_EQ(table_->orderBy("n", true)->size(), 20000u);
  const size_t filled = db_->cacheBytes();
  // Shows that the cache really filled, without which the upper bound and the drop after the
  // release would prove little.
  EXPECT_GT(filled, size_t(Database::kCacheBytes) / 2);
  EXPECT_LE(filled, size_t(Database::kCacheBytes) * 5 / 4);  // the bound, and the cache's own bookkeeping

  db_->releaseMemory();
  EXPECT_LT(db_->cacheBytes(), filled / 8);
  // n is the loop index, so exactly one row matches, and 12345 % 10 = 5 puts it in folder d5.
  auto rows = table_->where({{"n", Value(int64_t(12345))}});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(*(*rows)[0]["path"].asString(), "/srv/data/d5/file-12345");
  EXPECT_EQ(table_->count(), 20000);
}

TEST_F(LodestoreTest, NullsReadBackAsNull) {
  // Only path is set; the insert must store the other columns as NULL, not as an empty text or
  // blob.
  Row r;
  r.set("path", "/a");
  ASSERT_TRUE(table_->insert(r));
  auto rows = table_->where({{"path", "/a"}});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_TRUE((*rows)[0]["md5"].isNull());
  EXPECT_TRUE((*rows)[0]["blob"].isNull());
}

// Needs no fixture, as no database comes into being: SQLite can create a file but not the folder
// it belongs in.
TEST(LodestoreOpen, FailsForAnUnusablePath) {
  EXPECT_FALSE(Database::open("/nonexistent-dir-for-lodestore/x.db"));
}

}  // namespace
