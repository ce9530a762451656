/*
 * Scans single files with the engines' scanners and acts on the final verdict. addScanFile() opens
 * a pending record and queues the file; engineScanFileFinished() then repeats the scan, passes the
 * file on to another engine or ends it in onFileScanFinisedWithResult(), which quarantines a
 * detected file, tells the delegate and saves the log. Failed quarantines are tried again on one
 * serial queue, and engine reloads run on another. objectLock_ guards the scanners and the
 * delegate, lock_ the pending records.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileMonitorScanner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineVerdictLog.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CUtilFile.h"
#include "platform/clock/Clock.h"
#include "platform/log/Log.h"

namespace {


}  // namespace

// Covers the members that the code below uses without a test of its own.
void FileMonitorScanner::requireComplete(const FileMonitorScannerEnvironment& env) {
  const auto require = AGRequiredCollaborators("FileMonitorScanner");
  require(bool(env.engineFactory), "engineFactory");
  require(bool(env.quarantine), "quarantine");
  require(bool(env.recordDetection), "recordDetection");
  require(bool(env.saveScanLog), "saveScanLog");
  require(bool(env.deployNewSorv), "deployNewSorv");
  require(env.notifications, "notifications");
}

// The scanner has to be owned by a shared_ptr: createScannerWithEngine() calls shared_from_this(),
// and the observer, the reloads and the retries hold weak references made from it.
std::shared_ptr<FileMonitorScanner> FileMonitorScanner::create(FileMonitorScannerEnvironment environment) {
  requireComplete(environment);
  return std::shared_ptr<FileMonitorScanner>(new FileMonitorScanner(std::move(environment)));
}

FileMonitorScanner::FileMonitorScanner(FileMonitorScannerEnvironment environment)
    : env_(std::move(environment)),
      reloadQueue_(platform::dispatch::Queue::serial("real-time engine reload")),
      retryQueue_(platform::dispatch::Queue::serial("real-time quarantine retries")) {}

FileMonitorScanner::~FileMonitorScanner() {
  if (updateObserver_) env_.notifications->removeObserver(updateObserver_);
}

void FileMonitorScanner::setDelegate(std::weak_ptr<FileMonitorScannerDelegate> delegate) {
  std::lock_guard lock(objectLock_);
  delegate_ = std::move(delegate);
}

bool FileMonitorScanner::initialize() {
  // Engines come first, so a failure leaves no observer behind. A repeated call builds the engines
  // anew but keeps the existing observer, so that one update notification still asks for one
  // reload.
  if (!initEngines()) return false;
  std::weak_ptr<FileMonitorScanner> weak = weak_from_this();
  std::lock_guard lock(objectLock_);
  if (!updateObserver_) {
    updateObserver_ = env_.notifications->addObserver(kSorvUpdateNotify, [weak](const platform::notify::Notification&) {
      if (auto self = weak.lock()) self->reloadSorv();
    });
  }
  return true;
}

bool FileMonitorScanner::initEngines() {
  // createScannerWithEngine() takes objectLock_ again further down this call, so the lock has to
  // stay a recursive one.
  std::lock_guard lock(objectLock_);
  return innerInitEngines();
}

bool FileMonitorScanner::innerInitEngines() {
  scannerInfos_.clear();
  sorvScanner_ = createScannerWithEngine(kEngineIdSorv, kEngineMaliciousMask);
  if (!sorvScanner_) AG_LOG("sorv引擎初始化失败");
  // createScannerWithEngine() adds to the list itself when it succeeds, so an empty list means
  // that no engine started.
  if (scannerInfos_.empty()) {
    AG_LOG("所有引擎都初始化失败，文件监控失效");
    return false;
  }
  return true;
}

std::optional<ScannerInfo> FileMonitorScanner::createScannerWithEngine(int64_t engineId, unsigned endMask) {
  auto scanner = std::make_shared<FileScanner>(env_.engineFactory);
  std::shared_ptr<FileMonitorScanner> self = shared_from_this();
  // Both delegates are set before initialize() so that calls made during the start already reach
  // them.
  scanner->setScannerDelegate(self);
  scanner->setEngineDelegate(self);
  if (!scanner->initialize(engineId, true)) return std::nullopt;
  ScannerInfo info{scanner, endMask};
  std::lock_guard lock(objectLock_);
  scannerInfos_.push_back(info);
  return info;
}

void FileMonitorScanner::uninitialize() {
  std::vector<ScannerInfo> infos;
  {
    std::lock_guard lock(objectLock_);
    // The list is emptied under the lock but the scanners are shut down outside it, so callbacks
    // that need objectLock_ are not held up meanwhile. From here on addScanFile() finds no scanner
    // and refuses.
    infos.swap(scannerInfos_);
  }
  for (auto& i : infos) i.scanner->uninitialize();
  std::lock_guard lock(lock_);
  // A verdict that arrives after this finds no pending record, and onFileScanFinisedWithResult()
  // stops there.
  logRecordArray_.clear();
}

std::vector<ScannerInfo> FileMonitorScanner::scannerInfos() const {
  std::lock_guard lock(objectLock_);
  return scannerInfos_;
}

std::shared_ptr<FileScanner> FileMonitorScanner::sorvScanner() const {
  std::lock_guard lock(objectLock_);
  return sorvScanner_ ? sorvScanner_->scanner : nullptr;
}

size_t FileMonitorScanner::logRecordCount() const {
  std::lock_guard lock(lock_);
  return logRecordArray_.size();
}

bool FileMonitorScanner::isFilterFile(const std::string& path) { return !CUtilFile::IsNormalFile(path.c_str()); }

std::optional<ScannerInfo> FileMonitorScanner::getFirstValidScanner() const {
  std::lock_guard lock(objectLock_);
  for (const auto& i : scannerInfos_)
    if (i.scanner && i.scanner->state() != FileScanner::kStopped) return i;
  return std::nullopt;
}

std::shared_ptr<FileScanner> FileMonitorScanner::getNextScannerAfterEngine(const EngineBase* engine,
                                                                           unsigned verdict) const {
  std::lock_guard lock(objectLock_);
  return ScannerInfo::getNextScannerAfterEngine(scannerInfos_, engine, verdict);
}

std::shared_ptr<FileScanner> FileMonitorScanner::scannerOfEngine(const EngineBase* engine) const {
  std::lock_guard lock(objectLock_);
  // Engines are compared by address. The answer is null once uninitialize() has emptied the list,
  // and the caller then does without a repeat.
  for (const auto& i : scannerInfos_)
    if (i.scanner && i.scanner->engine().get() == engine) return i.scanner;
  return nullptr;
}

// True means only that the file was queued; the verdict comes later through
// engineScanFileFinished().
bool FileMonitorScanner::addScanFile(const std::string& path) {
  if (isFilterFile(path)) return false;
  auto first = getFirstValidScanner();
  if (!first || !first->scanner) {
    AG_LOG_PLAIN("没有可用扫描器，无法扫描文件：%@", path);
    return false;
  }
  auto file = std::make_shared<ScanningFile>(path);
  Pending p;
  p.file = file;
  p.record.scanBeginTime = platform::Date::now();
  p.record.scanType = SCAN_TYPE_REAL_TIME;
  AG_LOG("file[%@], beginTime[%f]", path, p.record.scanBeginTime.unixSeconds());
  {
    std::lock_guard lock(lock_);
    // The record must be in the list before the file is handed over: the scan may end on another
    // thread before addScanFileTask() returns, and its result would find no record.
    logRecordArray_.push_back(std::move(p));
  }
  if (!first->scanner->addScanFileTask(file)) {
    // Refused (the scanner is being torn down): the record has no file to finish it.
    std::lock_guard lock(lock_);
    // Matched by the file object and not by path, since the same path may be pending more than
    // once.
    std::erase_if(logRecordArray_, [&](const Pending& q) { return q.file == file; });
    return false;
  }
  return true;
}

// Takes one engine's verdict and decides what follows. Example: the first engine failure on a file
// sets retried and scans it again; a second failure finds retried set, so the file goes to the
// next engine, or, when none takes it, is counted as a failure and finished with that result.
void FileMonitorScanner::engineScanFileFinished(EngineBase& engine, const ScanningFileRef& file, unsigned result,
                                                const VirusInfoRef& virusFound) {
  if (!file) return;
  outputEngine(engine, *file, result, virusFound.get());
  // exchange() stands first so that the flag is cleared whatever the verdict is; otherwise an
  // error raised for one file would be charged to a later one.
  bool engineFailed = engineFailedOnFile_.exchange(false) &&
                      (result == kEngineVerdictError || result == kEngineVerdictTimeout);
  if (engineFailed) {
    bool retry = false;
    {
      std::lock_guard lock(lock_);
      for (auto& p : logRecordArray_) {
        if (p.file != file) continue;
        retry = !p.retried;
        // Marked before the repeat is attempted, so a refused repeat is not asked for again and
        // the file moves on. Without a record, retry stays false.
        p.retried = true;
        break;
      }
    }
    auto scanner = retry ? scannerOfEngine(&engine) : nullptr;
    if (scanner && scanner->retryScanFileTask(file)) {
      AG_LOG("the engine could not judge file[%@] (result %u); it is scanned once more", file->filePath(), result);
      return;
    }
  }
  if (auto next = getNextScannerAfterEngine(&engine, result)) {
    // When the next scanner refuses the file, it is finished with the present result rather than
    // left pending.
    if (next->addScanFileTask(file)) return;
  }
  if (engineFailed) {
    uint64_t n = ++engineFailures_;
    AG_LOG("file[%@] was not judged: the engine failed on it twice (engine failures: %llu)", file->filePath(),
           (unsigned long long)n);
  }
  onFileScanFinisedWithResult(file, result, virusFound);
}

// Works on a copy of the record, because the quarantine, the delegate and the saving run without
// lock_. The entry itself stays in the list until the end, so logRecordCount() includes a file
// whose handling is still going on.
void FileMonitorScanner::onFileScanFinisedWithResult(const ScanningFileRef& file, unsigned result,
                                                     const VirusInfoRef& virusInfo) {
  outputFile(*file, result, virusInfo.get());
  std::optional<AGVirusScanLogRecord> record;
  {
    std::lock_guard lock(lock_);
    for (auto& p : logRecordArray_) {
      if (p.file == file) {
        record = p.record;
        break;
      }
    }
  }
  if (!record) return;  // the scanner was torn down meanwhile
  // Counted from addScanFile(), so it includes the wait in the queue and a repeated scan: begun at
  // 100.0 and ended at 102.5 gives 2.5 seconds.
  record->scanCostSeconds = platform::Date::now().unixSeconds() - record->scanBeginTime.unixSeconds();

  // Without virus information there is no message and no saved log; the pending record is simply
  // removed below.
  if (virusInfo) {
    auto d = std::make_shared<AGFoundVirusMessage>();
    d->virusInfo = virusInfo;
    d->virusFilePath = file->filePath();
    d->virusFileMd5 = file->getCloudMd5().value_or(std::string());
    d->scanModule = kAGScanModuleMonitor;
    d->handleSuc = false;
    env_.recordDetection(d->virusFilePath, d->virusFileMd5);
    // The quarantine's outcome is what the monitor is told.
    struct stat detected {}, now {};
    // Taken before the quarantine is attempted, because after a failure the path might already
    // hold another file, which was never judged.
    const bool present = ::lstat(d->virusFilePath.c_str(), &detected) == 0;  // the file as judged
    d->handleSuc = env_.quarantine(d->virusFilePath, *virusInfo, d->virusFileMd5);
    // Tried again only when something was at the path both before and after the attempt; a file
    // that has vanished needs no quarantine.
    if (!d->handleSuc && present && ::lstat(d->virusFilePath.c_str(), &now) == 0) {
      auto retry = std::make_shared<QuarantineRetry>();
      retry->path = d->virusFilePath;
      retry->virusInfo = *virusInfo;
      retry->cloudMd5 = d->virusFileMd5;
      // Device, inode and both times together tell whether the file is still the same one. The
      // change time matters because a program can set the modification time back, but a write
      // still moves the change time.
      retry->dev = detected.st_dev;
      retry->ino = detected.st_ino;
      retry->mtime = detected.st_mtim;
      retry->ctime = detected.st_ctim;
      AG_LOG("file[%@] could not be quarantined; it is tried again", d->virusFilePath);
      scheduleQuarantineRetry(std::move(retry));
    }
    // handleSuc holds the outcome of this first attempt. A later retry that succeeds changes
    // neither what the delegate was told nor the saved log.
    std::shared_ptr<const AGFoundVirusMessage> detection = d;
    record->virusData().push_back(detection);
    std::shared_ptr<FileMonitorScannerDelegate> delegate;
    {
      std::lock_guard lock(objectLock_);
      // Locked into a strong pointer here so that the delegate survives the call, which is made
      // after objectLock_ is released.
      delegate = delegate_.lock();
    }
    if (delegate) delegate->fileMonitorScannerFoundViurs(*this, detection);
    AG_LOG("save log record, file[%@], beginTime[%f]", file->filePath(), record->scanBeginTime.unixSeconds());
    saveScanLogRecord(*record);
  }
  std::lock_guard lock(lock_);
  for (auto it = logRecordArray_.begin(); it != logRecordArray_.end(); ++it) {
    if (it->file == file) {
      logRecordArray_.erase(it);
      break;
    }
  }
}

void FileMonitorScanner::scheduleQuarantineRetry(std::shared_ptr<QuarantineRetry> retry) {
  using platform::clock::Duration;
  const Duration longest = std::chrono::duration_cast<Duration>(kMaxQuarantineRetry);
  // The wait doubles with each try up to the longest one: tries 0, 1 and 2 give 1, 2 and 4 times
  // the first delay. Limiting the shift to 20 holds the factor to 1048576, so a large count cannot
  // overflow it.
  const Duration delay =
      std::min(std::chrono::duration_cast<Duration>(kFirstQuarantineRetry) * (int64_t(1) << std::min(retry->tries, 20)), longest);
  std::weak_ptr<FileMonitorScanner> weak = weak_from_this();
  // The queue holds only a weak reference, so waiting retries do not keep the scanner alive and
  // lapse when it is gone.
  retryQueue_.after(delay, [weak, retry = std::move(retry)] {
    if (auto self = weak.lock()) self->retryQuarantine(retry);
  });
}

void FileMonitorScanner::retryQuarantine(const std::shared_ptr<QuarantineRetry>& retry) {
  // Counted before anything else, so that both the limit and the next delay include this try. With
  // a limit of 3, failed tries 1 and 2 are scheduled again and the third ends it.
  ++retry->tries;
  struct stat st {};
  if (::lstat(retry->path.c_str(), &st) != 0) {
    AG_LOG("file[%@] is gone; its quarantine is not tried again", retry->path);
    return;
  }
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  // The verdict belongs to the file as it was detected. After any difference, a quarantine by path
  // could take away content that no engine has judged, so the file goes through a new scan with a
  // record and retries of its own.
  if (st.st_dev != retry->dev || st.st_ino != retry->ino || !same(st.st_mtim, retry->mtime) ||
      !same(st.st_ctim, retry->ctime)) {
    AG_LOG("file[%@] changed since it was detected; it is scanned anew", retry->path);
    if (!addScanFile(retry->path)) AG_LOG("file[%@] was filtered", retry->path);
    return;
  }
  if (env_.quarantine(retry->path, retry->virusInfo, retry->cloudMd5)) {
    AG_LOG("file[%@] was quarantined when tried again (%d)", retry->path, retry->tries);
    return;
  }
  if (retry->tries >= kQuarantineRetries) {
    AG_LOG("file[%@] could not be quarantined after %d more tries; it stays where it is", retry->path, retry->tries);
    return;
  }
  scheduleQuarantineRetry(retry);
}

// A failed save is only logged; the caller carries on and the record is not kept for another
// attempt.
void FileMonitorScanner::saveScanLogRecord(AGVirusScanLogRecord& record) {
  bool saved = env_.saveScanLog(record);
  AG_LOG("result = %d", saved ? 1 : 0);
}

void FileMonitorScanner::reloadSorv() {
  std::weak_ptr<FileMonitorScanner> weak = weak_from_this();
  // Returns at once to the notification's sender. The queue is serial, so updates in quick
  // succession are reloaded one after another and never overlap.
  reloadQueue_.async([weak] {
    if (auto self = weak.lock()) self->doReload();
  });
}

void FileMonitorScanner::doReload() {
  AG_LOG("文件监控开始重新加载SORV");
  // The shared pointer keeps the scanner alive without holding objectLock_ through the reload. It
  // is null when the engine did not start; the deployment below then still runs, and the outcome
  // is logged as a failed reload.
  auto scanner = sorvScanner();
  if (scanner && scanner->isScanning()) AG_LOG("the file in progress is finished before the reload");
  env_.deployNewSorv();
  // The scanner holds its queue after the file in progress, reloads the engine, and goes on.
  if (scanner && scanner->reload()) {
    AG_LOG("文件监控重新加载SORV成功");
  } else {
    AG_LOG("文件监控重新加载SORV失败");
  }
}

// An empty task run synchronously on a serial queue returns only after every reload queued before
// it has ended.
void FileMonitorScanner::waitForReloads() const { reloadQueue_.sync([] {}); }

void FileMonitorScanner::cleanVirus(AGFoundVirusMessage& detection) {
  // Deletes the file for good, with no copy in the quarantine. On a symbolic link unlink() removes
  // the link and not its target. When it fails, handleSuc keeps the value it had.
  if (::unlink(detection.virusFilePath.c_str()) == 0) {
    detection.handleSuc = true;
  } else {
    AG_LOG_PLAIN("remove file[%@] failed, error[%@]", detection.virusFilePath, std::string(std::strerror(errno)));
  }
}

// --- delegate logs ------------------------------------------------------------------------------

void FileMonitorScanner::begineInitializeEngine(EngineBase& e) { AG_LOG_PLAIN("begineInitializeEngine: %@", e.description()); }
void FileMonitorScanner::EngineInitialized(EngineBase& e) { AG_LOG_PLAIN("EngineInitialized: %@", e.description()); }
void FileMonitorScanner::beingUninitializeEngine(EngineBase& e) { AG_LOG_PLAIN("beingUninitializeEngine: %@", e.description()); }
void FileMonitorScanner::EngineUninitialized(EngineBase& e) { AG_LOG_PLAIN("EngineUninitialized: %@", e.description()); }
void FileMonitorScanner::begineReloadEngine(EngineBase& e) { AG_LOG_PLAIN("begineReloadEngine: %@", e.description()); }
void FileMonitorScanner::engineReloaded(EngineBase& e) { AG_LOG_PLAIN("engineReloaded: %@", e.description()); }
void FileMonitorScanner::engineFoundError(EngineBase& e, const platform::Error* error) {
  AG_LOG_PLAIN("engine: %@ foundError: %@", e.description(), error ? error->description() : std::string("(null)"));
  // Besides logging, this marks the file in progress as failed, and only for errors of the
  // engine's own domain. engineScanFileFinished() reads and clears the mark, so the error has to
  // be reported before the result of that file. The flag is shared by all engines of this scanner
  // and names no file.
  if (error && error->domain == kEngineErrorDomain) engineFailedOnFile_ = true;
}

void FileMonitorScanner::begineInitializeScanner(FileScanner& s) { AG_LOG_PLAIN("begineInitializeScanner: %@", s.description()); }
void FileMonitorScanner::scannerInitialized(FileScanner& s) { AG_LOG_PLAIN("scannerInitialized: %@", s.description()); }
void FileMonitorScanner::scannerSuspended(FileScanner& s) { AG_LOG_PLAIN("%s %@", "scannerSuspended:", s.description()); }
void FileMonitorScanner::scannerResumed(FileScanner& s) { AG_LOG_PLAIN("%s %@", "scannerResumed:", s.description()); }
void FileMonitorScanner::scannerStopped(FileScanner& s) { AG_LOG_PLAIN("%s %@", "scannerStopped:", s.description()); }
void FileMonitorScanner::begineUninitializeScanner(FileScanner& s) {
  AG_LOG_PLAIN("%s %@", "begineUninitializeScanner:", s.description());
}
void FileMonitorScanner::scannerUninitialized(FileScanner& s) {
  AG_LOG_PLAIN("%s %@", "scannerUninitialized:", s.description());
}
void FileMonitorScanner::begineReloadScanner(FileScanner& s) { AG_LOG_PLAIN("%s %@", "begineReloadScanner:", s.description()); }
void FileMonitorScanner::scannerReloaded(FileScanner& s) { AG_LOG_PLAIN("%s %@", "scannerReloaded:", s.description()); }
void FileMonitorScanner::scannerFoundError(FileScanner& s, const platform::Error* error) {
  AG_LOG_PLAIN("scanner: %@ foundError: %@", s.description(), error ? error->description() : std::string("(null)"));
}
