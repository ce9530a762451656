#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogManager.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>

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

AGVirusScanLogManager::~AGVirusScanLogManager() {
  if (xpcService_) xpcService_->removeMessageHandlerDeleagte(this);
  stopTimer();
  std::lock_guard lock(mutex_);
  closeLocked();
}

namespace {

// Why the scan log's database did not open.
platform::Status notOpened(const std::string& why) {
  return platform::Error::withDescription("AGVirusScanLogManager", 1, "the scan log's database did not open: " + why);
}

}  // namespace

platform::Status AGVirusScanLogManager::openLocked() {
  if (database_ && scanLogTable_) return platform::Status::success();
  // The support folder is made on first use when missing; it and the database file are used only
  // while they are the daemon's own and not writable by others.
  const std::string folder = std::filesystem::path(databasePath_).parent_path().string();
  auto trusted = platform::fs::ensureTrustedFolder(folder, ::geteuid());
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
  return platform::Status::success();
}

void AGVirusScanLogManager::closeLocked() {
  scanLogTable_.reset();
  database_.reset();
}

platform::Status AGVirusScanLogManager::initialize() {
  std::lock_guard lock(mutex_);
  if (initialized_) return platform::Status::success();
  if (auto opened = openLocked(); !opened) return opened;
  initialized_ = true;
  return platform::Status::success();
}

platform::Status AGVirusScanLogManager::startTimer(platform::runloop::RunLoop& runLoop) {
  platform::Status initialized = initialize();
  stopTimer();
  timer_ = runLoop.addTimer(kTrimInterval, true, [this](const platform::runloop::Timer&) { deleteOldScanLog(); });
  return initialized;
}

void AGVirusScanLogManager::setFreeMemoryReturner(platform::memory::FreeMemoryReturner* returner) {
  freeMemory_.store(returner);
}

void AGVirusScanLogManager::noteWork() {
  if (auto* returner = freeMemory_.load()) returner->noteWork();
}

void AGVirusScanLogManager::stopTimer() {
  timer_.invalidate();
  timer_ = {};
}

void AGVirusScanLogManager::deleteOldScanLog() {
  std::lock_guard lock(mutex_);
  Noted noted{this};
  try {
    // The trim works on the database opened earlier (reopened after the last close); it does not
    // initialise a manager that never opened it.
    if (initialized_ && openLocked()) {
      auto total = database_->count(kTableName);
      AG_LOG("total count = %@", total ? Value(*total) : Value());
      if (total && *total > kMaxKeptRows) {
        int64_t excess = *total - kMaxKeptRows;
        auto oldest = scanLogTable_->orderBy("ID", false, excess);
        if (oldest && database_->beginTransaction()) {
          bool ok = true;
          for (const auto& row : *oldest) {
            if (!scanLogTable_->deleteWhere({{"ID", row["ID"]}})) {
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

bool AGVirusScanLogManager::innerSaveVirusScanLog(AGVirusScanLogRecord& record) {
  if (!scanLogTable_) return false;
  if (!database_->beginTransaction()) return false;
  record.isAutoIncrement = true;
  int64_t rowId = 0;
  bool ok = scanLogTable_->insert(record.toRow(), record.isAutoIncrement, &rowId);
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

bool AGVirusScanLogManager::saveVirusScanLog(AGVirusScanLogRecord& record) {
  std::lock_guard lock(mutex_);
  Noted noted{this};
  bool saved = false;
  try {
    if (initialize() && openLocked()) saved = innerSaveVirusScanLog(record);
  } catch (const std::exception& e) {
    AG_LOG("保存扫描日志触发异常, exception[%@]", e.what());
    saved = false;
  }
  closeLocked();
  return saved;
}

std::optional<std::vector<AGVirusScanLogRecord>> AGVirusScanLogManager::getAllScanLogList() {
  std::lock_guard lock(mutex_);
  Noted noted{this};
  std::optional<std::vector<AGVirusScanLogRecord>> result;
  try {
    if (initialize() && openLocked()) {
      auto rows = scanLogTable_->orderBy("scanBeginTime", true, kMaxListedRows);
      if (rows) {
        std::vector<AGVirusScanLogRecord> records;
        records.reserve(rows->size());
        for (const auto& row : *rows) {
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

void AGVirusScanLogManager::didReceiveMessageId(uint64_t messageId, const Value& messageData, uint64_t,
                                                const AGPeerIdentity&) {
  if (messageId == kAGMsgScanLogList) {
    receivedMessageSelectAllScanLog();
  } else if (messageId == kAGMsgScanLogSave) {
    receivedMessageSaveScanLog(messageData);
  }
}

void AGVirusScanLogManager::receivedMessageSelectAllScanLog() {
  platform::Array list;
  if (auto records = getAllScanLogList()) {
    for (const auto& r : *records) list.push_back(Value(r.toMessage()));
  }
  sender_.sendMessageData(Value(std::move(list)), kAGMsgScanLogListReply, kAGNodeAppScanLog);
}

void AGVirusScanLogManager::receivedMessageSaveScanLog(const Value& messageData) {
  auto message = messageData.objectAs<AGVirusScanLogMessage>();
  if (!message) return;
  auto record = AGVirusScanLogRecord::fromMessage(*message);
  saveVirusScanLog(record);
}
