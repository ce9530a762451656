// The quarantine store: every file the daemon found malicious, kept encrypted and inert in the
// store folder "Quarantine" of the support folder (one stored file per distinct content, named by
// the content's MD5) with one row per quarantined path in the table "Quarantine" of
// "AGQuarantineManager.db". Files can later be restored to where they were or deleted for good.
//
// Messages handled (didReceiveMessageId): 102 clean, 200 list, 202 delete, 203 restore, 204 restore
// all. Replies go to node 2 (161, 162, 250-254) and to node 4 (167) through the AGMessageSender.
// 102, 202 and 203 run on the delivering thread; 200, 204 and the asynchronous count on the global
// queue.
//
// Owners: every row belongs to the user who owned the original file when it was quarantined
// (AGQuarantineOwners, a table of its own beside "Quarantine"). A sender's 200 lists, and its 202,
// 203 and 204 act on, only the sender's rows; root's and an administrator's (AGXpcService's
// judgement) everyone's. A row outside the sender's scope is answered as a row that does not exist
// (errorCode 101). The operations offered to the daemon take a scope, everyone's by default. The
// replies to a client's request (161, 162, 250-254) go back on the connection it came on, so that
// no other user's application hears them.
//
// Guarantees:
// - Nothing is lost: an original is removed only after its encrypted copy has been written from
//   the very descriptor that was hashed (one pass gives the content's digest and the copy),
//   flushed to disk with its folder, decrypted again and compared byte for byte with the original,
//   and its row committed; the name removed must still lead to the file that was read. Any failure
//   leaves the original where it was. A content quarantined again reuses its intact stored file
//   only after the same byte comparison (so two different files with one MD5 never share it).
// - One store-wide lock serialises every operation on the table and the store folder.
// - Durable where the next start reads it: every committed change is checkpointed into the
//   database file, and the database is closed at the daemon's end (close()). Beside every stored
//   copy lies a record for each row that uses it (AGStoredCopyRecord.h): the copy's key and the
//   row, flushed to disk before the row commits and removed before a delete or restore of it
//   commits. At every open the
//   file is checked; a damaged one is kept aside with a log line and a new one started, and the
//   rows of a new database are rebuilt from the records. A stored copy without a row (an add
//   killed before its commit) is then re-attached from its record when its original is gone, else
//   removed, with a log line; a copy with neither row nor record is kept only while a database kept
//   aside may hold its key. A database whose folder was removed is opened anew before the store
//   takes a file, and an original is removed only after its row is in the database file at its
//   path.
// - The files of one 102 are quarantined in batches (kAddBatch): each is opened, encrypted and
//   checked on its own, the batch's rows are committed together and checkpointed once, and only
//   then are the batch's originals removed.
// - A restore decrypts into a temporary of its own, never writes through a symbolic link in the
//   destination's parents, and never replaces a different file that now stands at the original
//   path (an identical one is replaced).
// - Message 102 quarantines a path recorded as a detection with recordDetection() only while the
//   file opened (no symbolic link followed on the way) still has the digest recorded then. A path
//   with no recorded detection (the daemon restarted since) is judged again by the engine and
//   quarantined when it is still detected; others are refused with a log line. A sender who is
//   neither root nor an administrator has only files of its own user quarantined, judged on the
//   owner of the file the daemon opens itself without following a symbolic link (before any
//   second judgement by the engine, and again on the file taken). Only what was
//   quarantined is reported (161 to the application, 167 to the monitor); the files that were not
//   are named in the 162 with the reason (AGCleanFailure.h). The daemon's own callers
//   (scan tasks, real-time protection) call moveToQuarantineWithFilePath with their detection's
//   digest.
// - A content whose stored file is intact is not encrypted again: the stored file is checked
//   against the original first (decrypted and compared), and the new encryption, its read-back
//   check and both digests otherwise run side by side.
// - The support folder, the store folder and the database are used only while they belong to the
//   daemon's user and are not writable by others (see platform/fs/TrustedPlace.h). A restore
//   never sets the set-user-ID or set-group-ID bit, and the temporary of a restore that did not
//   finish (the daemon was killed) is removed at the next start.
// - The per-file keys never appear in a log line or a description. The store folder is 0700, the
//   stored files and the database 0600.
//
// Thread-safety: every public function may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGHandleQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGMessageSender.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "frameworks/AGCommon/VirusInfo.h"
#include "platform/fs/HeldItem.h"
#include "platform/value/Value.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGDetectionRegistry.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGDetectionVerifier.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/QuaranFileRecord.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/QuarantineOwners.h"

