// The scan history: one row per finished on-demand scan (the summary the application sends as
// message 302) and one per real-time detection, in the table "AGViruScanLog" of "AGLogManager.db"
// in the daemon's support folder.
//
// Messages: 300 -> 301 to node 3 of the connection that asked, with the newest 1000 rows it may
// see (by scanBeginTime, newest first; an empty array when there are none or the table cannot be
// read); 302 stores one row (a payload of another class is ignored without a log line). A daily
// timer on the run loop trims the table to its newest 10000 rows (by ID).
//
// Whose the rows are: the table "AGViruScanLogOwner" beside it holds (ID, ownerUid) for each row,
// the user whose application stored it (302's sender). A user sees her own rows; root and the
// administrators see all. Rows stored before owners were kept are given one when the database is
// opened: the owner of the home folder every one of their detections lies in, else root.
//
// The database is closed after every save, list and trim and opened again on the next use. Every
// use of it, the close included, runs under the manager's lock, so a close on one thread never
// meets a save on another (saves come from the XPC queues and from real-time protection).
//
// Thread-safety: every public function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogRecord.h"
#include "frameworks/AGCommon/AGMessageSender.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/runloop/RunLoop.h"
#include "platform/value/Value.h"

namespace platform::memory {
class FreeMemoryReturner;
}
namespace lode {
class Database;
class Table;
}  // namespace lode
class AGXpcService;

class AGVirusScanLogManager : public AGXpcMessageHandleDelegate {
 public:
  static constexpr const char* kTableName = "AGViruScanLog";
  static constexpr const char* kOwnerTableName = "AGViruScanLogOwner";
  static constexpr const char* kDatabaseName = "AGLogManager.db";
  static constexpr std::chrono::seconds kTrimInterval{86400};
  static constexpr int64_t kMaxListedRows = 1000;
  static constexpr int64_t kMaxKeptRows = 10000;

  // "<R>/Library/Application Support/Aegiron/AGLogManager.db".
  static std::string defaultDatabasePath();

  static constexpr const char* kInstalledName = "AGVirusScanLogManager";
  // The manager the composition root installed (std::logic_error when none is).
  static AGVirusScanLogManager& sharedManager();
  static void installShared(std::shared_ptr<AGVirusScanLogManager> instance);

  // Registers with xpcService when one is given (non-owning; unregistered by the destructor).
  AGVirusScanLogManager(AGMessageSender& sender, std::string databasePath, AGXpcService* xpcService = nullptr);
  ~AGVirusScanLogManager() override;
  AGVirusScanLogManager(const AGVirusScanLogManager&) = delete;
  AGVirusScanLogManager& operator=(const AGVirusScanLogManager&) = delete;

  // Opens the database and the table; does nothing once that worked. The error says why it did
  // not (the next use tries again).
  platform::Status initialize();
  // initialize(), then the repeating daily trim on runLoop (the first one a day after now) whatever
  // initialize() answered; answers what initialize() did.
  platform::Status startTimer(platform::runloop::RunLoop& runLoop = platform::runloop::RunLoop::main());
  void stopTimer();
  // Deletes the oldest rows beyond the newest 10000.
  void deleteOldScanLog();

  // Inserts one row of owner's (ID assigned; record.ID and lastInsertedRowID receive it). False on
  // failure.
  bool saveVirusScanLog(AGVirusScanLogRecord& record, uid_t owner = 0);
  // The newest 1000 rows by scanBeginTime, newest first, of one user (scope) or of everyone
  // (none); none on failure.
  std::optional<std::vector<AGVirusScanLogRecord>> getAllScanLogList(std::optional<uid_t> scope = std::nullopt);

  AGMessageOwner messageOwner() const override { return AGMessageOwner::ScanLog; }
  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from,
                           const AGPeerIdentity& sender) override;
  void receivedMessageSelectAllScanLog(const AGPeerIdentity& sender);                               // 300
  void receivedMessageSaveScanLog(const platform::Value& messageData, const AGPeerIdentity& sender);  // 302

  // Told of the end of every save, list and trim, so that what they freed goes back to the system
  // once the scan log is quiet (non-owning; null, the default, for none).
  void setFreeMemoryReturner(platform::memory::FreeMemoryReturner* returner);

 private:
  platform::Status openLocked();
  // Gives every row without an owner one (see above).
  bool giveOwnersLocked();
  void closeLocked();
  void noteWork();
  // Notes the end of a piece of work when it goes out of scope.
  struct Noted {
    AGVirusScanLogManager* manager;
    ~Noted() { manager->noteWork(); }
  };
  bool innerSaveVirusScanLog(AGVirusScanLogRecord& record, uid_t owner);

  AGMessageSender& sender_;
  std::string databasePath_;
  AGXpcService* xpcService_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<lode::Database> database_;
  std::unique_ptr<lode::Table> scanLogTable_;
  std::unique_ptr<lode::Table> ownerTable_;
  bool initialized_ = false;
  platform::runloop::Timer timer_;
  std::atomic<platform::memory::FreeMemoryReturner*> freeMemory_{nullptr};
};
