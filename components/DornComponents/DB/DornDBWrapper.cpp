/*
 * Runs work on one SQLite connection through a serial queue and adds nested transactions and
 * journal settings on top. Calls such as inDatabase, inTransaction and walCheckPoint pass a lambda
 * to dispatchDBQueueWithBlock, which runs it in place when already on the queue and otherwise
 * waits for the queue, so answers come back through captured locals. A transaction or a savepoint
 * is chosen by asking SQLite for its autocommit state. The journal mode, checkpoint size and cache
 * flag are kept as atomics beside the connection, so their getters answer without the queue.
 */
#include "components/DornComponents/DB/DornDBWrapper.h"

#include <array>
#include <cstdio>

using platform::dispatch::Queue;

namespace {

// Both tables are indexed by the DornDBJournalMode values, so their order must follow the enum:
// "wal" sits at index 1, which is DornDBJournalModeWAL.
constexpr std::array<const char*, 6> kModeNames = {"delete", "wal", "truncate", "persist", "memory", "off"};
constexpr std::array<const char*, 6> kModeWords = {"DELETE", "WAL", "TRUNCATE", "PERSIST", "MEMORY", "OFF"};

// Folds ASCII capitals and returns the index of the match: "WAL" becomes "wal" and gives 1. Null
// or unknown text falls back to mode 0.
int modeFromText(const unsigned char* text) {
  if (!text) return DornDBJournalModeDelete;
  std::string lower(reinterpret_cast<const char*>(text));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (size_t i = 0; i < kModeNames.size(); ++i) {
    if (lower == kModeNames[i]) return int(i);
  }
  return DornDBJournalModeDelete;
}

std::string wrapperDescription(const void* self) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<DornDBWrapper: %p>", self);
  return buf;
}

}  // namespace

// Initializers run in member order, so mDB_ takes its copy of path before dbPath_ moves it away.
DornDBWrapper::DornDBWrapper(std::string path)
    : mDB_(std::make_unique<DornDatabase>(path)),
      queue_(Queue::serial("com.veltrano.dornsecure.db." + wrapperDescription(this))),
      dbPath_(std::move(path)) {
  (void)mDB_->open();
  // The key must be set before the queue is first used. Without it a nested call would not
  // recognise its own queue and would wait for the block it is running in.
  queue_.setSpecific(&queueKey_, this);
  dispatchDBQueueWithBlock([&] { journalMode_ = readJournalMode(); });
}

std::shared_ptr<DornDBWrapper> DornDBWrapper::databaseWrapperWithPath(std::string path) {
  return std::make_shared<DornDBWrapper>(std::move(path));
}

DornDBWrapper::~DornDBWrapper() { mDB_->close(); }

std::string DornDBWrapper::description() const { return wrapperDescription(this); }

void DornDBWrapper::dispatchDBQueueWithBlock(const std::function<void()>& block) {
  if (Queue::getSpecific(&queueKey_) == this) {
    block();
    return;
  }
  // The block may drop the last outside reference, so this one holds the wrapper until sync
  // returns. During construction no shared pointer owns the object yet; lock() then gives null.
  std::shared_ptr<DornDBWrapper> keepAlive = weak_from_this().lock();
  queue_.sync(block);
}

void DornDBWrapper::inDatabase(const std::function<void(DornDatabase&)>& block) {
  dispatchDBQueueWithBlock([&] { block(*mDB_); });
}

bool DornDBWrapper::finishTransaction(DornDatabase& db, bool rollback) {
  sqlite3* handle = db.sqliteHandle();
  if (rollback) {
    // SQLite may have ended the transaction itself (a failed statement with ROLLBACK conflict
    // resolution): then the work is undone already.
    if (handle && sqlite3_get_autocommit(handle)) return true;
    return db.execUpdate("rollback transaction");
  }
  if (db.execUpdate("commit transaction")) return true;
  // Copied before the rollback, because a successful execUpdate clears lastError_ and the reason
  // for the failed commit would be lost.
  std::optional<platform::Error> failure = db.lastError();
  if (db.sqliteHandle() && !sqlite3_get_autocommit(db.sqliteHandle())) (void)db.execUpdate("rollback transaction");
  db.lastError_ = failure;
  return false;
}

