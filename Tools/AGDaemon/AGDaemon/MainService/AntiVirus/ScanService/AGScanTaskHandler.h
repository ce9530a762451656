// One on-demand scan task: turns the task's scan type into root paths, lets a FileEnumerator walk
// them in the background, feeds every file worth scanning to its own FileScanners (each with its
// own engine process, see Engines below), and reports to the requesting node:
//
//   150 the task (at once)             154 enumeration started       155 each file handed to the engine
//   156 each detection                 165 (node 2) the first-level folders and their progress
//   166 (node 4) the detections at the end        167 (node 4) after quarantining them (needDelete)
//   157 the task at its end
//
// A background task sends only 166 (and 167). A cancelled task sends neither 157 nor 166. A task
// that cannot run (no engine starts, or the engine fails on kMaxEngineFailuresInARow files in a
// row, after restarting it each time) ends as failed: its 157 carries an AGScanCriticalError
// instead of the task, and no 166 is sent, so that nobody takes it for a clean result.
//
// Files the engine could not judge (it died on the file, broke off its answer or gave none in
// time) are asked once more, at once, of the restarted engine. A file that fails again is unjudged,
// and so is one that could not be given to the engine at all (a path its protocol cannot carry)
// or that the engine answered it passed over (its size, its scan time, a read error):
// it is logged by path, and the task, though it ends as usual (166 with its detections, the
// quarantine, 167), is not a clean one: its 157 carries an AGScanCriticalError with
// kErrorFilesUnjudged whose user information holds the count (kUnjudgedCountKey) and the paths
// (kUnjudgedFilesKey, the first kMaxUnjudgedPathsReported of them); the end of the task is logged
// with the count. Failures in a row count files, not attempts.
//
// Roots: a root that does not exist or cannot be read, or (with the requesting user's access, for
// a chosen-paths scan) one that user may not reach, ends the task as failed before anything is
// walked: its 157 carries an AGScanCriticalError with kErrorRootUnavailable and the reason (naming
// the root) as the error's description (kLocalizedDescriptionKey). Folders below a root that the
// walk could not enter (the user may not read them, or they cannot be opened or listed) are not a
// clean result either: the task ends as usual, and its 157 carries an AGScanCriticalError whose
// user information holds their count (kUnreadableCountKey) and their paths as the system names them
// (kUnreadableFoldersKey, the first kMaxUnreadablePathsReported of them); the code is
// kErrorFoldersNotScanned, or kErrorFilesUnjudged when files were also left unjudged (then with
// the keys of both).
//
// Folders (165): the list is sent once when complete and again after every scanned file. Finding a
// file's folder costs O(depth of the path), not O(folders), and only the entries that changed are
// rebuilt. With more than folderMessageEveryFileLimit folders (a chosen-paths scan of many paths),
// whose every encoding costs O(folders), a 165 is sent after a file only when folderMessageInterval
// has passed since the last one. Each 165 carries the whole state, so one that is still waiting to
// be sent when a newer one is queued is obsolete: with coalesceFolderMessages it is dropped, and
// the newer one goes out in its place (while files wait for the scanner, a file's messages wait up
// to progressHold for the next files' to go out with them, and the state that the files of such
// a batch reached is the 165 that goes out; files scanned one at a time get each its 165). The
// final state is always sent, before 166 and 157.
//
// Engines: a full scan and a chosen-paths scan run their files through several engines at once, one
// per core the daemon may run on (its CPU affinity), at most kMaxScanEngines, each behind its own
// scanner; a quick scan keeps one. The tasks of a server share those cores: a task starts only
// the engines that are free of the others' (AGScanEnvironment::engineSlots), and always one. The engines are started side by side. With several engines, the
// enumerated files wait in the task's backlog (at most FileScanner::kDefaultMaxPendingFiles per
// engine; a full backlog holds the walk until it has drained to half), and each scanner holds at
// most kFilesWaitingPerEngine of them: a scanner takes the next files of the backlog as it begins a
// file, so an engine that is slowed down (a long file, a busy core) never keeps more than those few
// while the others run out of work. A file's result is taken in the order the files were
// enumerated: a file judged early waits for the files before it, so that detections (156), the
// folder list (165), the files not judged and the detections of 166 come in the same order as with
// one engine, and a file's name (155) still goes out before its result. A cancel or a failure stops
// every engine of the task; engine failures are counted per engine, and a file is retried on the
// engine that failed on it.
//
// Sending: every message of the task is handed, in the order the task produces it, to the task's
// own serial reply queue, which archives and sends it. The messages for the requester (150-157 and
// 165) go back on the connection that asked for the task, never to another connection of its node
// (another user's application, or another instance of the same user's); 166 and 167 are the
// monitor's. A task whose asking connection has gone is cancelled. The scanner's thread only builds the
// payload, so the engine is fed again at once instead of waiting for each archive and socket
// write. The teardown is queued behind the last message: when the handler is dropped, everything
// it had to say has been sent.
//
// Threads: handleScanTask() and cancelScanTask() run on the caller's thread (the XPC delivery
// queue); a cancel blocks until the files in progress are done. The walk runs on the global queue,
// every file's scan and its callbacks on its scanner's queue, sends and the teardown on the reply
// queue. The end is decided once, under the handler's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/LocalEngineDelegate.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/ScanEngineSlots.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileEnumerator.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScanner.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScannerDelegate.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/ScannerInfo.h"
#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageSender.h"
#include "frameworks/AGCommon/AGScanFolder.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/Mounts.h"

