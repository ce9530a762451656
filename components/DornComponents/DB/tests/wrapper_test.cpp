/*
 * Exercises DornDBWrapper against real SQLite databases. Each fixture test gets a fresh temporary
 * folder, one wrapper on a file in it, and tables created through that wrapper. Tests write in
 * inDatabase or inTransaction blocks, then check the outcome through values() and lastErrorCode(),
 * which enter the wrapper again with blocks of their own. Where isolation or locking matters, a
 * second wrapper on the same path supplies an independent connection to the same file. The last
 * test does without the fixture because it needs a database that cannot be opened.
 */
#include "components/DornComponents/DB/DornDBWrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/proc/Command.h"

namespace {

using platform::Array;
using platform::Value;

class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    wrapper->inDatabase([](DornDatabase& db) {
      ASSERT_TRUE(db.execUpdate("PRAGMA foreign_keys = ON"));
      ASSERT_TRUE(db.execUpdate("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
      // Being deferred, the reference is not checked by the INSERT but at COMMIT, which gives
      // FailedCommitIsReportedAndRolledBack a commit that fails after its statements succeeded.
      ASSERT_TRUE(db.execUpdate(
          "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
      ASSERT_TRUE(db.execUpdate("CREATE TABLE t (v TEXT)"));
    });
  }
  // Initialisation follows declaration order: path needs tmp, and wrapper needs path. Destruction
  // runs in reverse, so the fixture lets go of the wrapper before the folder goes.
  platform::testing::TempDir tmp;
  std::string path = tmp / "db/wrapper.sqlite";
  std::shared_ptr<DornDBWrapper> wrapper = DornDBWrapper::databaseWrapperWithPath(path);

  std::vector<std::string> values(DornDBWrapper& w) {
    std::vector<std::string> out;
    w.inDatabase([&](DornDatabase& db) {
      // Sorting by rowid returns the rows in insertion order, which the exact vector comparisons
      // rely on.
      auto rs = db.execQuery("SELECT v FROM t ORDER BY rowid");
      while (rs && rs->next()) out.push_back(rs->stringForColumnIndex(0).value_or("<null>"));
    });
    return out;
  }
  std::vector<std::string> values() { return values(*wrapper); }
  // Gives 0 when no error is recorded. The code is copied out inside the block, so the
  // DornDatabase reference is not used beyond it.
  int64_t lastErrorCode() {
    int64_t code = 0;
    wrapper->inDatabase([&](DornDatabase& db) { code = db.lastError() ? db.lastError()->code : 0; });
    return code;
  }
};

TEST_F(Wrapper, EachWrapperHasItsOwnQueue) {
  auto other = DornDBWrapper::databaseWrapperWithPath(path);
  EXPECT_EQ(wrapper->queueLabel(), "com.veltrano.dornsecure.db." + wrapper->description());
  EXPECT_NE(wrapper->queueLabel(), other->queueLabel());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that leaves the varying hexadecimal part open.
  EXPECT_EQ(wrapper->description().rfind("<DornDBWrapper: 0x", 0), 0u);
}

TEST_F(Wrapper, NestedBlocksRunInlineAndOtherThreadsWait) {
  std::vector<int> order;
  wrapper->inDatabase([&](DornDatabase& outer) {
    order.push_back(1);
    // The thread is already inside a block of this wrapper, so waiting for a queue turn would
    // deadlock. The nested call has to run inline and hand over the very same DornDatabase object.
    wrapper->inDatabase([&](DornDatabase& inner) {
      EXPECT_EQ(&inner, &outer);
      order.push_back(2);
    });
    wrapper->inTransaction([&](DornDatabase& db, bool&) { EXPECT_TRUE(db.execUpdate("INSERT INTO t VALUES ('n')")); });
    order.push_back(3);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Writers on several threads are serialised on the queue.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        wrapper->inDatabase([&](DornDatabase& db) { db.execUpdate("INSERT INTO t VALUES (?)", std::to_string(i)); });
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with ten inserts each make 40 rows, and the 'n' row from the nested transaction
  // makes 41. A lost or failed insert would lower the count.
  EXPECT_EQ(values().size(), 41u);
}

TEST_F(Wrapper, TransactionCommitsOrRollsBackAsTheBlockAsks) {
  EXPECT_TRUE(wrapper->inTransaction([](DornDatabase& db, bool&) { db.execUpdate("INSERT INTO t VALUES ('kept')"); }));
  // A rollback the block asked for still returns true: the result says whether the transaction
  // ended as requested, not whether its data was kept.
  EXPECT_TRUE(wrapper->inTransaction([](DornDatabase& db, bool& rollback) {
    db.execUpdate("INSERT INTO t VALUES ('dropped')");
    rollback = true;
  }));
  EXPECT_EQ(values(), (std::vector<std::string>{"kept"}));
}

TEST_F(Wrapper, NestedTransactionIsASavepoint) {
  EXPECT_TRUE(wrapper->inTransaction([&](DornDatabase& db, bool&) {
    db.execUpdate("INSERT INTO t VALUES ('outer')");
    // Rolling back the inner level undoes only what was written since its savepoint, so 'outer'
    // survives and the outer transaction stays open for the next insert.
    EXPECT_TRUE(wrapper->inTransaction([](DornDatabase& inner, bool& rollback) {
      inner.execUpdate("INSERT INTO t VALUES ('inner undone')");
      rollback = true;
    }));
    EXPECT_TRUE(wrapper->inTransaction([](DornDatabase& inner, bool&) { inner.execUpdate("INSERT INTO t VALUES ('inner')"); }));
    // The inner commit did not end the outer transaction: another connection sees nothing yet.
    auto reader = DornDBWrapper::databaseWrapperWithPath(path);
    // The read succeeds beside the open write because, with a rollback journal, the writer shuts
    // readers out only when it commits. values() drops its result set before returning, so no
    // shared lock is left to block the outer commit.
    EXPECT_TRUE(values(*reader).empty());
  }));
  EXPECT_EQ(values(), (std::vector<std::string>{"outer", "inner"}));
  // The outer rollback undoes released inner work too.
  wrapper->inTransaction([&](DornDatabase& db, bool& rollback) {
    // Releasing a savepoint merges its work into the enclosing transaction, so 'gone' shares the
    // fate of 'gone too' and the table keeps its two earlier rows.
    wrapper->inTransaction([](DornDatabase& inner, bool&) { inner.execUpdate("INSERT INTO t VALUES ('gone')"); });
    db.execUpdate("INSERT INTO t VALUES ('gone too')");
    rollback = true;
  });
  EXPECT_EQ(values(), (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(Wrapper, FailedCommitIsReportedAndRolledBack) {
  // A deferred foreign key fails only at the commit.
  EXPECT_FALSE(wrapper->inTransaction([](DornDatabase& db, bool&) {
    db.execUpdate("INSERT INTO t VALUES ('with the orphan')");
    // No parent row 42 exists, yet the insert itself succeeds. The violation stays pending until
    // the commit, whose failure also takes the valid row in t with it.
    EXPECT_TRUE(db.execUpdate("INSERT INTO child (parent) VALUES (42)"));
  }));
  // Read after inTransaction has returned, so the error of the failed commit has to outlive the
  // rollback that follows it.
  EXPECT_EQ(lastErrorCode(), SQLITE_CONSTRAINT);
  EXPECT_TRUE(values().empty());
  // The connection is out of the transaction: the next one works.
  EXPECT_TRUE(wrapper->inTransaction([](DornDatabase& db, bool&) { db.execUpdate("INSERT INTO t VALUES ('next')"); }));
  EXPECT_EQ(values(), (std::vector<std::string>{"next"}));
}

TEST_F(Wrapper, CommitBlockedByAReaderOnAnotherWrapperIsReported) {
  wrapper->inDatabase([](DornDatabase& db) { db.execUpdate("INSERT INTO t VALUES ('a')"); });
  auto reader = DornDBWrapper::databaseWrapperWithPath(path);
  // Declared outside the block so that the half-read statement, and the lock it holds, outlast the
  // reader's inDatabase call.
  std::unique_ptr<DornDBResultSet> open;
  reader->inDatabase([&](DornDatabase& db) {
    open = db.execQuery("SELECT v FROM t");
    ASSERT_TRUE(open && open->next());  // holds a shared lock
  });
  // The insert can go ahead beside a reader, but the commit needs an exclusive lock, which the
  // reader's shared lock denies.
  EXPECT_FALSE(wrapper->inTransaction([](DornDatabase& db, bool&) { db.execUpdate("INSERT INTO t VALUES ('b')"); }));
  EXPECT_EQ(lastErrorCode(), SQLITE_BUSY);
  // The result set belongs to the reader's connection, so it is released in a block of that
  // wrapper.
  reader->inDatabase([&](DornDatabase&) { open.reset(); });
  EXPECT_EQ(values(), (std::vector<std::string>{"a"}));
}

TEST_F(Wrapper, TransactionThatCannotBeginDoesNotRunItsBlock) {
  // With the connection closed the transaction cannot start, so the false result comes from the
  // begin and not from a commit.
  wrapper->inDatabase([](DornDatabase& db) { db.close(); });
  bool ran = false;
  EXPECT_FALSE(wrapper->inTransaction([&](DornDatabase&, bool&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(lastErrorCode(), 1001);
}

TEST_F(Wrapper, ExceptionInTheBlockRollsBack) {
  // The exception has to reach the caller with its type intact after the rollback. The second
  // transaction below then shows that none was left open.
  EXPECT_THROW(wrapper->inTransaction([](DornDatabase& db, bool&) {
    db.execUpdate("INSERT INTO t VALUES ('x')");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(values().empty());
  EXPECT_TRUE(wrapper->inTransaction([](DornDatabase& db, bool&) { db.execUpdate("INSERT INTO t VALUES ('y')"); }));
}

TEST_F(Wrapper, JournalModeSettingsAndCheckpoint) {
  EXPECT_EQ(wrapper->journalMode(), DornDBJournalModeDelete);
  EXPECT_EQ(wrapper->walAutoCheckPointLogPages(), 1000u);
  EXPECT_FALSE(wrapper->setWalAutoCheckPointLogPages(500));  // only in WAL mode
  EXPECT_FALSE(wrapper->setJournalMode(6));
  ASSERT_TRUE(wrapper->setJournalMode(DornDBJournalModeWAL));
  EXPECT_EQ(wrapper->journalMode(), DornDBJournalModeWAL);
  ASSERT_TRUE(wrapper->setWalAutoCheckPointLogPages(500));
  // Asking SQLite itself shows that the setting reached the connection and was not merely
  // remembered by the wrapper.
  wrapper->inDatabase([](DornDatabase& db) {
    auto rs = db.execQuery("PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(rs && rs->next());
    EXPECT_EQ(rs->intForColumnIndex(0), 500);
    db.execUpdate("INSERT INTO t VALUES ('w')");
  });
  // Checked while the wrapper is still open, because SQLite normally deletes the -wal file when
  // the last connection closes.
  EXPECT_TRUE(platform::fs::exists(path + "-wal"));
  EXPECT_TRUE(wrapper->walCheckPoint());
  EXPECT_EQ(DornDBWrapper(path).journalMode(), DornDBJournalModeWAL);  // stored in the file

  // A database that cannot take WAL keeps the mode it has.
  DornDBWrapper memory(":memory:");
  EXPECT_EQ(memory.journalMode(), DornDBJournalModeMemory);
  // An in-memory database supports only the MEMORY and OFF modes. SQLite answers the request with
  // the mode still in force rather than with an error, and the wrapper has to turn that into
  // false.
  EXPECT_FALSE(memory.setJournalMode(DornDBJournalModeWAL));
  EXPECT_EQ(memory.journalMode(), DornDBJournalModeMemory);
  EXPECT_TRUE(memory.setJournalMode(DornDBJournalModeOff));
}

TEST_F(Wrapper, CachedStatementClosedEarlyHoldsNoLock) {
  // A cached statement outlives its result set, so closing the result set does not by itself
  // dispose of the statement and its read lock.
  wrapper->setIsCachedStatements(true);
  EXPECT_TRUE(wrapper->isCachedStatements());
  wrapper->inDatabase([](DornDatabase& db) {
    db.execUpdate("INSERT INTO t VALUES ('a')");
    db.execUpdate("INSERT INTO t VALUES ('b')");
    auto rs = db.execQuery("SELECT v FROM t");
    ASSERT_TRUE(rs && rs->next());
    rs->close();  // one row left: the cached statement is reset, not left mid-step
  });
  auto writer = DornDBWrapper::databaseWrapperWithPath(path);
  // This commit needs the exclusive lock, so it would fail if the first wrapper, still open, kept
  // a shared one.
  EXPECT_TRUE(writer->inTransaction([](DornDatabase& db, bool&) { db.execUpdate("INSERT INTO t VALUES ('c')"); }));
}

TEST_F(Wrapper, FileIsARealSqliteDatabase) {
  wrapper->inDatabase([](DornDatabase& db) {
    ASSERT_TRUE(db.execUpdate("INSERT INTO t VALUES (?)", "written by the wrapper"));
  });
  // The command-line tool is a separate process, so it sees only what was really committed to the
  // file.
  auto read = platform::proc::runCommand({"sqlite3", path, "SELECT v FROM t;"});
  ASSERT_TRUE(read && read->succeeded()) << (read ? read->standardError : "");
  EXPECT_EQ(read->standardOutput, "written by the wrapper\n");
  auto write = platform::proc::runCommand({"sqlite3", path, "INSERT INTO t VALUES ('written by sqlite3');"});
  ASSERT_TRUE(write && write->succeeded());
  // The wrapper's connection was open throughout and still has to pick up the row another process
  // added.
  EXPECT_EQ(values(), (std::vector<std::string>{"written by the wrapper", "written by sqlite3"}));
}

TEST(WrapperOpen, FailedOpenShowsInLaterStatements) {
  platform::testing::TempDir tmp;
  // A plain file stands where the path needs a folder, so the database can be neither created nor
  // opened. Construction goes through all the same, and the failure surfaces with the first
  // statement.
  platform::testing::writeFile(tmp / "file", "");
  DornDBWrapper broken(tmp / "file/under/a/file.db");
  broken.inDatabase([](DornDatabase& db) {
    EXPECT_FALSE(db.execUpdate("SELECT 1"));
    EXPECT_EQ(db.lastError()->code, 1001);
  });
}

}  // namespace