bool DornDBWrapper::finishSavepoint(DornDatabase& db, const std::string& name, bool rollback) {
  // Rolling back to a savepoint leaves it on SQLite's stack, so the release below is needed in
  // both cases.
  if (rollback && !db.execUpdate("rollback transaction to savepoint " + name)) return false;
  return db.execUpdate("release savepoint " + name);
}

bool DornDBWrapper::inTransaction(const std::function<void(DornDatabase&, bool& rollback)>& block) {
  bool result = false;
  dispatchDBQueueWithBlock([&] {
    DornDatabase& db = *mDB_;
    // Autocommit is off while a transaction is open, so this also notices one begun with plain
    // SQL, which savepointDepth_ does not count.
    const bool nested = db.sqliteHandle() && !sqlite3_get_autocommit(db.sqliteHandle());
    // Inside one outer inTransaction the depth is 1 and the name becomes dorn_savepoint_2; the
    // next level gets dorn_savepoint_3.
    const std::string savepoint = "dorn_savepoint_" + std::to_string(savepointDepth_ + 1);
    if (!db.execUpdate(nested ? "savepoint " + savepoint : std::string("begin transaction"))) return;
    ++savepointDepth_;
    // The destructor lowers the depth on a normal return and on a throw alike.
    struct Depth {
      int& depth;
      ~Depth() { --depth; }
    } depth{savepointDepth_};
    bool rollback = false;
    try {
      block(db, rollback);
    } catch (...) {
      if (nested) {
        (void)finishSavepoint(db, savepoint, true);
      } else {
        (void)finishTransaction(db, true);
      }
      throw;
    }
    result = nested ? finishSavepoint(db, savepoint, rollback) : finishTransaction(db, rollback);
  });
  return result;
}

int DornDBWrapper::readJournalMode() {
  sqlite3* handle = mDB_->sqliteHandle();
  if (!handle) return DornDBJournalModeDelete;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, "PRAGMA journal_mode;", -1, &stmt, nullptr) != SQLITE_OK) {
    mDB_->setSqliteError();
    sqlite3_finalize(stmt);
    return DornDBJournalModeDelete;
  }
  int mode = DornDBJournalModeDelete;
  if (sqlite3_step(stmt) == SQLITE_ROW) mode = modeFromText(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return mode;
}

bool DornDBWrapper::setJournalMode(int mode) {
  // Keeps the kModeWords lookup below in bounds.
  if (mode < 0 || mode >= int(kModeWords.size())) return false;
  if (mode == journalMode_) return true;
  bool ok = false;
  dispatchDBQueueWithBlock([&] {
    sqlite3* handle = mDB_->sqliteHandle();
    if (!handle) {
      mDB_->setError(DornDatabaseErrorNotOpen, "Error: Not available database connection.");
      return;
    }
    std::string sql = std::string("PRAGMA journal_mode=") + kModeWords[size_t(mode)] + ";";
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
      mDB_->setSqliteError();
      sqlite3_finalize(stmt);
      return;
    }
    // The text belongs to the statement, so it is read before the finalize.
    journalMode_ = modeFromText(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    ok = journalMode_ == mode;
  });
  return ok;
}

bool DornDBWrapper::setWalAutoCheckPointLogPages(unsigned long pages) {
  if (journalMode_ != DornDBJournalModeWAL) return false;
  if (pages == walAutoCheckPointLogPages_) return true;
  bool ok = false;
  dispatchDBQueueWithBlock([&] {
    sqlite3* handle = mDB_->sqliteHandle();
    if (!handle) return;
    std::string sql = "PRAGMA wal_autocheckpoint=" + std::to_string(pages) + ";";
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      mDB_->setSqliteError();
      return;
    }
    walAutoCheckPointLogPages_ = pages;
    ok = true;
  });
  return ok;
}

bool DornDBWrapper::walCheckPoint() {
  bool ok = false;
  dispatchDBQueueWithBlock([&] {
    sqlite3* handle = mDB_->sqliteHandle();
    // Passive mode copies what it can without waiting for readers or writers, so success does not
    // mean the whole log was moved.
    ok = handle && sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
  });
  return ok;
}

void DornDBWrapper::setIsCachedStatements(bool cached) {
  if (cached == isCachedStatements_) return;
  dispatchDBQueueWithBlock([&] { mDB_->setIsCachedStatements(cached); });
  isCachedStatements_ = cached;
}