using AGTrojanScanTaskRef = std::shared_ptr<const AGTrojanScanTask>;
using AGFoundVirusMessageRef = std::shared_ptr<const AGFoundVirusMessage>;

// What a scan task works with. The daemon's are AGScanServer::daemonEnvironment(); tests pass
// their own. Every collaborator (sender, engineFactory, quarantine, recordDetection, usersDir,
// dataVolumeDir, mountTable, engineSlots) is required: the server and each handler refuse an
// environment that lacks one (requireComplete()).
struct AGScanEnvironment {
  AGMessageSender* sender = nullptr;
  // Builds the engine of a scanner (the daemon's: FileScanner::engineFactoryRestoring).
  FileScanner::EngineFactory engineFactory;
  // Moves a detected file into the quarantine, when it is still the file detected (its cloud MD5
  // is cloudMd5); true when it is stored and gone.
  std::function<bool(const std::string& path, const VirusInfo& virusInfo, const std::string& cloudMd5)> quarantine;
  // Called for every detection reported, so that a client may later have it cleaned (102).
  std::function<void(const std::string& path, const std::string& cloudMd5)> recordDetection;
  std::string usersDir;       // the homes: platform::root::usersFolder()
  // The data volume, which a full scan (and a chosen-paths scan of "/" alone) walks: on Linux the
  // root file system, "<R>" itself. Its walk passes over the kernel's pseudo file systems
  // (<R>/proc, <R>/sys, <R>/dev, <R>/run) and the mount points below <R> that are not local disks
  // (platform::fs::isPassedOverByMachineScan).
  std::string dataVolumeDir;
  // The mount table that decides those (the daemon's: the kernel's, platform::fs::mountTable).
  std::function<std::vector<platform::fs::MountEntry>()> mountTable;
  size_t folderMessageEveryFileLimit = 32;
  platform::clock::Duration folderMessageInterval = std::chrono::milliseconds(25);
  bool coalesceFolderMessages = true;
  // While the scanner has files waiting, a file's progress messages (155 and 165) may wait this
  // long for those of the next files, so that they go out together: one hand-off to the reply
  // queue and one write to the client for many files, instead of one for each. Zero sends each
  // file's messages at once, as does every other message (which takes the waiting ones along).
  platform::clock::Duration progressHold = std::chrono::milliseconds(10);
  // The engines of a full or chosen-paths scan: 0, one per core of the daemon's CPU affinity; at
  // most AGScanTaskHandler::kMaxScanEngines either way.
  size_t scanEngines = 0;
  // The engines of all tasks together, shared by the tasks of one server.
  std::shared_ptr<ScanEngineSlots> engineSlots;

