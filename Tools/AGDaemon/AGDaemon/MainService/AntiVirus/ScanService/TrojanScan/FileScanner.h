// One engine behind a private serial operation queue: files are scanned strictly one after another,
// in the order they were added, and every engine callback of a file comes on that queue.
//
// States: 0 running, 1 suspended, 2 stopped. A new scanner is 0 without an engine;
// initialize(engineId, forClean) builds and starts the engine (2 SorvEngine, 8 BlackWhiteListEngine)
// and can be called again from any state.
//
// Back-pressure: at most maxPendingFiles() files wait in the queue (10 000 by default). When the
// queue is full, addScanFileTask() blocks the calling thread (the enumerator's) until the engine has
// taken files down to half of that bound, so a walk over millions of files never queues them all
// ahead of a slow engine, and the walk is woken once per half a queue rather than once per file.
// stop() and uninitialize() wake a blocked caller, whose file is then refused.
//
// Refusal: after stop() or uninitialize(), and until the next initialize(), addScanFileTask()
// refuses files (returns false): a file can never reach an engine that is being torn down. The
// check and the queueing happen under one lock with the state change.
//
// stop() and uninitialize() drop the waiting files and block until the file in progress is done.
// Do not call them (or destroy the scanner) from the scanner's own callbacks.
//
// The engine is told which files wait next (EngineBase::setNextFileHints, up to
// EngineBase::kMaxNextFileHints) so that it can start on them early; verdicts still come one file at
// a time, in order.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineBase.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScannerDelegate.h"
#include "platform/dispatch/OperationQueue.h"

class FileScanner {
 public:
  enum State : unsigned { kRunning = 0, kSuspended = 1, kStopped = 2 };
  static constexpr size_t kDefaultMaxPendingFiles = 10000;

  // Makes the engine for an id, or null for an id it does not know.
  using EngineFactory = std::function<EngineRef(int64_t engineId)>;
  // The engines of the system: 2 SorvEngine (engine folder from SorvLibMgr), 8 BlackWhiteListEngine.
  static EngineRef makeEngine(int64_t engineId);
  // The same, with SorvEngines that make again what they need with restoreEngineFiles
  // (SorvEngine::Options::restoreFiles).
  static EngineFactory engineFactoryRestoring(std::function<bool()> restoreEngineFiles);

  explicit FileScanner(EngineFactory factory = {});
  ~FileScanner();
  FileScanner(const FileScanner&) = delete;
  FileScanner& operator=(const FileScanner&) = delete;

  // Uninitialises whatever ran before, then builds the engine for engineId, hands it the engine
  // delegate and starts it. False for an unknown id ("unsupport engine!!") or an engine that does not
  // start; the scanner then holds no engine.
  bool initialize(int64_t engineId, bool forClean);
  void uninitialize();
  // Suspends, reloads the engine, resumes. A failed engine reload leaves the scanner suspended.
  bool reload();

  // Queues one file (blocking while the queue is full, see above). False when refused.
  bool addScanFileTask(const ScanningFileRef& file);
  // Queues a file again, ahead of every waiting one and never blocking (the queue may go one over
  // its bound): for a file the engine failed on, from the scanner's own callbacks. False when
  // refused.
  bool retryScanFileTask(const ScanningFileRef& file);
  // True while files are queued or being scanned.
  bool isScanning() const;
  bool suspend();
  bool resume();
  bool stop();

  unsigned state() const;
  int64_t engineID() const;
  EngineRef engine() const;

  void setScannerDelegate(std::weak_ptr<FileScannerDelegate> delegate);
  // Also handed to the engine (now and at every initialize).
  void setEngineDelegate(std::weak_ptr<LocalEngineDelegate> delegate);

  void setMaxPendingFiles(size_t count);  // 0: no bound
  size_t maxPendingFiles() const;
  // Files queued and not yet started.
  size_t pendingFileCount() const;

  std::string description() const;

 private:
  std::shared_ptr<FileScannerDelegate> scannerDelegate() const;
  platform::dispatch::OperationQueue& scanQueue();
  void stopInner();
  bool scheduleDrainLocked();
  // The queue length at which a caller held by a full queue goes on (mutex_ held).
  size_t resumeLevelLocked() const { return maxPending_ / 2; }
  void drain();

  EngineFactory factory_;
  mutable std::mutex mutex_;
  std::condition_variable spaceAvailable_;
  unsigned state_ = kRunning;
  int64_t engineID_ = kEngineIdNone;
  EngineRef engine_;
  std::weak_ptr<FileScannerDelegate> scannerDelegate_;
  std::weak_ptr<LocalEngineDelegate> engineDelegate_;
  std::unique_ptr<platform::dispatch::OperationQueue> scanQueue_;
  size_t maxPending_ = kDefaultMaxPendingFiles;
  std::deque<ScanningFileRef> waiting_;  // queued, not yet started, in queue order
  bool drainScheduled_ = false;          // an operation that scans the waiting files is queued or running
  size_t fullWaiters_ = 0;               // callers held by a full queue
};
