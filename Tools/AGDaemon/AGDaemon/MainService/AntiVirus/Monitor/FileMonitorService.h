// Real-time protection: watches the protected folders ("/Applications" and each user's Documents,
// Downloads and Desktop), scans the files that appear or change in them, quarantines every
// detection at once, writes a scan-log row for it and tells the monitor (402 to node 4). It also
// answers the monitor: 403 and 999 with 999, and 404 by restoring the detection's file.
//
// Events (FileEventMonitorDelegate): a created, modified or moved-in path is scanned (scanPath):
// unless it is skipped, and once it exists, a folder is walked whole (every depth, hidden entries,
// no skips) and each item in it scanned, anything else is scanned itself; regular non-empty files
// reach the engine, the rest is logged as filtered.
//
// Skips are judged on the path as the system names it (without the root directory in front, so
// that a root whose own path holds one of the names protects as any other): a path in one of the
// product's own places (productPlaces(): the bundle "/Applications/Aegiron.app" and the support
// folder where the root's table puts them, "/opt/Aegiron.app" and "/var/lib/aegiron"
// folder, and what lies below them) is skipped, and so is a path that contains one of the skip
// list's substrings. The product's name itself is not among them: a folder the user calls
// "Aegiron" is protected like any other.
// Symbolic links are never followed (a link is an item, filtered). Removals are not handled (the
// monitor runs the deletion guard for them).
//
// Order and threads: the streams deliver on the run loop given in the environment (the main run
// loop); scanPath checks the skip list there and hands the rest to one serial intake queue, which
// checks, walks and queues files in the order the events came, so a moved-in tree is walked off the
// run loop and the files' records keep their order. Messages run on the delivering thread.
//
// Starting: every protected folder gets a stream; a folder whose stream cannot start is logged and
// the others are still watched; start() answers an error saying how many did not start (or that
// the scanner could not be built). The folders are chosen once, at start.
//
// While it watches, the service keeps the time up to which it is known to have watched in its
// watch mark (watchMarkPath: written at start, every kWatchMarkInterval and at stop, and at once
// when a look every kWatchMarkCheckInterval finds it gone). A start that
// finds a mark of an earlier run (the daemon was killed, crashed or stopped meanwhile) walks the
// protected folders once, on the intake queue after the streams are up, and scans every file whose
// status changed (change or modification time, as the kernel set them) since kWatchMarkSlack
// before that mark: what was written while nothing watched is scanned as if its events had come.
// The walk skips the product's places and the skip list's names as events do.
//
// What protection needs may be removed while it runs (the engines' temporary folder, the whole
// support folder with the engine copy and the watch mark). With restoreSupportFiles, the engine
// that answers it cannot work, or finds no engine to start, has them made again (and the watch mark
// written at once) before it starts again, and the files it failed on are judged by the restarted
// engine; a watch mark that cannot be written for want of its folder has the folder made again.
//
// 404 is taken only from the monitor's node (4), like every message the table sends that way. Its
// detection names the file by its cloud MD5 while the quarantine keys rows by the file's MD5 (the
// two differ for large executables): when no row has the detection's digest, the newest row of
// that path is restored.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/Common/AGDaemonCollaborators.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/AGAppDeleteGuard.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileEventMonitor.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileMonitorScanner.h"
#include "frameworks/AGCommon/AGHandleQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGMessageSender.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/runloop/RunLoop.h"
#include "platform/value/Value.h"

class AGXpcService;

class AGVirusScanLogManager;

// Every field is required (create() throws std::invalid_argument naming a missing one, the
// scanner's included) but watchMarkPath and rootDir, whose empty value is a choice said below, and
// the scanner's engine factory, which the service makes when none is given.
struct FileMonitorEnvironment {
  AGMessageSender* sender = nullptr;
  AGXpcService* xpcService = nullptr;  // start() registers the service for messages with it
  platform::fsevents::EventStreamFactory* streams = nullptr;
  // The watch mark (empty: none kept, no catch-up at start).
  std::string watchMarkPath;
  // Makes the support folder and the engine copy again when they have gone; true when both are
  // there. With no engine factory of the scanner's own, the scanner's engine calls it (and has the
  // watch mark written) before it starts again.
  std::function<bool()> restoreSupportFiles;
  platform::runloop::RunLoop* runLoop = nullptr;
  std::string rootDir;          // "<R>" (empty or "/": paths are the system's own)
  std::string applicationsDir;  // "<R>/Applications"
  std::string usersDir;         // the homes: platform::root::usersFolder()
  FileMonitorScannerEnvironment scanner;
  // The deletion guard (checkAppExist).
  std::function<void()> appGuard;
  // The quarantine store's restore of one element (handleFileRestoreWithMessageData:), and the
  // digests of the rows of one path, newest first (none when the store cannot tell), each on the
  // rows the sender may reach (its own; root's and an administrator's: everyone's).
  std::function<std::shared_ptr<const AGHandleQuarantineFileMessage>(const platform::Value& element,
                                                                       const AGPeerIdentity& sender)>
      restore;
  std::function<std::optional<std::vector<std::string>>(const std::string& origPath, const AGPeerIdentity& sender)>
      quarantinedMd5sOf;
};

