// A database connection behind its own serial queue: the class the rest of the system creates.
//
// Every call runs its work on the wrapper's queue and returns when it is done. A call made from a
// block already running on this wrapper's queue (the queue carries this wrapper's queue-specific
// key) runs at once on the caller's stack, so inDatabase and inTransaction may be nested inside each
// other's blocks on one wrapper. A wrapper held by shared pointers keeps itself alive until the
// block has run.
//
// inTransaction: "begin transaction", the block with a rollback flag that starts false, then
// "rollback transaction" when the block set the flag, else "commit transaction". Each of those
// statements is checked: when the transaction cannot begin the block does not run; when the commit
// fails the transaction is rolled back; both answer false with the error in the connection's
// lastError(). A transaction opened inside another (a nested inTransaction, or inside work that
// already began one) is a savepoint: its commit releases the savepoint into the outer transaction,
// its rollback undoes only its own work, and only the outermost commit makes the work durable.
// An exception leaving the block rolls the transaction (or savepoint) back and goes on to the caller.
//
// Journal mode: 0 DELETE, 1 WAL, 2 TRUNCATE, 3 PERSIST, 4 MEMORY, 5 OFF, read from the database
// when the wrapper is made; setJournalMode records the mode SQLite answers (a database that cannot
// take the mode, such as an in-memory one asked for WAL, keeps its own and the call answers false).
//
// Thread-safety: every member may be called from any thread. The connection given to the blocks
// (and database()) is to be used only inside them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "components/DornComponents/DB/DornDatabase.h"
#include "platform/dispatch/Queue.h"

enum DornDBJournalMode : int {
  DornDBJournalModeDelete = 0,
  DornDBJournalModeWAL = 1,
  DornDBJournalModeTruncate = 2,
  DornDBJournalModePersist = 3,
  DornDBJournalModeMemory = 4,
  DornDBJournalModeOff = 5,
};

class DornDBWrapper : public std::enable_shared_from_this<DornDBWrapper> {
 public:
  // Opens the connection (a failed open is not reported here: later statements fail with error
  // 1001 or SQLite's error), makes the queue and reads the journal mode.
  explicit DornDBWrapper(std::string path);
  static std::shared_ptr<DornDBWrapper> databaseWrapperWithPath(std::string path);
  ~DornDBWrapper();
  DornDBWrapper(const DornDBWrapper&) = delete;
  DornDBWrapper& operator=(const DornDBWrapper&) = delete;

  void inDatabase(const std::function<void(DornDatabase&)>& block);
  // True when the transaction ended as the block asked (committed, or rolled back on its flag).
  bool inTransaction(const std::function<void(DornDatabase&, bool& rollback)>& block);

  DornDatabase& database() { return *mDB_; }
  const std::string& dbPath() const { return dbPath_; }

  int journalMode() const { return journalMode_; }
  // True when the database is in mode afterwards.
  bool setJournalMode(int mode);
  unsigned long walAutoCheckPointLogPages() const { return walAutoCheckPointLogPages_; }
  // Acts only in WAL mode and for a new value; true when the value is in effect afterwards.
  bool setWalAutoCheckPointLogPages(unsigned long pages);
  // A checkpoint of the main database; true when SQLite reports success.
  bool walCheckPoint();
  bool isCachedStatements() const { return isCachedStatements_; }
  void setIsCachedStatements(bool cached);

  void dispatchDBQueueWithBlock(const std::function<void()>& block);

  // A date that nothing in the system sets.
  std::optional<platform::Date> lastWalCheckDate;

  // "<DornDBWrapper: 0x...>"
  std::string description() const;
  const std::string& queueLabel() const { return queue_.label(); }

 private:
  int readJournalMode();
  bool finishTransaction(DornDatabase& db, bool rollback);
  bool finishSavepoint(DornDatabase& db, const std::string& name, bool rollback);

  std::unique_ptr<DornDatabase> mDB_;
  platform::dispatch::Queue queue_;
  const std::string dbPath_;
  std::atomic<int> journalMode_ = DornDBJournalModeDelete;
  std::atomic<unsigned long> walAutoCheckPointLogPages_ = 1000;
  std::atomic<bool> isCachedStatements_ = false;
  int savepointDepth_ = 0;
  const char queueKey_ = 0;  // its address marks this wrapper's queue
};