namespace platform::memory {
class FreeMemoryReturner;
}
namespace lode {
class Database;
class Table;
}  // namespace lode
class AGXpcService;

// Who a request came from, as the store acts on it: the rows it may reach, and the connection its
// replies go back on (0: to the application's node).
struct AGQuarantineRequester {
  AGQuarantineScope scope;
  uint64_t connectionId = 0;
};

class AGQuarantineManager : public AGXpcMessageHandleDelegate {
 public:
  // "<R>/Library/Application Support/Aegiron".
  static std::string defaultSupportDir();

  // sender carries the replies; supportDir holds the database and the store folder; start()
  // registers the manager with xpcService when one is given (non-owning; the manager must outlive
  // its registration).
  explicit AGQuarantineManager(AGMessageSender& sender, std::string supportDir = defaultSupportDir(),
                               AGXpcService* xpcService = nullptr);
  ~AGQuarantineManager() override;
  AGQuarantineManager(const AGQuarantineManager&) = delete;
  AGQuarantineManager& operator=(const AGQuarantineManager&) = delete;

  // The instance the composition root installed (std::logic_error when none is).
  static constexpr const char* kInstalledName = "AGQuarantineManager";
  static AGQuarantineManager& sharedManager();
  static void installShared(std::shared_ptr<AGQuarantineManager> instance);

  // Opens the database and the table (once, at daemon start), then registers the manager with the
  // AGXpcService given to the constructor, whether or not opening worked; the error says why the
  // database did not open (the store then tries again when it is counted).
  platform::Status start();
  bool started() const { return started_.load(); }
  // Writes everything into the database file and closes it (the daemon's end, on SIGTERM); the
  // store takes nothing more until it is started again.
  void close();
  // True while a restore of all files (204) runs.
  bool restoringFile() const { return restoringCount_.load() > 0; }

  // --- operations offered to the daemon's services --------------------------------------------

  // Quarantines the file at path and removes it from its place. True when the file is now in the
  // store and gone from path; false leaves it where it was (the reason is logged). The folders of
  // path are opened without following a symbolic link anywhere.
  bool moveToQuarantineWithFilePath(const std::string& path, const VirusInfo& virusInfo);
  // The same for a detection: the file opened must still be what was detected, its cloud MD5
  // computed from the opened file equal to detectedCloudMd5 (refused, with a log line, when it is
  // not or when no digest was recorded).
  // failure, when given, receives why the file stays (AGCleanFailure) when the answer is false.
  bool moveToQuarantineWithFilePath(const std::string& path, const VirusInfo& virusInfo,
                                    const std::string& detectedCloudMd5, int64_t* failure = nullptr);
  // Restores one row to its original path and removes the row (the stored file goes with its last
  // row). False leaves the row and the stored file in place.
  // A row outside scope is not touched (false).
  bool restoreQuarantineFile(const std::string& origPath, const std::string& origMd5,
                             const AGQuarantineScope& scope = std::nullopt);
  // Deletes one row for good (the stored file goes with its last row).
  bool deleteQuarantineFile(const std::string& origPath, const std::string& origMd5,
                            const AGQuarantineScope& scope = std::nullopt);
  // Restores every row of scope, newest first, on the calling thread.
  void restoreAllQuarantineFilesNow(const AGQuarantineScope& scope = std::nullopt);
  // The user a row belongs to (root for a row without an owner).
  uid_t ownerOfRecord(const std::string& origPath, const std::string& origMd5);
  // What a sender's messages reach: everyone's rows for root and administrators, else its own.
  AGQuarantineScope scopeOf(const AGPeerIdentity& sender) const;
  // The number of rows; none when the store cannot be read (which must never be taken for an empty
  // store). Tries to open the database first while the store has not started.
  std::optional<uint64_t> countOfRecords();
  void asyncGetCountOfAllRecordsWithCompleteBlock(std::function<void(uint64_t)> block);
  // All rows, newest first (none on failure), on the calling thread, or on the global queue.
  std::optional<std::vector<QuaranFileRecord>> allRecords(const AGQuarantineScope& scope = std::nullopt);
  void asyncGetAllRecordsWithCompleteBlock(std::function<void(std::vector<QuaranFileRecord>)> block);

