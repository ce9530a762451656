/*
 * Feeds the files of a scan to one engine, one after another, and slows the producer when it runs
 * too far ahead. Adding a file puts it in waiting_ and schedules drain() unless one is already
 * scheduled; drain() takes files from the front and hands them to the engine. mutex_ guards the
 * queue, the state and the engine reference, and is released before a file is announced or
 * scanned. Files are taken after a successful initialize() until a stop, which empties the queue
 * and waits for the scan in progress.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScanner.h"

#include <array>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/BlackWhiteListEngine.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/SorvEngine.h"
#include "platform/log/Log.h"

EngineRef FileScanner::makeEngine(int64_t engineId) {
  switch (engineId) {
    case kEngineIdSorv: return std::make_shared<SorvEngine>();
    case kEngineIdBlackWhiteList: return std::make_shared<BlackWhiteListEngine>();
    default: return nullptr;
  }
}

FileScanner::EngineFactory FileScanner::engineFactoryRestoring(std::function<bool()> restoreEngineFiles) {
  return [restore = std::move(restoreEngineFiles)](int64_t engineId) -> EngineRef {
    if (engineId != kEngineIdSorv) return makeEngine(engineId);
    SorvEngine::Options options;
    // Copied, not moved, so the factory can be called again and give every later engine the same
    // callback.
    options.restoreFiles = restore;
    return std::make_shared<SorvEngine>(std::move(options));
  };
}

FileScanner::FileScanner(EngineFactory factory) : factory_(std::move(factory)) {
  // An empty factory falls back to makeEngine, so initialize() can call factory_ unchecked.
  if (!factory_) factory_ = &FileScanner::makeEngine;
}

FileScanner::~FileScanner() {
  AG_LOG_PLAIN("file scanner dealloc");
  // Scheduled operations hold a bare this, so the destructor must wait for them before the members
  // go away.
  stopInner();
}

std::string FileScanner::description() const {
  return platform::log::format("<FileScanner %p engine %lld>", static_cast<const void*>(this),
                               static_cast<long long>(engineID()));
}

std::shared_ptr<FileScannerDelegate> FileScanner::scannerDelegate() const {
  std::lock_guard lock(mutex_);
  return scannerDelegate_.lock();
}

void FileScanner::setScannerDelegate(std::weak_ptr<FileScannerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  scannerDelegate_ = std::move(delegate);
}

void FileScanner::setEngineDelegate(std::weak_ptr<LocalEngineDelegate> delegate) {
  std::lock_guard lock(mutex_);
  engineDelegate_ = delegate;
  if (engine_) engine_->setDelegate(std::move(delegate));
}

void FileScanner::setMaxPendingFiles(size_t count) {
  std::lock_guard lock(mutex_);
  maxPending_ = count;
  // Blocked callers test the new limit at once; a limit of 0 lets all of them through.
  spaceAvailable_.notify_all();
}

size_t FileScanner::maxPendingFiles() const {
  std::lock_guard lock(mutex_);
  return maxPending_;
}

size_t FileScanner::pendingFileCount() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

unsigned FileScanner::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

int64_t FileScanner::engineID() const {
  std::lock_guard lock(mutex_);
  return engineID_;
}

EngineRef FileScanner::engine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

platform::dispatch::OperationQueue& FileScanner::scanQueue() {
  // mutex_ is held by the caller.
  if (!scanQueue_) scanQueue_ = std::make_unique<platform::dispatch::OperationQueue>("file scanner", 1);
  return *scanQueue_;
}

bool FileScanner::initialize(int64_t engineId, bool forClean) {
  // Comes first because it clears engineID_ and leaves the state at kStopped, so files are refused
  // until the new engine is ready.
  uninitialize();
  {
    std::lock_guard lock(mutex_);
    engineID_ = engineId;
  }
  if (auto d = scannerDelegate()) d->begineInitializeScanner(*this);
  EngineRef engine = factory_(engineId);
  if (!engine) {
    AG_LOG_PLAIN("unsupport engine!!");
    return false;
  }
  std::weak_ptr<LocalEngineDelegate> engineDelegate;
  {
    std::lock_guard lock(mutex_);
    engineDelegate = engineDelegate_;
  }
  engine->setDelegate(engineDelegate);
  // On failure engine_ stays null and the state stopped, while engineID() still gives the
  // requested id.
  if (!engine->initialize(forClean)) return false;
  {
    std::lock_guard lock(mutex_);
    engine_ = engine;
  }
  if (auto d = scannerDelegate()) d->scannerInitialized(*this);
  {
    std::lock_guard lock(mutex_);
    state_ = kRunning;
  }
  return true;
}

void FileScanner::uninitialize() {
  AG_LOG_PLAIN("file scanner unintialize");
  if (auto d = scannerDelegate()) d->begineUninitializeScanner(*this);
  // The scan in progress must end before the engine is taken out and uninitialized below.
  stopInner();
  EngineRef engine;
  {
    std::lock_guard lock(mutex_);
    engine = std::move(engine_);
    engine_.reset();
    engineID_ = kEngineIdNone;
  }
  if (engine) engine->uninitialize();
  if (auto d = scannerDelegate()) d->scannerUninitialized(*this);
}

bool FileScanner::reload() {
  if (auto d = scannerDelegate()) d->begineReloadScanner(*this);
  suspend();
  EngineRef engine = this->engine();
  if (engine && !engine->reload()) return false;
  resume();
  if (auto d = scannerDelegate()) d->scannerReloaded(*this);
  return true;
}

bool FileScanner::addScanFileTask(const ScanningFileRef& file) {
  std::unique_lock lock(mutex_);
  // Back-pressure: a full queue holds the caller until it has drained to half (stop() wakes it
  // too), so that a walk far ahead of the engine is woken once per half a queue, not per file.
  if (maxPending_ > 0 && waiting_.size() >= maxPending_ && state_ != kStopped) {
    ++fullWaiters_;
    spaceAvailable_.wait(lock, [&] { return state_ == kStopped || maxPending_ == 0 || waiting_.size() <= resumeLevelLocked(); });
    --fullWaiters_;
  }
  if (state_ == kStopped) return false;
  waiting_.push_back(file);
  // The mutex is held from the push to here, so on a refused schedule pop_back() removes exactly
  // this file.
  if (!drainScheduled_ && !scheduleDrainLocked()) {
    waiting_.pop_back();
    return false;
  }
  return true;
}

// Puts the file at the front, so it is scanned next, and never waits for space: a retry made on
// the scanning thread would otherwise wait for a queue that only this thread empties. The limit
// can be exceeded this way, for example 101 waiting files with a limit of 100.
bool FileScanner::retryScanFileTask(const ScanningFileRef& file) {
  std::lock_guard lock(mutex_);
  if (state_ == kStopped) return false;
  waiting_.push_front(file);
  if (!drainScheduled_ && !scheduleDrainLocked()) {
    waiting_.pop_front();
    return false;
  }
  return true;
}

bool FileScanner::scheduleDrainLocked() {
  // mutex_ is held by the caller.
  if (!scanQueue().addOperation([this] { drain(); })) return false;
  drainScheduled_ = true;
  return true;
}

// One operation scans the waiting files one after another, so consecutive files do not each pay a
// hand-over between the pool's threads. It takes one file at a time from the front of the queue and
// ends when the queue is empty (stop() empties it) or the scanner is suspended; then a fresh
// operation waits in the suspended queue and goes on after resume().
void FileScanner::drain() {
  for (;;) {
    ScanningFileRef file;
    EngineRef engine;
    std::array<ScanningFileRef, EngineBase::kMaxNextFileHints> next;
    size_t nextCount = 0;
    {
      std::lock_guard lock(mutex_);
      // The flag is cleared under the same lock that saw the queue empty. Otherwise a file added
      // in between would find a drain still scheduled and be left waiting with nobody to take it.
      if (waiting_.empty()) {
        drainScheduled_ = false;
        return;
      }
      if (state_ == kSuspended) {
        // Cleared before rescheduling, so that if the queue refuses the operation, the next added
        // file tries again.
        drainScheduled_ = false;
        scheduleDrainLocked();
        return;
      }
      file = std::move(waiting_.front());
      waiting_.pop_front();
      // The hints are copies and their files stay queued. With two files left, nextCount is at
      // most 2 and the remaining slots stay null.
      for (auto it = waiting_.begin(); it != waiting_.end() && nextCount < next.size(); ++it) next[nextCount++] = *it;
      if (fullWaiters_ > 0 && waiting_.size() <= resumeLevelLocked()) spaceAvailable_.notify_all();
      // The local reference keeps the engine alive while it scans without the lock.
      engine = engine_;
    }
    if (auto d = scannerDelegate()) d->scannerBeginScanFile(*this, file);
    if (engine) {
      engine->setNextFileHints(next.data(), nextCount);
      engine->scanFile(file);
    }
  }
}

bool FileScanner::isScanning() const {
  std::lock_guard lock(mutex_);
  // Tests the pointer instead of calling scanQueue(), which would create the queue just to answer.
  return scanQueue_ && scanQueue_->operationCount() > 0;
}

void FileScanner::stopInner() {
  platform::dispatch::OperationQueue* queue;
  {
    std::lock_guard lock(mutex_);
    // State and queue change under one lock, so a caller woken from its wait in addScanFileTask()
    // sees kStopped and returns false instead of adding its file.
    state_ = kStopped;
    waiting_.clear();
    drainScheduled_ = false;  // a pending drain is cancelled below; a running one finds nothing
    spaceAvailable_.notify_all();
    queue = scanQueue_.get();
  }
  if (!queue) return;
  // The queue object lives as long as the scanner; only the scanner's own teardown replaces it.
  queue->setSuspended(false);
  queue->cancelAllPending();
  // mutex_ must be free here: a running drain() locks it to find the queue empty and return.
  queue->waitUntilAllFinished();
}

bool FileScanner::stop() {
  stopInner();
  if (auto d = scannerDelegate()) d->scannerStopped(*this);
  return true;
}

bool FileScanner::suspend() {
  {
    std::lock_guard lock(mutex_);
    // Both settings are needed: the queue holds back operations not yet started, and kSuspended
    // makes a running drain() stop before its next file. The file being scanned is not
    // interrupted.
    scanQueue().setSuspended(true);
    state_ = kSuspended;
  }
  if (auto d = scannerDelegate()) d->scannerSuspended(*this);
  return true;
}

bool FileScanner::resume() {
  {
    std::lock_guard lock(mutex_);
    // A drain left waiting in the queue can now start, so nothing is scheduled here.
    scanQueue().setSuspended(false);
    state_ = kRunning;
  }
  if (auto d = scannerDelegate()) d->scannerResumed(*this);
  return true;
}