  // Throws std::invalid_argument naming the first collaborator that is missing.
  void requireComplete() const;
};

class AGScanTaskHandler;

class AGScanTaskHandlerDelegate {
 public:
  virtual ~AGScanTaskHandlerDelegate() = default;
  // The handler has ended (finished, cancelled, or never started) and may be dropped.
  virtual void handlerFinishedTask(AGScanTaskHandler& handler, const AGTrojanScanTaskRef& task) = 0;
};

class AGScanTaskHandler : public LocalEngineDelegate,
                          public FileScannerDelegate,
                          public FileEnumeratorDelegate,
                          public std::enable_shared_from_this<AGScanTaskHandler> {
 public:
  static std::shared_ptr<AGScanTaskHandler> create(const AGScanEnvironment& environment,
                                                   AGScanTaskHandlerDelegate* delegate);
  ~AGScanTaskHandler() override;
  AGScanTaskHandler(const AGScanTaskHandler&) = delete;
  AGScanTaskHandler& operator=(const AGScanTaskHandler&) = delete;

  // Starts the task for the requester node. A handler serves one task only. With access (the
  // requesting user's), a chosen-paths task walks only what that user may read: roots it cannot
  // reach are refused with a log line, and folders and files it cannot read are passed over.
  // With a reply connection (the asker's AGPeerIdentity::connectionId), every message of the task
  // but those for the monitor goes back on that connection alone, and the task is cancelled once
  // the sender finds that connection gone.
  void handleScanTask(const AGTrojanScanTaskRef& task, uint64_t fromClient,
                      std::shared_ptr<const PeerFileAccess> access = nullptr, uint64_t replyConnection = 0);

  static constexpr size_t kMaxScanEngines = 4;
  // With several engines, the files that wait in each scanner's own queue at most (enough for the
  // engine's look-ahead); the others wait in the task's backlog.
  static constexpr size_t kFilesWaitingPerEngine = 2 * EngineBase::kMaxNextFileHints;
  // The engines a task of this type would like to run on (what it starts may be fewer, see
  // AGScanEnvironment::engineSlots).
  size_t scanEngineCount(int64_t scanType) const;
  // The cores the daemon may run on (its CPU affinity), 1 to kMaxScanEngines.
  static size_t coresForEngines();
  // The task's scanners (one per engine that started).
  size_t scannerCount() const;

  // Engine failures in a row (files the engine failed on, with nothing judged between) that end a
  // task as failed.
  static constexpr int kMaxEngineFailuresInARow = 3;
  // The error domain and codes of a failed task's AGScanCriticalError (sent as its 157).
  static constexpr const char* kErrorDomain = "AGScanTaskErrorDomain";
  enum ErrorCode : int64_t {
    kErrorEngineNotStarted = 1,  // no engine could be started for the task
    kErrorEngineFailing = 2,     // the engine failed on several files in a row
    kErrorTooManyTasks = 3,      // the client has too many tasks waiting (sent by the server)
    kErrorFilesUnjudged = 4,     // the task ended, but the engine could not judge some files
    kErrorFoldersNotScanned = 5,  // the task ended, but some folders below its roots could not be read
    kErrorRootUnavailable = 6,   // a root of the task does not exist or cannot be read
  };
  static constexpr const char* kUnjudgedCountKey = "AGUnjudgedFileCount";
  static constexpr const char* kUnjudgedFilesKey = "AGUnjudgedFiles";
  static constexpr size_t kMaxUnjudgedPathsReported = 100;
  static constexpr const char* kUnreadableCountKey = "AGUnreadableFolderCount";
  static constexpr const char* kUnreadableFoldersKey = "AGUnreadableFolders";
  static constexpr size_t kMaxUnreadablePathsReported = 100;
  // The 157 of a task that ended without a result.
  static platform::Value criticalErrorPayload(const AGTrojanScanTaskRef& task, int64_t code,
                                              const std::string& description, platform::Dictionary userInfo = {});
  bool failedTask() const { return failed_.load(); }
  // The files the engine could not judge, in the order they were given up on.
  std::vector<std::string> unjudgedFiles() const;
  // The folders the walk could not enter: how many, and the first kMaxUnreadablePathsReported
  // (system paths) in the order met.
  uint64_t unreadableFolderCount() const;
  std::vector<std::string> unreadableFolders() const;
  // Cancels when task equals the handler's own; true when it did.
  bool cancelScanTask(const AGTrojanScanTask& task);

  // The root paths of a task (none for a null task or an unknown type).
  std::vector<std::string> getScanPathsOfTask(const AGTrojanScanTask* task) const;
  // Documents, Downloads and Desktop of each folder among the first 100 entries of the users' folder.
  std::vector<std::string> getScanDirs() const;
  // What a walk of the data volume passes over: the pseudo file systems' folders and the mount
  // points of file systems that are not local disks, below dataVolumeDir.
  std::vector<std::string> dataVolumePassedOverFolders() const;

  AGTrojanScanTaskRef curScanTask() const;
  uint64_t respClient() const { return respClient_; }
  uint64_t replyConnection() const { return replyConnection_; }
  bool finished() const { return finished_.load(); }
  bool cancelled() const { return cancelScan_.load(); }
  uint64_t fileEnumedCount() const { return fileEnumedCount_.load(); }
  uint64_t fileScannedCount() const { return fileScannedCount_.load(); }
  int64_t filteredCount() const { return filteredCount_.load(); }
  // The enumerator's state (FileEnumerator::State); kEnumerating before it started.
  unsigned enumeratorState() const;
  std::vector<AGFoundVirusMessageRef> virusArray() const;
  // Returns once every message queued so far has been handed to the sender. Not from the reply
  // queue itself.
  void waitForReplies() const;
  // A copy of the folder list as it stands.
  std::vector<std::shared_ptr<const AGScanFolder>> scanFolderArray() const;

  // FileEnumeratorDelegate
  void onEnumeratedFile(const std::string& path) override;
  void onEnumeratedFileWithStatus(const std::string& path, const struct stat* status) override;
  bool onEnumeratedDir(const std::string& path) override;
  void onUnreadableDir(const std::string& path, int error) override;
  void enumeratorStarted(FileEnumerator& enumerator) override;
  void enumeratorSuspended(FileEnumerator& enumerator) override;
  void enumeratorResumed(FileEnumerator& enumerator) override;
  void enumeratorStopped(FileEnumerator& enumerator) override;
  void enumeratorFinished(FileEnumerator& enumerator) override;
  void addFirstLevelFolder(const std::string& path) override;
  void addFirstLevelFolderFinished() override;

  // FileScannerDelegate
  void begineInitializeScanner(FileScanner& scanner) override;
  void scannerInitialized(FileScanner& scanner) override;
  void scannerSuspended(FileScanner& scanner) override;
  void scannerResumed(FileScanner& scanner) override;
  void scannerStopped(FileScanner& scanner) override;
  void begineUninitializeScanner(FileScanner& scanner) override;
  void scannerUninitialized(FileScanner& scanner) override;
  void begineReloadScanner(FileScanner& scanner) override;
  void scannerReloaded(FileScanner& scanner) override;
  void scannerFoundError(FileScanner& scanner, const platform::Error* error) override;
  void scannerBeginScanFile(FileScanner& scanner, const ScanningFileRef& file) override;

  // LocalEngineDelegate
  void begineInitializeEngine(EngineBase& engine) override;
  void EngineInitialized(EngineBase& engine) override;
  void engineFoundVirus(EngineBase& engine, const VirusInfoRef& virus, const ScanningFileRef& file) override;
  void engineScanFileFinished(EngineBase& engine, const ScanningFileRef& file, unsigned result,
                              const VirusInfoRef& virusFound) override;
  void beingUninitializeEngine(EngineBase& engine) override;
  void EngineUninitialized(EngineBase& engine) override;
  void begineReloadEngine(EngineBase& engine) override;
  void engineReloaded(EngineBase& engine) override;
  void engineFoundError(EngineBase& engine, const platform::Error* error) override;

 private:
  AGScanTaskHandler(const AGScanEnvironment& environment, AGScanTaskHandlerDelegate* delegate);

  std::shared_ptr<FileScanner> genScannerWithEngine(int64_t engineId, unsigned endMask, bool forClean);
  // Starts count scanners side by side; the ones that started are in scannerInfos_.
  void genScanners(size_t count, int64_t engineId, unsigned endMask, bool forClean);
  std::shared_ptr<FileScanner> firstScanner() const;
  // One engine's scanner and what the handler knows of its engine's failures.
  struct Lane {
    std::weak_ptr<FileScanner> scanner;
    const FileScanner* scannerId = nullptr;
    const EngineBase* engine = nullptr;
    // The scanner's thread only.
    bool fileEngineFailed = false;
    int failuresInARow = 0;
    std::unordered_set<const ScanningFile*> retried;  // asked a second time, not judged yet
  };
  Lane& laneOfEngine(const EngineBase& engine);
  Lane& laneOfScanner(const FileScanner& scanner);
  std::shared_ptr<FileScanner> scannerOf(Lane& lane) const;
  // With several scanners: hands an enumerated file to the scanner with the fewest files waiting,
  // when one has room and no file waits in the backlog before it; otherwise queues it in the
  // backlog (holding the walk while the backlog is full). False when the file was refused.
  bool feedFile(const ScanningFileRef& file);
  // Moves files from the backlog into scanner until it holds kFilesWaitingPerEngine (its own thread,
  // as it begins a file).
  void topUp(FileScanner& scanner);
  // Wakes a walk held by a full backlog (the task has ended).
  void releaseBacklog();
  // A file whose result is being waited for, in enumeration order.
  struct Result {
    ScanningFileRef file;  // null: the file never reached an engine
    unsigned verdict = 0;
    VirusInfoRef virus;
    bool unjudged = false;
    bool done = false;
  };
  // Numbers a file about to be handed to a scanner.
  void expectResult(const ScanningFile* file);
  // Takes a file's result (for a file refused by its scanner, one with no file), and every result
  // that waited for it, in enumeration order. A file that was not numbered is taken at once.
  void takeResult(const ScanningFile* key, Result result, bool withNextMessage);
  void releaseLocked(Result& result, bool withNextMessage);
  std::vector<ScannerInfo> scannerInfosCopy() const;
  void onFileScanFinished(const ScanningFileRef& file, unsigned result, const VirusInfoRef& virusInfo);
  // withNextMessage: the 165 waits for the next message of the task (the next file's 155).
  void updateScanFolderStatusWithScanningFile(const std::string& path, bool withNextMessage = false);
  size_t folderIndexOf(const std::string& path) const;
  void sendFolderMessage(bool withNextMessage = false);
  void flushFolderMessage();
  void checkScanFinished();
  void cleanVirusIfNeed();
  void cancelCurrentScanTask();
  // Ends the task as failed: stops it like a cancel, then sends its 157 with an
  // AGScanCriticalError (unless background) and no 166.
  void failCurrentScanTask(int64_t code, const std::string& description);
  // Decides the end of the task once (false when it was decided already).
  bool claimEnd();
  void stopWork();
  void endAsFailed(int64_t code, const std::string& description);
  void onScanTaskFinished();
  void onError(const platform::Error* error);
  void send(platform::Value payload, uint64_t messageId, uint64_t toClient);
  // How a queued message leaves: at once (with whatever was queued before), within progressHold
  // (with the messages queued meanwhile), or with the next message that leaves.
  enum class Leave { Now, Held, WithNext };
  // Queues a message for the reply queue. folderNumber: a 165's number, 0 for the others.
  void queueMessage(platform::Value payload, uint64_t messageId, uint64_t toClient, uint64_t folderNumber, Leave leave);
  // Has every queued message sent.
  void sendQueuedMessages() const;
  void scheduleRepliesLocked(Leave leave) const;
  // The reply queue's block: sends what is queued (held: the block that progressHold scheduled).
  void sendTaken(bool held) const;
  // Drops the handler once every message queued so far has been sent.
  void finishAfterReplies(bool tearDown);
  bool background() const;

  const AGScanEnvironment env_;
  AGScanTaskHandlerDelegate* delegate_;  // the server, which outlives its handlers
  platform::dispatch::Queue replyQueue_;
  // Messages for the reply queue, in the order the task made them; one block of the queue sends
  // all that are queued when it runs.
  struct QueuedMessage {
    AGOutgoingMessage message;
    uint64_t folderNumber = 0;
  };
  mutable std::mutex outMutex_;
  mutable std::vector<QueuedMessage> outgoing_;
  mutable bool repliesScheduled_ = false;  // a block that sends at once is on its way
  mutable bool heldScheduled_ = false;     // one that sends after progressHold

  mutable std::mutex mutex_;  // the end decision, scannerInfos, virusArray
  AGTrojanScanTaskRef curScanTask_;
  std::atomic<uint64_t> respClient_{0};
  std::atomic<uint64_t> replyConnection_{0};  // 0: the replies go to the requester node
  mutable std::atomic<bool> askerGone_{false};
  std::vector<ScannerInfo> scannerInfos_;
  std::shared_ptr<FileEnumerator> fileEnumerator_;
  std::atomic<uint64_t> fileEnumedCount_{0};
  std::atomic<uint64_t> fileScannedCount_{0};
  std::atomic<int64_t> filteredCount_{0};
  std::atomic<bool> cancelScan_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> tornDown_{false};
  std::atomic<bool> failed_{false};
  std::atomic<size_t> engineSlotsTaken_{0};  // given back once the engines are stopped
  void giveEngineSlotsBack();
  // One per scanner, fixed before the walk starts; laneless_ stands for an engine that is none of
  // them.
  std::vector<std::unique_ptr<Lane>> lanes_;
  Lane laneless_;
  // Results in enumeration order: window slot k holds file number releaseBase_ + k.
  std::mutex resultMutex_;
  std::unordered_map<const ScanningFile*, uint64_t> resultNumber_;
  std::deque<Result> resultWindow_;
  uint64_t releaseBase_ = 0;
  uint64_t nextResultNumber_ = 0;
  mutable std::atomic<size_t> nextLane_{0};  // where the search for the least busy scanner begins
  // The backlog of a task on several engines: files numbered and not yet given to a scanner.
  std::mutex feedMutex_;
  std::condition_variable backlogSpace_;
  std::deque<ScanningFileRef> backlog_;
  size_t maxBacklog_ = 0;
  bool walkHeld_ = false;  // the walk waits for room in the backlog
  std::vector<AGFoundVirusMessageRef> virusArray_;
  std::vector<std::string> unjudged_;  // under mutex_
  uint64_t unreadableCount_ = 0;        // under mutex_
  std::vector<std::string> unreadable_;  // under mutex_, the first kMaxUnreadablePathsReported

  // The folder list (165). Entries are never changed once built: a change replaces the entry, so a
  // message in flight keeps the state it was built with.
  mutable std::mutex folderMutex_;
  std::vector<std::shared_ptr<const AGScanFolder>> scanFolderArray_;
  // Looked up by a view of a file path's leading part, without building a string for it.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  std::unordered_map<std::string, size_t, PathHash, std::equal_to<>> folderIndexByPath_;  // first index of each folder path
  bool rootFolderListed_ = false;  // a folder "/" is a parent of every path
  size_t rootFolderIndex_ = 0;
  int64_t preScanFolderIndex_ = 0;
  bool folderMessagePending_ = false;
  // The number of the newest 165 queued; a queued one with an older number is not sent.
  std::shared_ptr<std::atomic<uint64_t>> folderMessageNumber_ = std::make_shared<std::atomic<uint64_t>>(0);
  platform::clock::TimePoint lastFolderMessage_{};
};