  // Called by the scan server and real-time protection for every detection they report, so that a
  // later 102 naming it is accepted. md5 is the cloud MD5 the detection carries (may be empty).
  void recordDetection(const std::string& path, const std::string& md5);
  AGDetectionRegistry& detections() { return detections_; }
  // The scanning side's cloud MD5 and engine (see AGDetectionVerifier). Without one, the cloud MD5
  // of a file is taken to be its MD5 and paths that are not recorded detections are refused.
  void setDetectionVerifier(std::shared_ptr<AGDetectionVerifier> verifier);

  // --- messages ---------------------------------------------------------------------------------

  AGMessageOwner messageOwner() const override { return AGMessageOwner::Quarantine; }
  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from,
                           const AGPeerIdentity& sender) override;
  void didReceiveVirusCleanMessage(const platform::Value& messageData, const AGQuarantineRequester& from = {});  // 102
  // 200 (global queue), 202, 203, 204 (global queue), each on the rows of the requester's scope.
  void queryQuarantineFileList(const AGQuarantineRequester& from = {});
  void didReceiveDeleteFileMessage(const platform::Value& messageData, const AGQuarantineRequester& from = {});
  void didReceiveRestoreFileMessage(const platform::Value& messageData, const AGQuarantineRequester& from = {});
  void restoreAllQuarantineFiles(const AGQuarantineScope& scope = std::nullopt);
  // The 253 reply for one element, none when it is not an AGQuarantineFileMessage.
  std::shared_ptr<const AGHandleQuarantineFileMessage> handleFileRestoreWithMessageData(
      const platform::Value& element, const AGQuarantineScope& scope = std::nullopt);
  // Deletes one element and sends its 251 (nothing for an element of another class).
  void handleFileDeleteWithMessage(const platform::Value& element, const AGQuarantineRequester& from = {});

  // --- the one fault-injection seam ------------------------------------------------------------

  // Called with the name of each step of a quarantine (see kFaultPoints); nothing is installed in
  // the daemon. A crash test installs a hook that kills the process at a chosen step.
  using FaultHook = void (*)(const char* point);
  static void setFaultHook(FaultHook hook);
  static const std::vector<const char*>& faultPoints();

  // Told of the end of every operation, so that what its work freed goes back to the system once
  // the store is quiet (non-owning; null, the default, for none). Install it before start().
  void setFreeMemoryReturner(platform::memory::FreeMemoryReturner* returner);
  // Lets go of the database's cached pages; nothing while an operation runs (it will be told of
  // again).
  void releaseMemory();

  // The store folder and the database path.
  std::string quarantineDirPath() const;
  std::string databasePath() const;

 private:
  platform::Status initDataBase();
  // Opens the database file after a quick check; a damaged one is kept aside (renamed, with its
  // -wal and -shm), logged, and a new one started. fresh tells whether the database starts empty
  // (there was none, or it was damaged).
  std::unique_ptr<lode::Database> openCheckedDatabase(bool& fresh);
  // At every open: the temporaries of adds killed half-way go, the rows of a fresh database are
  // rebuilt from the records beside the stored copies, each stored copy without a row is
  // re-attached or removed, and every copy's record is made to match its rows.
  void reconcileStore(bool fresh);
  // Writes the record of the row of origPath beside the stored copy quaranName as the database
  // has the row now (inside the caller's transaction, when there is one), or removes it when there
  // is no such row.
  bool syncRecord(int storeFolder, const std::string& quaranName, const std::string& origPath, bool flush);
  // Commits the transaction of a delete or restore of a row, its record following it.
  bool commitWithRecord(const std::string& quaranName, const std::string& origPath);
  // Whether the database open is still the file at databasePath() (device and inode).
  bool isCurrentDatabase() const;
  // Opens the database at databasePath() again when the one open is no longer there.
  bool openAgainIfMoved();
  std::optional<std::string> getQuaranDirPath();
  // One quarantine of a file along its steps, each of which says why it failed: the error's code is
  // the AGCleanFailure the one who asked is told, its description the cause. A scope: only a file of
  // that user is taken.
  struct Adding;
  struct AddRequest {
    std::string path;
    VirusInfo virusInfo;
    const std::string* detectedCloudMd5 = nullptr;
    AGQuarantineScope scope;
  };
  // The files of a batch are committed together (kAddBatch at a time): their rows in one
  // transaction and one checkpoint, every original removed only after its batch is durable.
  static constexpr size_t kAddBatch = 64;
  // One answer per request, in order (each failure logged).
  std::vector<platform::Status> addFiles(const std::vector<AddRequest>& requests);
  void addBatch(const std::vector<AddRequest>& requests, size_t from, size_t to, std::vector<platform::Status>& out,
                std::vector<char>& decided);
  // Opens the original without following a symbolic link and takes its attributes.
  platform::Status openOriginal(Adding& add, const AGQuarantineScope& scope);
  // An intact stored copy of the original's content, when there is one.
  void findIntactCopy(Adding& add);
  // Writes and checks a new stored copy under a temporary name.
  platform::Status encryptOriginal(Adding& add);
  // The file opened is still the one detected.
  platform::Status checkStillDetected(const Adding& add);
  // A clean (102) takes its elements kCleanWindow at a time: those of [begin, end) are checked,
  // judged again where the daemon has no detection of them, and quarantined; what was taken goes
  // into quarantined (and its progress to the requester), what stays to notMoved.
  static constexpr size_t kCleanWindow = 4 * kAddBatch;
  void cleanWindow(const platform::Array& elements, size_t begin, size_t end, const AGQuarantineRequester& from,
                   platform::Array& quarantined, const std::function<void(const std::string&, int64_t)>& notMoved);
  // Places the stored copy and writes the row, inside the batch's transaction.
  platform::Status stageRow(Adding& add, const VirusInfo& virusInfo);
  bool quarantine(const std::string& path, const VirusInfo& virusInfo, const std::string* detectedCloudMd5,
                  int64_t* failure = nullptr, const AGQuarantineScope& scope = std::nullopt);
  std::shared_ptr<AGDetectionVerifier> verifier() const;
  void removeStaleRestoreTemporary();
  std::string restoreJournalPath() const;
  bool removeOriginal(int folderFd, const std::string& name, const struct stat& sourceStat, const std::string& path);
  void runAsync(std::function<void()> work);
  // One restore of a stored copy to its original path along its steps, each of which says why it
  // failed (the error's description the cause, for the one log line of the failure).
  struct Restoring;
  platform::Status restoreQuaranFile(const QuaranFileRecord& record);
  // Opens the stored copy and checks it is the row's.
  platform::Status openStoredCopy(Restoring& restore);
  // Holds the original's folder; an item at the original path is replaced only when it is the
  // recorded content.
  platform::Status examineDestination(Restoring& restore);
  // Notes the temporary in the store's journal, then creates it beside the original path.
  platform::Status createRestoreTemporary(Restoring& restore);
  // Decrypts the stored copy into the temporary and checks the content is the recorded one.
  platform::Status decryptStoredCopy(Restoring& restore);
  // Applies the recorded attributes, flushes and puts the temporary at the original path.
  platform::Status placeRestored(Restoring& restore);
  bool removeStoredFileIfUnused(const std::string& quaranName, const std::string& quaranMd5);
  void send(const platform::Value& payload, uint64_t messageId, uint64_t toClient);
  void noteWork();
  // A reply to the requester's connection (to the node for a requester of no connection).
  void reply(const AGQuarantineRequester& to, const platform::Value& payload, uint64_t messageId);

  AGMessageSender& sender_;
  AGXpcService* xpcService_;
  std::string supportDir_;
  AGDetectionRegistry detections_;
  mutable std::mutex verifierMutex_;
  std::shared_ptr<AGDetectionVerifier> verifier_;
  std::recursive_mutex storeLock_;  // every store operation, database and store folder
  std::unique_ptr<lode::Database> database_;
  std::unique_ptr<lode::Table> quarantineTable_;
  platform::fs::ItemIdentity databaseIdentity_{};
  AGQuarantineOwners owners_;
  std::atomic<bool> started_{false};
  std::atomic<int> restoringCount_{0};
  std::atomic<platform::memory::FreeMemoryReturner*> freeMemory_{nullptr};
  // Work handed to the global queue; the destructor waits for it.
  std::mutex asyncMutex_;
  std::condition_variable asyncDone_;
  int asyncPending_ = 0;
};
