/*
 * Keeps the scan history in two tables of one database, one with the scans and one with the owner
 * of each scan, and serves the list and save messages from them. A save or a list takes mutex_,
 * calls initialize() and then openLocked(), does its work and ends in closeLocked(); the trim does
 * the same without initialize(). Saves and trims change both tables inside one transaction, which
 * keeps their row counts equal. giveOwnersLocked() relies on that: equal counts tell it that no
 * row lacks an owner.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogManager.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <set>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/QuarantineOwners.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/Lodestore/Lodestore.h"
#include "platform/fs/TrustedPlace.h"
#include "platform/log/Log.h"
#include "platform/memory/FreeMemory.h"
#include "platform/root/Root.h"

using platform::Value;

std::string AGVirusScanLogManager::defaultDatabasePath() {
  return platform::root::path("/Library/Application Support/Aegiron") + "/" + kDatabaseName;
}

AGVirusScanLogManager& AGVirusScanLogManager::sharedManager() { return AGInstalled<AGVirusScanLogManager>::get(); }

void AGVirusScanLogManager::installShared(std::shared_ptr<AGVirusScanLogManager> instance) {
  AGInstalled<AGVirusScanLogManager>::install(std::move(instance));
}

AGVirusScanLogManager::AGVirusScanLogManager(AGMessageSender& sender, std::string databasePath,
                                             AGXpcService* xpcService)
    : sender_(sender), databasePath_(std::move(databasePath)), xpcService_(xpcService) {
  if (xpcService_) xpcService_->addMessageHandlerDeleagte(this);
}

// Unregistering comes first and the timer stops next, before the database is closed. stopTimer()
// itself takes no lock.
AGVirusScanLogManager::~AGVirusScanLogManager() {
  if (xpcService_) xpcService_->removeMessageHandlerDeleagte(this);
  stopTimer();
  std::lock_guard lock(mutex_);
  closeLocked();
}

namespace {

// ID repeats the scan row's ID and is what joins the two tables. Both columns are indexed because
// rows are deleted by ID and looked up by ownerUid.
const lode::Schema& ownerSchema() {
  static const lode::Schema s{{{"ID", lode::ColumnType::Integer}, {"ownerUid", lode::ColumnType::Integer}},
                              {{"ID"}, {"ownerUid"}}};
  return s;
}

// The owner of a row stored before owners were kept: the one user whose home holds every
// detection, else root.
uid_t ownerOfOldRow(const AGVirusScanLogRecord& record) {
  // Detections in the homes of 501 and 501 give 501; 501 and 502 give 0. One null entry, or one
  // path for which the lookup answers 0, settles it as root at once, and so does a record without
  // detections. Doubtful rows are thus seen by administrators only.
  std::optional<uid_t> owner;
  for (const auto& found : record.virusData()) {
    uid_t home = found ? AGQuarantineOwners::ownerOfHomeContaining(found->virusFilePath) : 0;
    if (home == 0 || (owner && *owner != home)) return 0;
    owner = home;
  }
  return owner.value_or(0);
}

// Why the scan log's database did not open.
platform::Status notOpened(const std::string& why) {
  return platform::Error::withDescription("AGVirusScanLogManager", 1, "the scan log's database did not open: " + why);
}

}  // namespace

// Call with mutex_ held. On success all three pointers are set; every failure leaves them null, so
// the next call starts afresh. That is why the first line need not test ownerTable_.
platform::Status AGVirusScanLogManager::openLocked() {
  if (database_ && scanLogTable_) return platform::Status::success();
  // The support folder is made on first use when missing; it and the database file are used only
  // while they are the daemon's own and not writable by others.
  const std::string folder = std::filesystem::path(databasePath_).parent_path().string();
  auto trusted = platform::fs::ensureTrustedFolder(folder, ::geteuid());
  // The suffixes are those SQLite gives its side files; the empty one stands for the database
  // itself. The checks come before the open, so a refused file is never opened, and the loop stops
  // at the first refusal to keep its error for the log.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (!trusted.ok()) break;
    trusted = platform::fs::checkTrustedFile(databasePath_ + suffix, ::geteuid());
  }
  if (!trusted.ok()) {
    AG_LOG("the scan log's database is refused: %@", trusted.error().localizedDescription());
    AG_LOG("database is nil");
    return notOpened("it is refused: " + trusted.error().localizedDescription());
  }
  database_ = lode::Database::open(databasePath_);
  if (!database_) {
    AG_LOG("database is nil");
    return notOpened("it cannot be opened");
  }
  const auto& schema = AGVirusScanLogRecord::objectRelationalMappingForLodestore();
  if (!database_->createTable(kTableName, schema)) {
    AG_LOG("table create faied");
    database_.reset();
    return notOpened("its table cannot be created");
  }
  scanLogTable_ = database_->table(kTableName, schema);
  if (!scanLogTable_) {
    AG_LOG("table is nil");
    database_.reset();
    return notOpened("its table cannot be read");
  }
  // The order matters: the table must exist before it is fetched, and giveOwnersLocked() reads
  // through ownerTable_, which is assigned inside this condition.
  if (!database_->createTable(kOwnerTableName, ownerSchema()) ||
      !(ownerTable_ = database_->table(kOwnerTableName, ownerSchema())) || !giveOwnersLocked()) {
    // The error is read before closeLocked(), which destroys the database object that holds it.
    AG_LOG("the owners of the scan log's rows cannot be read: %@", database_->lastError());
    closeLocked();
    return notOpened("the owners of its rows cannot be read");
  }
  return platform::Status::success();
}

// With 5 scan rows and 3 owner rows, the IDs of the 3 are collected and the other 2 rows get an
// owner. The inserts share one transaction, so a failure leaves the owner table as it was and
// openLocked() fails with it.
bool AGVirusScanLogManager::giveOwnersLocked() {
  auto rows = scanLogTable_->count(), owned = ownerTable_->count();
  if (!rows || !owned) return false;
  if (*rows == *owned) return true;
  auto owners = ownerTable_->where({});
  auto all = scanLogTable_->where({});
  if (!owners || !all) return false;
  std::set<int64_t> known;
  for (const auto& row : *owners) known.insert(row["ID"].int64Value());
  if (!database_->beginTransaction()) return false;
  size_t given = 0;
  bool ok = true;
  for (const auto& row : *all) {
    int64_t id = row["ID"].int64Value();
    if (known.count(id)) continue;
    auto record = AGVirusScanLogRecord::fromRow(row);
    // A row that cannot be decoded is given to root instead of being skipped; otherwise the counts
    // would stay unequal and each open would go through all the rows again.
    uid_t owner = record ? ownerOfOldRow(*record) : 0;
    if (!(ok = ownerTable_->insert(lode::Row{{"ID", Value(id)}, {"ownerUid", Value(int64_t(owner))}}))) break;
    ++given;
  }
  if (ok) ok = database_->commitTransaction();
  if (!ok) {
    // Rolls back only while a transaction is still open, since a failed commit may already have
    // ended it.
    if (database_->inTransaction()) database_->rollbackTransaction();
    return false;
  }
  if (given) AG_LOG("scan log rows given their owners: %lu", (unsigned long)given);
  return true;
}

// The tables are dropped before the database they were taken from. initialized_ stays as it is, so
// it means that an open has once worked, not that the database is open now.
void AGVirusScanLogManager::closeLocked() {
  ownerTable_.reset();
  scanLogTable_.reset();
  database_.reset();
}

platform::Status AGVirusScanLogManager::initialize() {
  // saveVirusScanLog() and getAllScanLogList() call this while already holding mutex_, which is
  // why the mutex is recursive.
  std::lock_guard lock(mutex_);
  if (initialized_) return platform::Status::success();
  if (auto opened = openLocked(); !opened) return opened;
  initialized_ = true;
  return platform::Status::success();
}

platform::Status AGVirusScanLogManager::startTimer(platform::runloop::RunLoop& runLoop) {
  platform::Status initialized = initialize();
  // Stopping any earlier timer first means a second call replaces the trim instead of adding
  // another. The new timer is set even after a failed initialize(), as a later save or list may
  // still open the database.
  stopTimer();
  timer_ = runLoop.addTimer(kTrimInterval, true, [this](const platform::runloop::Timer&) { deleteOldScanLog(); });
  return initialized;
}

void AGVirusScanLogManager::setFreeMemoryReturner(platform::memory::FreeMemoryReturner* returner) {
  freeMemory_.store(returner);
}

void AGVirusScanLogManager::noteWork() {
  // The pointer is loaded once into a local, so a concurrent setFreeMemoryReturner(nullptr) cannot
  // slip in between the test and the call.
  if (auto* returner = freeMemory_.load()) returner->noteWork();
}

void AGVirusScanLogManager::stopTimer() {
  timer_.invalidate();
  timer_ = {};
}

void AGVirusScanLogManager::deleteOldScanLog() {
  std::lock_guard lock(mutex_);
  // Declared after the lock, so it is destroyed before it: the work is noted after closeLocked()
  // has run but with mutex_ still held.
  Noted noted{this};
  try {
    // The trim works on the database opened earlier (reopened after the last close); it does not
    // initialise a manager that never opened it.
    if (initialized_ && openLocked()) {
      auto total = database_->count(kTableName);
      AG_LOG("total count = %@", total ? Value(*total) : Value());
      if (total && *total > kMaxKeptRows) {
        // With 10003 rows the excess is 3, and the ascending order by ID picks the three lowest
        // IDs.
        int64_t excess = *total - kMaxKeptRows;
        auto oldest = scanLogTable_->orderBy("ID", false, excess);
        if (oldest && database_->beginTransaction()) {
          bool ok = true;
          for (const auto& row : *oldest) {
            // The scan row and its owner row go together; deleting just one would upset the equal
            // counts that giveOwnersLocked() compares.
            if (!scanLogTable_->deleteWhere({{"ID", row["ID"]}}) || !ownerTable_->deleteWhere({{"ID", row["ID"]}})) {
              ok = false;
              break;
            }
          }
          if (ok) ok = database_->commitTransaction();
          if (!ok) {
            AG_LOG("delete old data failed: %@", database_->lastError());
            if (database_->inTransaction()) database_->rollbackTransaction();
          }
        }
      }
    }
  } catch (const std::exception& e) {
    AG_LOG("delete old data, exception[%@]", e.what());
  }
  closeLocked();
}

// Call with mutex_ held and the database open. The record's ID fields are written only after the
// commit, so a failed save leaves them untouched.
bool AGVirusScanLogManager::innerSaveVirusScanLog(AGVirusScanLogRecord& record, uid_t owner) {
  if (!scanLogTable_ || !ownerTable_) return false;
  if (!database_->beginTransaction()) return false;
  record.isAutoIncrement = true;
  int64_t rowId = 0;
  // The flag asks the table to assign the ID in place of the one toRow() wrote. The assigned value
  // comes back in rowId and becomes the key of the owner row.
  bool ok = scanLogTable_->insert(record.toRow(), record.isAutoIncrement, &rowId);
  if (ok) ok = ownerTable_->insert(lode::Row{{"ID", Value(rowId)}, {"ownerUid", Value(int64_t(owner))}});
  if (ok) ok = database_->commitTransaction();
  if (!ok) {
    AG_LOG_PLAIN("数据库插入扫描日志数据失败");
    if (database_->inTransaction()) database_->rollbackTransaction();
    return false;
  }
  record.lastInsertedRowID = rowId;
  record.ID = int32_t(rowId);
  return true;
}

bool AGVirusScanLogManager::saveVirusScanLog(AGVirusScanLogRecord& record, uid_t owner) {
  std::lock_guard lock(mutex_);
  Noted noted{this};
  bool saved = false;
  try {
    // On first use initialize() opens the database and openLocked() finds it open; later
    // initialize() does nothing and openLocked() reopens what the last call closed.
    if (initialize() && openLocked()) saved = innerSaveVirusScanLog(record, owner);
  } catch (const std::exception& e) {
    AG_LOG("保存扫描日志触发异常, exception[%@]", e.what());
    saved = false;
  }
  closeLocked();
  return saved;
}

// An empty list means there is nothing to show, while no value means the database or a query
// failed. A row that cannot be decoded is left out without failing the rest.
std::optional<std::vector<AGVirusScanLogRecord>> AGVirusScanLogManager::getAllScanLogList(
    std::optional<uid_t> scope) {
  std::lock_guard lock(mutex_);
  Noted noted{this};
  std::optional<std::vector<AGVirusScanLogRecord>> result;
  try {
    if (initialize() && openLocked()) {
      // One user's: her rows' IDs, then the newest of all rows that are among them.
      std::optional<std::set<int64_t>> mine;
      std::optional<std::vector<lode::Row>> rows;
      if (!scope) {
        rows = scanLogTable_->orderBy("scanBeginTime", true, kMaxListedRows);
      } else if (auto owned = ownerTable_->where({{"ownerUid", Value(int64_t(*scope))}})) {
        mine.emplace();
        for (const auto& row : *owned) mine->insert(row["ID"].int64Value());
        // No limit is given here because it must apply after the filter: if 1000 newer scans
        // belong to others, a limited query would return none of this user's rows. The loop below
        // stops at kMaxListedRows instead. A user without rows is spared the query.
        rows = mine->empty() ? std::vector<lode::Row>{} : scanLogTable_->orderBy("scanBeginTime", true);
      }
      if (rows) {
        std::vector<AGVirusScanLogRecord> records;
        for (const auto& row : *rows) {
          if (int64_t(records.size()) >= kMaxListedRows) break;
          if (mine && !mine->count(row["ID"].int64Value())) continue;
          if (auto r = AGVirusScanLogRecord::fromRow(row)) records.push_back(std::move(*r));
        }
        result = std::move(records);
      }
      AG_LOG("record data count = %lu", result ? result->size() : size_t(0));
    }
  } catch (const std::exception& e) {
    AG_LOG("获取扫描日志触发异常, exception[%@]", e.what());
    result.reset();
  }
  closeLocked();
  return result;
}

// Ids other than these two are ignored.
void AGVirusScanLogManager::didReceiveMessageId(uint64_t messageId, const Value& messageData, uint64_t,
                                                const AGPeerIdentity& sender) {
  if (messageId == kAGMsgScanLogList) {
    receivedMessageSelectAllScanLog(sender);
  } else if (messageId == kAGMsgScanLogSave) {
    receivedMessageSaveScanLog(messageData, sender);
  }
}

void AGVirusScanLogManager::receivedMessageSelectAllScanLog(const AGPeerIdentity& sender) {
  bool everyone = sender.isAdministrator();
  platform::Array list;
  // The scope comes from the sender's identity and not from the message, so a client cannot ask
  // for another user's rows. An administrator's empty scope means everyone.
  if (auto records = getAllScanLogList(everyone ? std::nullopt : std::optional<uid_t>(sender.uid()))) {
    for (const auto& r : *records) list.push_back(Value(r.toMessage()));
  }
  sender_.replyMessageData(Value(std::move(list)), kAGMsgScanLogListReply, kAGNodeAppScanLog, sender.connectionId);
}

void AGVirusScanLogManager::receivedMessageSaveScanLog(const Value& messageData, const AGPeerIdentity& sender) {
  auto message = messageData.objectAs<AGVirusScanLogMessage>();
  if (!message) return;
  auto record = AGVirusScanLogRecord::fromMessage(*message);
  // The owner is the sender's uid, not a field of the payload. The result is dropped, as no reply
  // is sent for a save.
  saveVirusScanLog(record, sender.uid());
}