class FileMonitorService : public FileEventMonitorDelegate,
                           public FileMonitorScannerDelegate,
                           public AGXpcMessageHandleDelegate,
                           public std::enable_shared_from_this<FileMonitorService> {
 public:
  static constexpr size_t kMaxUserEntries = 100;
  static constexpr std::chrono::seconds kWatchMarkInterval{60};
  static constexpr std::chrono::seconds kWatchMarkCheckInterval{5};
  static constexpr std::chrono::seconds kWatchMarkSlack{2};
  static const std::vector<std::string>& skipList();
  static const std::vector<std::string>& productPlaces();
  // Whether real-time protection passes over a path, named as the system names it.
  static bool isSkipped(const std::string& systemPath);

  static std::shared_ptr<FileMonitorService> create(FileMonitorEnvironment environment);
  // The daemon's: the root's sender, XPC service, quarantine store and user-home state, the scan
  // log the root built, the system's streams on the main run loop, the protected folders under the
  // root, the system's engines, and the deletion guard calling uninstallApp.
  static FileMonitorEnvironment daemonEnvironment(const AGDaemonCollaborators& collaborators,
                                                  AGVirusScanLogManager* scanLog, AGUninstallApp uninstallApp);
  ~FileMonitorService() override;

  static constexpr const char* kInstalledName = "FileMonitorService";
  // The installed service (std::logic_error when none is).
  static FileMonitorService& sharedInstance();
  static void installShared(std::shared_ptr<FileMonitorService> instance);

  platform::Status start();
  void stop();
  std::vector<std::string> getMonitorDirs() const;

  // FileEventMonitorDelegate
  std::optional<bool> onCreateFile(const std::string& path) override;
  std::optional<bool> onModifyFile(const std::string& path) override;
  std::optional<bool> onMoveFile(const std::optional<std::string>& fromPath,
                                 const std::optional<std::string>& toPath) override;
  std::optional<bool> onDeleteFile(const std::string& path) override;

  void scanPath(const std::string& path);
  void scanDir(const std::string& path);
  void scanFile(const std::string& path);

  // FileMonitorScannerDelegate: 402 to node 4.
  void fileMonitorScannerFoundViurs(FileMonitorScanner& scanner,
                                    const std::shared_ptr<const AGFoundVirusMessage>& detection) override;

  // Messages 403, 404, 999.
  AGMessageOwner messageOwner() const override { return AGMessageOwner::RealTimeProtection; }
  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from,
                           const AGPeerIdentity& sender) override;
  void restoreQuarantineFileWithMessageData(const platform::Value& messageData, const AGPeerIdentity& sender);

  std::shared_ptr<FileMonitorScanner> monitorScanner();
  std::shared_ptr<FileEventMonitor> monitor() const;
  uint64_t clientId() const { return clientId_.load(); }
  // Waits until everything handed to the intake queue so far was walked and queued (tests).
  void waitForIntake() const;

 private:
  explicit FileMonitorService(FileMonitorEnvironment environment);
  bool writeWatchMark();
  // restoreSupportFiles, then the watch mark (while running).
  bool restoreSupportFiles();
  // Scans the files below the protected folders whose status changed at or after sinceNs.
  void catchUp(const std::vector<std::string>& dirs, int64_t sinceNs);
  // Calls fn for every item below dir that is not a folder (links are items, never followed);
  // folders the skip test names are not entered.
  void walkFiles(const std::string& dir, const std::function<bool(const std::string&)>& skipFolder,
                 const std::function<void(int dirFd, const char* name, const std::string& path)>& fn);
  std::string systemPathOf(const std::string& path) const;

  FileMonitorEnvironment env_;
  std::mutex mutex_;
  std::shared_ptr<FileMonitorScanner> monitorScanner_;
  std::shared_ptr<FileEventMonitor> monitor_;  // atomic property: read and written under mutex_
  mutable std::mutex monitorMutex_;
  std::atomic<uint64_t> clientId_{0};
  std::atomic<bool> running_{false};
  bool registered_ = false;
  platform::dispatch::Queue intake_;
  platform::runloop::Timer markTimer_;  // under monitorMutex_
  // When the mark was last written (the platform clock's ticks): written from several threads.
  std::atomic<platform::clock::TimePoint::rep> markWritten_{0};
};
