// The scanner chain of real-time protection: one engine scanner (engine 2, built for cleaning, end
// mask 96) fed with the files of file events, a scan-log record per file in flight, and what
// follows a verdict: a detection is quarantined at once, reported to the delegate (message 402)
// and saved as a scan-log row of type 3 holding that one detection.
//
// Records: one per file handed to the chain, in order; a file's own record is the one finished
// with it. Clean files leave no row.
//
// Engine failures: a file the engine itself failed on (it died, stayed silent, broke the protocol:
// an error of kEngineErrorDomain with verdict 2 or 128) is scanned once more, at the head of the
// queue, by the engine restarted in the meantime; a file it fails on twice is logged and counted as
// an engine failure, never taken for clean. A file the engine refused (verdict 2 without such an
// error) is logged with the error verdict only.
//
// Quarantine: a detection whose quarantine fails (the disk full, the store busy: reasons that pass)
// stays where it is and the monitor is told so; the quarantine is tried again while the daemon
// runs, after kFirstQuarantineRetry and then twice as long each time (at most kMaxQuarantineRetry
// between two tries), kQuarantineRetries times at most, with a line for the outcome. A file gone
// meanwhile is not tried again; one changed since it was detected is scanned anew instead (what is
// quarantined is always what was judged).
//
// Engine update: on the local notification "SorvUpdateNotify" the new engine is deployed and the
// engine scanner reloaded on a queue of its own, between two files (the file in progress finishes
// first); the posting thread returns at once.
//
// Threads: addScanFile() from the caller's thread (real-time protection's intake queue); every
// verdict, quarantine, 402 and save on the engine scanner's queue. The lock on the scanner object
// guards the chain; lock_ the records.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogRecord.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/LocalEngineDelegate.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScanner.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScannerDelegate.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/ScannerInfo.h"
#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"

inline constexpr const char* kSorvUpdateNotify = "SorvUpdateNotify";

class FileMonitorScanner;

class FileMonitorScannerDelegate {
 public:
  virtual ~FileMonitorScannerDelegate() = default;
  // fileMonitorScanner:foundViurs:
  virtual void fileMonitorScannerFoundViurs(FileMonitorScanner& scanner,
                                            const std::shared_ptr<const AGFoundVirusMessage>& detection) = 0;
};

// Every field is required: create() throws std::invalid_argument naming a missing one.
struct FileMonitorScannerEnvironment {
  FileScanner::EngineFactory engineFactory;
  // Quarantines a detected file; true when it is stored and gone. cloudMd5 is the detection's.
  std::function<bool(const std::string& path, const VirusInfo& virusInfo, const std::string& cloudMd5)> quarantine;
  // Called for every detection, so that a client may have it cleaned later (102).
  std::function<void(const std::string& path, const std::string& cloudMd5)> recordDetection;
  std::function<bool(AGVirusScanLogRecord& record)> saveScanLog;
  std::function<bool()> deployNewSorv;
  platform::notify::NotificationCenter* notifications = nullptr;  // where the engine's updates are told
};

class FileMonitorScanner : public LocalEngineDelegate,
                           public FileScannerDelegate,
                           public std::enable_shared_from_this<FileMonitorScanner> {
 public:
  static constexpr std::chrono::seconds kFirstQuarantineRetry{1};
  static constexpr std::chrono::seconds kMaxQuarantineRetry{300};
  static constexpr int kQuarantineRetries = 10;

  static std::shared_ptr<FileMonitorScanner> create(FileMonitorScannerEnvironment environment);
  // Throws std::invalid_argument naming the first field environment lacks.
  static void requireComplete(const FileMonitorScannerEnvironment& environment);
  ~FileMonitorScanner() override;
  FileMonitorScanner(const FileMonitorScanner&) = delete;
  FileMonitorScanner& operator=(const FileMonitorScanner&) = delete;

  void setDelegate(std::weak_ptr<FileMonitorScannerDelegate> delegate);

  // initEngines, then the engine-update subscription. False when no engine scanner could be built.
  bool initialize();
  bool initEngines();
  void uninitialize();
  std::optional<ScannerInfo> createScannerWithEngine(int64_t engineId, unsigned endMask);

  // Hands one file to the chain; false when it is filtered or no scanner can take it.
  bool addScanFile(const std::string& path);
  // YES unless path names a regular file (not a link) of non-zero size.
  static bool isFilterFile(const std::string& path);
  std::optional<ScannerInfo> getFirstValidScanner() const;
  std::shared_ptr<FileScanner> getNextScannerAfterEngine(const EngineBase* engine, unsigned verdict) const;
  void saveScanLogRecord(AGVirusScanLogRecord& record);
  // On "SorvUpdateNotify": queues the reload and returns.
  void reloadSorv();
  // Removes the detection's file and sets its handleSuc (nothing in the daemon calls it).
  void cleanVirus(AGFoundVirusMessage& detection);

  std::vector<ScannerInfo> scannerInfos() const;
  std::shared_ptr<FileScanner> sorvScanner() const;
  // Files handed to the chain and not finished.
  size_t logRecordCount() const;
  uint64_t engineFailureCount() const { return engineFailures_.load(); }
  // Waits until every reload queued so far is done (tests, shutdown).
  void waitForReloads() const;

  // LocalEngineDelegate
  void begineInitializeEngine(EngineBase& engine) override;
  void EngineInitialized(EngineBase& engine) override;
  void engineScanFileFinished(EngineBase& engine, const ScanningFileRef& file, unsigned result,
                              const VirusInfoRef& virusFound) override;
  void beingUninitializeEngine(EngineBase& engine) override;
  void EngineUninitialized(EngineBase& engine) override;
  void begineReloadEngine(EngineBase& engine) override;
  void engineReloaded(EngineBase& engine) override;
  void engineFoundError(EngineBase& engine, const platform::Error* error) override;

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

 private:
  explicit FileMonitorScanner(FileMonitorScannerEnvironment environment);
  bool innerInitEngines();
  std::shared_ptr<FileScanner> scannerOfEngine(const EngineBase* engine) const;
  void onFileScanFinisedWithResult(const ScanningFileRef& file, unsigned result, const VirusInfoRef& virusInfo);
  void doReload();
  // A detection whose quarantine failed, to be tried again.
  struct QuarantineRetry {
    std::string path;
    VirusInfo virusInfo;
    std::string cloudMd5;
    dev_t dev = 0;  // the file as it was detected
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    int tries = 0;  // tries made again so far
  };
  void scheduleQuarantineRetry(std::shared_ptr<QuarantineRetry> retry);
  void retryQuarantine(const std::shared_ptr<QuarantineRetry>& retry);

  struct Pending {
    ScanningFileRef file;
    AGVirusScanLogRecord record;
    bool retried = false;
  };

  FileMonitorScannerEnvironment env_;
  mutable std::recursive_mutex objectLock_;  // the lock on the scanner object: the chain
  std::vector<ScannerInfo> scannerInfos_;
  std::optional<ScannerInfo> sorvScanner_;
  mutable std::mutex lock_;  // logRecordArray
  std::deque<Pending> logRecordArray_;
  std::weak_ptr<FileMonitorScannerDelegate> delegate_;
  std::atomic<uint64_t> engineFailures_{0};
  std::atomic<bool> engineFailedOnFile_{false};  // set by engineFoundError for the file in progress
  platform::notify::ObserverToken updateObserver_ = 0;
  platform::dispatch::Queue reloadQueue_;
  platform::dispatch::Queue retryQueue_;  // the quarantines tried again
};
