#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanTaskHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineVerdictLog.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/FileTypeUtil.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGScanCriticalError.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/CommonFunc.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::Value;

namespace {

constexpr size_t kMaxUserEntries = 100;
constexpr uint64_t kLogEveryScannedFiles = 100000;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Value emptyPayload() { return Value(std::string(kAGEmptyMessage)); }

// Why a root cannot be walked, or empty when it can: a root must exist and be readable (a folder
// listed, a file opened), so that a scan that could look at nothing never ends as a clean one.
std::string unavailableRootReason(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return root + ": " + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return root + ": " + std::strerror(errno);
    ::closedir(dir);
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};  // the walk judges what else a root is
  int fd = ::open(root.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return root + ": " + std::strerror(errno);
  ::close(fd);
  return {};
}

// Why the requesting user may not have root scanned, or empty when the user reaches it. Told only
// what the user could learn alone: whether the root exists is said only when the user may search
// the folder that holds it.
std::string refusedRootReason(const PeerFileAccess& access, const std::string& root) {
  if (access.canReach(root)) return {};
  const std::string parent = platform::fs::deletingLastPathComponent(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT && (parent.empty() || access.canReach(parent)))
    return root + ": " + std::strerror(ENOENT);
  AG_LOG("scan path refused: uid %d may not read %@", int(access.uid()), root);
  return root + ": " + std::strerror(EACCES);
}

}  // namespace

void AGScanEnvironment::requireComplete() const {
  const auto require = AGRequiredCollaborators("AGScanEnvironment");
  require(bool(sender), "sender");
  require(bool(engineFactory), "engineFactory");
  require(bool(quarantine), "quarantine");
  require(bool(recordDetection), "recordDetection");
  require(!usersDir.empty(), "usersDir");
  require(!dataVolumeDir.empty(), "dataVolumeDir");
  require(bool(mountTable), "mountTable");
  require(bool(engineSlots), "engineSlots");
}

std::shared_ptr<AGScanTaskHandler> AGScanTaskHandler::create(const AGScanEnvironment& environment,
                                                             AGScanTaskHandlerDelegate* delegate) {
  auto handler = std::shared_ptr<AGScanTaskHandler>(new AGScanTaskHandler(environment, delegate));
  // Made before any other thread can see the handler: a cancel from another connection may read
  // it at any time after.
  handler->fileEnumerator_ = FileEnumerator::create();
  handler->fileEnumerator_->setDelegate(handler->weak_from_this());
  return handler;
}

platform::Value AGScanTaskHandler::criticalErrorPayload(const AGTrojanScanTaskRef& task, int64_t code,
                                                        const std::string& description, platform::Dictionary userInfo) {
  auto error = std::make_shared<AGScanCriticalError>();
  error->scanTask = task;
  error->criticalError = platform::Error::withDescription(kErrorDomain, code, description);
  for (auto& [key, value] : userInfo) error->criticalError->userInfo.set(key, value);
  return Value(std::shared_ptr<const AGScanCriticalError>(std::move(error)));
}

AGScanTaskHandler::AGScanTaskHandler(const AGScanEnvironment& environment, AGScanTaskHandlerDelegate* delegate)
    : env_(environment), delegate_(delegate), replyQueue_(platform::dispatch::Queue::serial("scan task replies")) {
  env_.requireComplete();
}

AGScanTaskHandler::~AGScanTaskHandler() {
  giveEngineSlotsBack();  // a task torn down before it had taken them
  AG_LOG_PLAIN("scan task handler dealloc");
}

void AGScanTaskHandler::giveEngineSlotsBack() {
  if (const size_t taken = engineSlotsTaken_.exchange(0); taken > 0) env_.engineSlots->give(taken);
}

AGTrojanScanTaskRef AGScanTaskHandler::curScanTask() const {
  std::lock_guard lock(mutex_);
  return curScanTask_;
}

bool AGScanTaskHandler::background() const {
  // curScanTask_ is set once, before any thread but the caller's can see the handler work.
  return curScanTask_ && curScanTask_->background;
}

void AGScanTaskHandler::send(Value payload, uint64_t messageId, uint64_t toClient) {
  queueMessage(std::move(payload), messageId, toClient, 0, Leave::Now);
}

void AGScanTaskHandler::queueMessage(Value payload, uint64_t messageId, uint64_t toClient, uint64_t folderNumber,
                                     Leave leave) {
  // The messages for the monitor are the machine's (node 4); all others answer the asker alone.
  const uint64_t connection = toClient == kAGNodeMonitor ? 0 : replyConnection_.load();
  std::lock_guard lock(outMutex_);
  outgoing_.push_back(QueuedMessage{{std::move(payload), messageId, toClient, connection}, folderNumber});
  if (leave != Leave::WithNext) scheduleRepliesLocked(leave);
}

void AGScanTaskHandler::sendQueuedMessages() const {
  std::lock_guard lock(outMutex_);
  scheduleRepliesLocked(Leave::Now);
}

void AGScanTaskHandler::scheduleRepliesLocked(Leave leave) const {
  if (outgoing_.empty() || repliesScheduled_) return;
  // Every message queued until the block runs goes out with it, in one write per peer.
  if (leave == Leave::Held && env_.progressHold > platform::clock::Duration::zero()) {
    if (heldScheduled_) return;
    heldScheduled_ = true;
    // Weak: a handler that ended sent all it had before; nothing keeps it for the hold.
    replyQueue_.after(env_.progressHold, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->sendTaken(true);
    });
    return;
  }
  repliesScheduled_ = true;
  replyQueue_.async([self = shared_from_this()] { self->sendTaken(false); });
}

void AGScanTaskHandler::sendTaken(bool held) const {
  std::vector<QueuedMessage> taken;
  {
    std::lock_guard lock(outMutex_);
    taken.swap(outgoing_);
    (held ? heldScheduled_ : repliesScheduled_) = false;
  }
  std::vector<AGOutgoingMessage> batch;
  batch.reserve(taken.size());
  const uint64_t newestFolders = folderMessageNumber_->load();
  for (auto& m : taken) {
    // A 165 behind which a newer state is queued is obsolete.
    if (m.folderNumber != 0 && env_.coalesceFolderMessages && m.folderNumber != newestFolders) continue;
    batch.push_back(std::move(m.message));
  }
  if (batch.empty()) return;
  env_.sender->sendMessages(batch);
  // Nobody is left to hear a task whose asker's connection has gone, nor will anybody else: the
  // task is cancelled (from another queue, since a cancel waits for the file in progress).
  const uint64_t connection = replyConnection_.load();
  if (connection != 0 && !finished_.load() && !env_.sender->isConnectionOpen(connection) &&
      !askerGone_.exchange(true)) {
    AG_LOG("the connection that asked for task[%@] has gone: the task is cancelled", curScanTask_);
    auto self = std::const_pointer_cast<AGScanTaskHandler>(shared_from_this());
    platform::dispatch::Queue::global().async([self] { self->cancelCurrentScanTask(); });
  }
}

void AGScanTaskHandler::waitForReplies() const {
  sendQueuedMessages();
  replyQueue_.sync([] {});
}

void AGScanTaskHandler::finishAfterReplies(bool tearDown) {
  auto self = shared_from_this();
  sendQueuedMessages();  // ahead of the end
  replyQueue_.async([self, tearDown] {
    if (tearDown) {
      self->onScanTaskFinished();
    } else if (self->delegate_) {
      self->delegate_->handlerFinishedTask(*self, self->curScanTask());
    }
  });
}

unsigned AGScanTaskHandler::enumeratorState() const { return fileEnumerator_->state(); }

std::vector<AGFoundVirusMessageRef> AGScanTaskHandler::virusArray() const {
  std::lock_guard lock(mutex_);
  return virusArray_;
}

std::vector<std::string> AGScanTaskHandler::unjudgedFiles() const {
  std::lock_guard lock(mutex_);
  return unjudged_;
}

uint64_t AGScanTaskHandler::unreadableFolderCount() const {
  std::lock_guard lock(mutex_);
  return unreadableCount_;
}

std::vector<std::string> AGScanTaskHandler::unreadableFolders() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

std::vector<std::shared_ptr<const AGScanFolder>> AGScanTaskHandler::scanFolderArray() const {
  std::lock_guard lock(folderMutex_);
  return scanFolderArray_;
}

// ---- starting ---------------------------------------------------------------------------------

void AGScanTaskHandler::handleScanTask(const AGTrojanScanTaskRef& task, uint64_t fromClient,
                                       std::shared_ptr<const PeerFileAccess> access, uint64_t replyConnection) {
  if (!task) return;
  {
    std::lock_guard lock(mutex_);
    if (curScanTask_) {
      // One task per handler: a second one is a programming error.
      AG_LOG("assertion failed: !self.curScanTask");
      return;
    }
    // Everything a cancel or the end reads is set before the task becomes visible to them.
    fileEnumedCount_ = 0;
    fileScannedCount_ = 0;
    filteredCount_ = 0;
    cancelScan_ = false;
    finished_ = false;
    respClient_ = fromClient;
    replyConnection_ = replyConnection;
    curScanTask_ = task;
  }
  AG_LOG("send message...");
  if (!task->background) send(Value(task), kAGMsgScanTaskAccepted, fromClient);

  if (task->scanType != 0 && task->scanType != 1 && task->scanType != 2) {
    // Nothing more comes for an unknown type; the handler is dropped at once.
    AG_LOG("unknown scan type = %ld", task->scanType);
    tornDown_ = true;
    finished_ = true;
    finishAfterReplies(false);
    return;
  }

  size_t engines = scanEngineCount(task->scanType);
  engines = env_.engineSlots->take(engines);
  engineSlotsTaken_ = engines;
  genScanners(engines, kEngineIdSorv, kEngineMaliciousMask, false);
  if (cancelScan_) return;  // cancelled while the engines started
  if (!firstScanner()) {
    AG_LOG_PLAIN("所有引擎都初始化失败，无法进行扫描");
    failCurrentScanTask(kErrorEngineNotStarted, "the engine could not be started");
    return;
  }
  // Fixed from here on: files reach the scanners only once the walk has started.
  for (const auto& info : scannerInfosCopy()) {
    auto lane = std::make_unique<Lane>();
    lane->scanner = info.scanner;
    lane->scannerId = info.scanner.get();
    lane->engine = info.scanner->engine().get();
    lanes_.push_back(std::move(lane));
  }
  maxBacklog_ = FileScanner::kDefaultMaxPendingFiles * lanes_.size();
  AG_LOG("the task runs on %lu engines", (unsigned long)lanes_.size());

  {
    std::lock_guard lock(folderMutex_);
    preScanFolderIndex_ = 0;
    scanFolderArray_.clear();
    folderIndexByPath_.clear();
    rootFolderListed_ = false;
  }
  auto roots = getScanPathsOfTask(task.get());
  // The daemon reads as root: a client may only have scanned what its user may read. A root it may
  // not reach is no part of an empty, clean scan: the task fails, naming it.
  const PeerFileAccess* requester = task->scanType == 2 ? access.get() : nullptr;
  for (const auto& root : roots) {
    std::string reason = requester ? refusedRootReason(*requester, root) : unavailableRootReason(root);
    if (reason.empty() && requester) reason = unavailableRootReason(root);
    if (!reason.empty()) {
      AG_LOG("scan root cannot be read: %@", reason);
      failCurrentScanTask(kErrorRootUnavailable, "the scan root cannot be read: " + reason);
      return;
    }
  }
  if (requester) fileEnumerator_->setAccess(access);
  if (std::find(roots.begin(), roots.end(), env_.dataVolumeDir) != roots.end()) {
    fileEnumerator_->setPassedOverFolders(dataVolumePassedOverFolders());
  }
  // Started under the lock that a cancel takes first: either the cancel comes before (and the
  // walk never starts) or it stops the walk that started.
  std::lock_guard lock(mutex_);
  if (cancelScan_) return;
  fileEnumerator_->startEnumPaths(std::move(roots));
}

std::shared_ptr<FileScanner> AGScanTaskHandler::genScannerWithEngine(int64_t engineId, unsigned endMask,
                                                                     bool forClean) {
  auto scanner = std::make_shared<FileScanner>(env_.engineFactory);
  scanner->setScannerDelegate(weak_from_this());
  scanner->setEngineDelegate(weak_from_this());
  if (!scanner->initialize(engineId, forClean)) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      scannerInfos_.push_back(ScannerInfo{scanner, endMask});
      return scanner;
    }
  }
  // Cancelled while the engine started: the teardown has run or is queued, and never sees it.
  scanner->uninitialize();
  return nullptr;
}

void AGScanTaskHandler::genScanners(size_t count, int64_t engineId, unsigned endMask, bool forClean) {
  auto start = [this, engineId, endMask, forClean] {
    if (!genScannerWithEngine(engineId, endMask, forClean) && !cancelScan_) AG_LOG_PLAIN("sorv引擎初始化失败");
  };
  // Side by side: each engine process loads its signatures while the others do.
  std::vector<std::thread> others;
  for (size_t i = 1; i < count; ++i) others.emplace_back(start);
  start();
  for (auto& t : others) t.join();
}

size_t AGScanTaskHandler::scanEngineCount(int64_t scanType) const {
  if (scanType == 0) return 1;  // the users' folders: few files, one engine
  if (env_.scanEngines > 0) return std::min(env_.scanEngines, kMaxScanEngines);
  return coresForEngines();
}

size_t AGScanTaskHandler::coresForEngines() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::clamp<size_t>(size_t(CPU_COUNT(&cpus)), 1, kMaxScanEngines);
}

size_t AGScanTaskHandler::scannerCount() const {
  std::lock_guard lock(mutex_);
  return scannerInfos_.size();
}

AGScanTaskHandler::Lane& AGScanTaskHandler::laneOfEngine(const EngineBase& engine) {
  for (auto& lane : lanes_) {
    if (lane->engine == &engine) return *lane;
  }
  return laneless_;
}

AGScanTaskHandler::Lane& AGScanTaskHandler::laneOfScanner(const FileScanner& scanner) {
  for (auto& lane : lanes_) {
    if (lane->scannerId == &scanner) return *lane;
  }
  return laneless_;
}

std::shared_ptr<FileScanner> AGScanTaskHandler::scannerOf(Lane& lane) const {
  return &lane == &laneless_ ? firstScanner() : lane.scanner.lock();
}

bool AGScanTaskHandler::feedFile(const ScanningFileRef& file) {
  std::unique_lock lock(feedMutex_);
  if (backlog_.size() >= maxBacklog_) {
    // Woken once the scanners have taken half of it, not for every file they take.
    walkHeld_ = true;
    backlogSpace_.wait(lock, [&] { return cancelScan_.load() || backlog_.size() <= maxBacklog_ / 2; });
    walkHeld_ = false;
  }
  if (cancelScan_) return false;
  bool anyScanner = false;
  if (backlog_.empty()) {
    // The fewest files waiting among the scanners with room; ties go round.
    const size_t n = lanes_.size();
    const size_t begin = nextLane_.fetch_add(1, std::memory_order_relaxed) % n;
    std::shared_ptr<FileScanner> best;
    size_t bestWaiting = kFilesWaitingPerEngine;
    for (size_t k = 0; k < n; ++k) {
      auto scanner = lanes_[(begin + k) % n]->scanner.lock();
      if (!scanner) continue;
      anyScanner = true;
      const size_t waiting = scanner->pendingFileCount();
      if (waiting < bestWaiting) {
        best = std::move(scanner);
        bestWaiting = waiting;
      }
    }
    if (best) return best->addScanFileTask(file);
    if (!anyScanner) return false;  // torn down
  }
  // Every scanner has its fill: the first of them to begin a file takes it.
  backlog_.push_back(file);
  return true;
}

void AGScanTaskHandler::topUp(FileScanner& scanner) {
  std::lock_guard lock(feedMutex_);
  if (backlog_.empty() || cancelScan_) return;
  for (size_t waiting = scanner.pendingFileCount(); waiting < kFilesWaitingPerEngine && !backlog_.empty(); ++waiting) {
    if (!scanner.addScanFileTask(backlog_.front())) break;  // stopped: the task is ending
    backlog_.pop_front();
  }
  if (walkHeld_ && backlog_.size() <= maxBacklog_ / 2) backlogSpace_.notify_one();
}

void AGScanTaskHandler::releaseBacklog() {
  std::lock_guard lock(feedMutex_);
  backlogSpace_.notify_all();
}

void AGScanTaskHandler::expectResult(const ScanningFile* file) {
  std::lock_guard lock(resultMutex_);
  resultNumber_.emplace(file, nextResultNumber_++);
  resultWindow_.emplace_back();
}

void AGScanTaskHandler::takeResult(const ScanningFile* key, Result result, bool withNextMessage) {
  std::lock_guard lock(resultMutex_);
  auto it = resultNumber_.find(key);
  if (it == resultNumber_.end()) {
    releaseLocked(result, withNextMessage);
    return;
  }
  const uint64_t number = it->second;
  resultNumber_.erase(it);
  result.done = true;
  resultWindow_[size_t(number - releaseBase_)] = std::move(result);
  while (!resultWindow_.empty() && resultWindow_.front().done) {
    Result ready = std::move(resultWindow_.front());
    resultWindow_.pop_front();
    ++releaseBase_;
    releaseLocked(ready, withNextMessage);
  }
}

void AGScanTaskHandler::releaseLocked(Result& result, bool withNextMessage) {
  if (!result.file) return;  // refused by its scanner: counted as filtered
  if (result.unjudged) {
    std::lock_guard lock(mutex_);
    unjudged_.push_back(result.file->filePath());
  }
  onFileScanFinished(result.file, result.verdict, result.virus);
  updateScanFolderStatusWithScanningFile(result.file->filePath(), withNextMessage);
  ++fileScannedCount_;
  checkScanFinished();
}

std::shared_ptr<FileScanner> AGScanTaskHandler::firstScanner() const {
  std::lock_guard lock(mutex_);
  return scannerInfos_.empty() ? nullptr : scannerInfos_.front().scanner;
}

std::vector<ScannerInfo> AGScanTaskHandler::scannerInfosCopy() const {
  std::lock_guard lock(mutex_);
  return scannerInfos_;
}

std::vector<std::string> AGScanTaskHandler::getScanPathsOfTask(const AGTrojanScanTask* task) const {
  std::vector<std::string> roots;
  if (!task) {
    AG_LOG("scanTask is nil");
    return roots;
  }
  AG_LOG("scan type = %ld, background = %d, needDelete = %d", task->scanType, task->background ? 1 : 0,
         task->needDelete ? 1 : 0);
  switch (task->scanType) {
    case 2:
      if (task->scanPaths.size() == 1 && task->scanPaths.front() == "/") {
        roots.push_back(env_.dataVolumeDir);
      } else {
        roots = task->scanPaths;
      }
      break;
    case 0:
    case 1:
      for (const auto& p : task->scanPaths) AG_LOG("scan path = %@", p);
      if (task->scanType == 0) {
        roots = getScanDirs();
      } else {
        roots.push_back(env_.dataVolumeDir);
      }
      break;
    default:
      break;
  }
  return roots;
}

std::vector<std::string> AGScanTaskHandler::dataVolumePassedOverFolders() const {
  const std::string volume = withoutTrailingSlashes(env_.dataVolumeDir);
  // The volume's path as a prefix of the paths below it ("/" for the machine's own root).
  const std::string prefix = volume == "/" ? std::string() : volume;
  std::vector<std::string> folders;
  for (const char* pseudo : {"/proc", "/sys", "/dev", "/run"}) folders.push_back(prefix + pseudo);
  const auto mounts = env_.mountTable();
  for (const auto& m : mounts) {
    const std::string point = withoutTrailingSlashes(m.mountPoint);
    if (point.size() <= prefix.size() + 1 || point.compare(0, prefix.size(), prefix) != 0 || point[prefix.size()] != '/')
      continue;  // not below the volume (or the volume itself)
    const std::string systemPath = point.substr(prefix.size());
    if (!platform::fs::isPassedOverByMachineScan(m.fsType, systemPath)) continue;
    AG_LOG("the data volume scan passes over %@ (%@ from %@)", point, m.fsType, m.source);
    folders.push_back(point);
  }
  return folders;
}

std::vector<std::string> AGScanTaskHandler::getScanDirs() const {
  std::vector<std::string> dirs;
  DIR* dir = ::opendir(env_.usersDir.c_str());
  if (!dir) return dirs;
  size_t seen = 0;
  while (seen < kMaxUserEntries) {
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++seen;  // every entry counts toward the first 100, files included
    std::string userDir = env_.usersDir + "/" + name;
    if (!isDirectory(userDir)) continue;
    for (auto which : platform::root::kUserFolders) {
      std::string subUserDir = platform::root::userFolder(userDir, which);
      if (isDirectory(subUserDir)) {
        dirs.push_back(subUserDir);
        AG_LOG("subUserDir = %@", subUserDir);
      }
    }
  }
  ::closedir(dir);
  return dirs;
}

// ---- enumeration --------------------------------------------------------------------------------

void AGScanTaskHandler::onEnumeratedFile(const std::string& path) { onEnumeratedFileWithStatus(path, nullptr); }

void AGScanTaskHandler::onEnumeratedFileWithStatus(const std::string& path, const struct stat* status) {
  if (cancelScan_) {
    AG_LOG_PLAIN("正在取消扫描任务，遍历到的文件直接过滤，filepath[%@]", path);
    return;
  }
  // The walk's own reading of the file's status, when it has one, instead of a second one.
  if (!(status ? FileTypeUtil::isNormalFileStatus(*status) : FileTypeUtil::isNormalFileWithFilPath(path))) {
    ++filteredCount_;
    return;
  }
  // One scanner takes every file itself (its queue holds the walk when full); several take theirs
  // from the backlog.
  const bool backlog = lanes_.size() > 1;
  auto scanner = firstScanner();
  if (!scanner) {
    ++filteredCount_;
    return;
  }
  if (scanner->state() == FileScanner::kStopped) {
    AG_LOG_PLAIN("ERROR, %s %d %s, scanner is stopped, can not add scan task!!", __FILE__, __LINE__, __func__);
    ++filteredCount_;
    return;
  }
  ++fileEnumedCount_;
  auto file = std::make_shared<ScanningFile>(path);
  expectResult(file.get());
  if (!(backlog ? feedFile(file) : scanner->addScanFileTask(file))) {
    // Refused: the scanner was stopped meanwhile. The file never reaches the engine.
    --fileEnumedCount_;
    ++filteredCount_;
    takeResult(file.get(), Result{}, false);
  }
}

bool AGScanTaskHandler::onEnumeratedDir(const std::string&) { return false; }

void AGScanTaskHandler::onUnreadableDir(const std::string& path, int) {
  std::lock_guard lock(mutex_);
  if (unreadable_.size() < kMaxUnreadablePathsReported) unreadable_.push_back(platform::root::systemPath(path));
  ++unreadableCount_;
}

void AGScanTaskHandler::enumeratorStarted(FileEnumerator&) {
  AG_LOG("enumerator start");
  if (!background()) send(emptyPayload(), kAGMsgScanEnumStarted, respClient_);
}

void AGScanTaskHandler::enumeratorSuspended(FileEnumerator&) { AG_LOG_PLAIN("%s %@", __func__, "enumerator"); }
void AGScanTaskHandler::enumeratorResumed(FileEnumerator&) { AG_LOG_PLAIN("%s %@", __func__, "enumerator"); }
void AGScanTaskHandler::enumeratorStopped(FileEnumerator&) { AG_LOG_PLAIN("%s %@", __func__, "enumerator"); }

void AGScanTaskHandler::enumeratorFinished(FileEnumerator&) { checkScanFinished(); }

void AGScanTaskHandler::addFirstLevelFolder(const std::string& path) {
  auto folder = std::make_shared<AGScanFolder>();
  folder->path = path;
  folder->status = AGScanFolder::kWaiting;
  std::lock_guard lock(folderMutex_);
  size_t index = scanFolderArray_.size();
  scanFolderArray_.push_back(std::move(folder));
  if (path == FileEnumerator::kOtherFilesFolder) return;  // the catch-all holds no path
  std::string key = withoutTrailingSlashes(path);
  if (key == "/") {
    if (!rootFolderListed_) {
      rootFolderListed_ = true;
      rootFolderIndex_ = index;
    }
    return;
  }
  folderIndexByPath_.emplace(key, index);  // keeps the first index of a repeated path
}

void AGScanTaskHandler::addFirstLevelFolderFinished() {
  if (background()) return;
  {
    std::lock_guard lock(folderMutex_);
    folderMessagePending_ = true;
  }
  sendFolderMessage();
}

// ---- scanning -----------------------------------------------------------------------------------

void AGScanTaskHandler::scannerBeginScanFile(FileScanner& scanner, const ScanningFileRef& file) {
  if (lanes_.size() > 1) topUp(scanner);
  // Files the scanner still takes after the task's end was decided are not reported, nor a file
  // asked a second time (the page has shown it already). What the last file left queued goes out
  // now in either case.
  if (background() || !file || cancelScan_ || laneOfScanner(scanner).retried.count(file.get())) {
    sendQueuedMessages();
    return;
  }
  auto message = std::make_shared<AGScanningFileMessage>();
  message->scanTask = curScanTask_;
  message->scanningFilePath = file->filePath();
  if (fileEnumerator_->state() == FileEnumerator::kFinished) {
    uint64_t enumed = fileEnumedCount_.load();
    if (enumed > 0) message->progressValue = float(fileScannedCount_.load()) / float(enumed);
  }
  // With files waiting, the name waits for those of the next files (up to progressHold).
  queueMessage(Value(std::move(message)), kAGMsgScanningFile, respClient_, 0,
               scanner.pendingFileCount() > 0 ? Leave::Held : Leave::Now);
}


void AGScanTaskHandler::engineScanFileFinished(EngineBase& engine, const ScanningFileRef& file, unsigned result,
                                               const VirusInfoRef& virusFound) {
  if (!file) return;
  outputEngine(engine, *file, result, virusFound.get());
  outputFile(*file, result, virusFound.get());
  // A broken engine must not pass for a clean result: a file it failed on is asked once more of the
  // restarted engine, and after a few files in a row that it failed on, the task ends as failed.
  Lane& lane = laneOfEngine(engine);
  const bool engineFailed = std::exchange(lane.fileEngineFailed, false) &&
                            (result == kEngineVerdictError || result == kEngineVerdictTimeout);
  bool unjudged = false;
  if (engineFailed) {
    const bool secondTry = lane.retried.erase(file.get()) > 0;
    if (!secondTry) {
      if (++lane.failuresInARow == kMaxEngineFailuresInARow && claimEnd()) {
        // Decided here, so that no later file can end the task as a clean one; stopped from another
        // thread, since the stop waits for this very file's operation.
        AG_LOG("the engine failed on %d files in a row, the task ends as failed", lane.failuresInARow);
        auto self = shared_from_this();
        platform::dispatch::Queue::global().async(
            [self] { self->endAsFailed(kErrorEngineFailing, "the engine failed on several files in a row"); });
      }
      auto scanner = cancelScan_ ? nullptr : scannerOf(lane);
      if (scanner && scanner->retryScanFileTask(file)) {
        lane.retried.insert(file.get());
        AG_LOG("the engine could not judge file[%@] (result %u); it is scanned once more", file->filePath(), result);
        return;
      }
    }
    AG_LOG("file[%@] was not judged: the engine failed on it%s", file->filePath(), secondTry ? " twice" : "");
    unjudged = true;
  } else {
    lane.retried.erase(file.get());
    if (result != kEngineVerdictError) lane.failuresInARow = 0;
    if (result == kEngineVerdictError || result == kEngineVerdictTimeout) {
      // A file the engine could not be asked about (a path its protocol cannot carry) or that it
      // passed over (too large, too long to scan, unreadable) is no engine failure, but it was not
      // judged either.
      AG_LOG("file[%@] was not judged: the engine could not take it or passed it over", file->filePath());
      unjudged = true;
    }
  }
  // Read here, on this engine's thread, rather than while the results are taken in order.
  if (virusFound) file->getCloudMd5();
  // When the scanner goes on at once with the next file, this file's 165 goes out with that
  // file's 155, in one write.
  auto scanner = scannerOf(lane);
  takeResult(file.get(), Result{file, result, virusFound, unjudged, true}, scanner && scanner->pendingFileCount() > 0);
}

void AGScanTaskHandler::onFileScanFinished(const ScanningFileRef& file, unsigned, const VirusInfoRef& virusInfo) {
  if (!virusInfo) return;
  auto message = std::make_shared<AGFoundVirusMessage>();
  message->scanTask = curScanTask_;
  message->virusInfo = virusInfo;
  message->virusFilePath = file->filePath();
  message->virusFileMd5 = file->getCloudMd5().value_or(std::string());
  message->scanModule = kAGScanModuleDisk;
  message->handleSuc = false;
  env_.recordDetection(message->virusFilePath, message->virusFileMd5);
  {
    std::lock_guard lock(mutex_);
    virusArray_.push_back(message);
  }
  if (!background()) send(Value(AGFoundVirusMessageRef(message)), kAGMsgFoundVirus, respClient_);
}

size_t AGScanTaskHandler::folderIndexOf(const std::string& path) const {
  // The first folder (in list order) that is a parent of path: look up every ancestor of the path
  // and keep the smallest index, O(depth) instead of a pass over every folder.
  size_t last = scanFolderArray_.size() - 1;
  size_t best = last;
  if (rootFolderListed_ && path.size() > 1 && path.front() == '/') best = std::min(best, rootFolderIndex_);
  if (folderIndexByPath_.empty()) return best;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    auto it = folderIndexByPath_.find(std::string_view(path).substr(0, slash));
    if (it != folderIndexByPath_.end() && it->second < best) best = it->second;
  }
  return best;
}

void AGScanTaskHandler::updateScanFolderStatusWithScanningFile(const std::string& path, bool withNextMessage) {
  if (background()) return;
  {
    std::lock_guard lock(folderMutex_);
    const size_t n = scanFolderArray_.size();
    if (n == 0) return;
    const int64_t last = int64_t(n) - 1;
    const int64_t i = int64_t(folderIndexOf(path));

    auto changed = [&](int64_t index, int64_t status, int64_t countDelta) {
      const auto& old = scanFolderArray_[size_t(index)];
      if (old->status == status && countDelta == 0) return;
      auto folder = std::make_shared<AGScanFolder>(*old);
      folder->status = status;
      folder->scanCount += countDelta;
      scanFolderArray_[size_t(index)] = std::move(folder);
    };

    changed(i, scanFolderArray_[size_t(i)]->status, 1);
    if (i != last && i != preScanFolderIndex_) {
      do {
        if (preScanFolderIndex_ >= 0 && preScanFolderIndex_ < int64_t(n)) {
          changed(preScanFolderIndex_, AGScanFolder::kDone, 0);
        }
        ++preScanFolderIndex_;
      } while (preScanFolderIndex_ < i);
    }
    changed(i, AGScanFolder::kScanning, 0);
    if (i != last) preScanFolderIndex_ = i;
    folderMessagePending_ = true;

    if (n > env_.folderMessageEveryFileLimit) {
      // Each 165 encodes every folder: with this many, send at most one per interval.
      auto now = platform::clock::now();
      if (now - lastFolderMessage_ < env_.folderMessageInterval) return;
    }
  }
  sendFolderMessage(withNextMessage);
}

void AGScanTaskHandler::sendFolderMessage(bool withNextMessage) {
  auto message = std::make_shared<AGScanFolderMessage>();
  {
    std::lock_guard lock(folderMutex_);
    if (!folderMessagePending_) return;
    folderMessagePending_ = false;
    lastFolderMessage_ = platform::clock::now();
    message->folderData = scanFolderArray_;
  }
  const uint64_t number = ++*folderMessageNumber_;
  queueMessage(Value(std::move(message)), kAGMsgScanFolders, kAGNodeApp, number,
               withNextMessage ? Leave::WithNext : Leave::Now);
}

void AGScanTaskHandler::flushFolderMessage() {
  if (!background()) sendFolderMessage();
}

// ---- the end ------------------------------------------------------------------------------------

void AGScanTaskHandler::checkScanFinished() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    uint64_t scanned = fileScannedCount_.load();
    if (scanned % kLogEveryScannedFiles == 0) {
      AG_LOG("task[%@], fileEnumedCount[%lu], fileScannedCount[%lu], filterCount[%lu]:", curScanTask_,
             fileEnumedCount_.load(), scanned, filteredCount_.load());
    }
    if (fileEnumerator_->state() != FileEnumerator::kFinished) return;
    if (scanned < fileEnumedCount_.load()) return;
    finished_ = true;
  }
  // The last folder states go out before the end messages.
  flushFolderMessage();
  const auto found = virusArray();
  send(Value(platform::Array(found.begin(), found.end())), kAGMsgScanTaskVirusList, kAGNodeMonitor);
  cleanVirusIfNeed();
  const auto unjudged = unjudgedFiles();
  const uint64_t unreadableCount = unreadableFolderCount();
  if (unjudged.empty() && unreadableCount == 0) {
    if (!background()) send(Value(curScanTask_), kAGMsgScanTaskFinished, respClient_);
  } else {
    // Not a clean result: the files the engine could not judge and the folders that could not be
    // read are named in the end message.
    platform::Dictionary info;
    std::string description;
    if (!unjudged.empty()) {
      AG_LOG("task[%@] ended with %lu files the engine could not judge", curScanTask_, (unsigned long)unjudged.size());
      platform::Array paths;
      for (size_t i = 0; i < unjudged.size() && i < kMaxUnjudgedPathsReported; ++i) paths.emplace_back(unjudged[i]);
      info.set(kUnjudgedCountKey, Value(int64_t(unjudged.size())));
      info.set(kUnjudgedFilesKey, Value(std::move(paths)));
      description = std::to_string(unjudged.size()) + " files could not be judged";
    }
    if (unreadableCount > 0) {
      AG_LOG("task[%@] ended with %llu folders that could not be read", curScanTask_,
             (unsigned long long)unreadableCount);
      const auto folders = unreadableFolders();
      info.set(kUnreadableCountKey, Value(int64_t(unreadableCount)));
      info.set(kUnreadableFoldersKey, Value(platform::Array(folders.begin(), folders.end())));
      description += (description.empty() ? "" : ", ") + std::to_string(unreadableCount) + " folders could not be read";
    }
    if (!background())
      send(criticalErrorPayload(curScanTask_, unjudged.empty() ? kErrorFoldersNotScanned : kErrorFilesUnjudged,
                                description, std::move(info)),
           kAGMsgScanTaskFinished, respClient_);
  }
  // Torn down only after everything above was sent: the handler may be dropped from then on.
  finishAfterReplies(true);
}

void AGScanTaskHandler::cleanVirusIfNeed() {
  auto viruses = virusArray();
  if (curScanTask_->needDelete && !viruses.empty()) {
    for (const auto& v : viruses) {
      if (v->virusInfo) env_.quarantine(v->virusFilePath, *v->virusInfo, v->virusFileMd5);
    }
    AG_LOG("clean finshed, virus count = %lu", viruses.size());
  } else {
    AG_LOG("no virus found.");
  }
  if (curScanTask_->needDelete) send(emptyPayload(), kAGMsgVirusQuarantined, kAGNodeMonitor);
}

void AGScanTaskHandler::onScanTaskFinished() {
  if (tornDown_.exchange(true)) return;
  for (const auto& info : scannerInfosCopy()) {
    if (info.scanner) info.scanner->uninitialize();
  }
  giveEngineSlotsBack();
  {
    std::lock_guard lock(mutex_);
    scannerInfos_.clear();
  }
  if (delegate_) delegate_->handlerFinishedTask(*this, curScanTask_);
}

bool AGScanTaskHandler::cancelScanTask(const AGTrojanScanTask& task) {
  auto own = curScanTask();
  if (!own || !own->isEqualToTrojanScanTask(task)) return false;
  cancelCurrentScanTask();
  return true;
}

bool AGScanTaskHandler::claimEnd() {
  std::lock_guard lock(mutex_);
  if (finished_) return false;  // the task ended already (or is ending)
  finished_ = true;             // no other end of the task from here on
  cancelScan_ = true;
  return true;
}

void AGScanTaskHandler::stopWork() {
  fileEnumerator_->stop();
  releaseBacklog();  // a walk held by a full backlog takes no more files
  for (const auto& info : scannerInfosCopy()) {
    if (info.scanner) info.scanner->stop();
  }
}

void AGScanTaskHandler::cancelCurrentScanTask() {
  auto self = shared_from_this();
  if (!claimEnd()) return;
  stopWork();
  finishAfterReplies(true);
}

void AGScanTaskHandler::failCurrentScanTask(int64_t code, const std::string& description) {
  auto self = shared_from_this();
  if (!claimEnd()) return;
  endAsFailed(code, description);
}

void AGScanTaskHandler::endAsFailed(int64_t code, const std::string& description) {
  failed_ = true;
  AG_LOG("scan task failed: %@, task[%@]", description, curScanTask_);
  stopWork();
  if (!background()) send(criticalErrorPayload(curScanTask_, code, description), kAGMsgScanTaskFinished, respClient_);
  finishAfterReplies(true);
}

void AGScanTaskHandler::onError(const platform::Error* error) {
  if (!error || !CommonFunc::isCriticalError(error->code)) return;
  // Cancelled from another thread: this may be the scanner's own queue, which a stop waits for.
  auto self = shared_from_this();
  platform::dispatch::Queue::global().async([self] { self->cancelCurrentScanTask(); });
}

// ---- callbacks that only log --------------------------------------------------------------------

void AGScanTaskHandler::begineInitializeScanner(FileScanner& s) { AG_LOG_PLAIN("begineInitializeScanner: %@", s.description()); }
void AGScanTaskHandler::scannerInitialized(FileScanner& s) { AG_LOG_PLAIN("scannerInitialized: %@", s.description()); }
void AGScanTaskHandler::scannerSuspended(FileScanner& s) {
  AG_LOG_PLAIN("%s %@", __func__, s.description());
  sendQueuedMessages();  // nothing waits for a next file meanwhile
}
void AGScanTaskHandler::scannerResumed(FileScanner& s) { AG_LOG_PLAIN("%s %@", __func__, s.description()); }
void AGScanTaskHandler::scannerStopped(FileScanner& s) { AG_LOG_PLAIN("%s %@", __func__, s.description()); }
void AGScanTaskHandler::begineUninitializeScanner(FileScanner& s) { AG_LOG_PLAIN("%s %@", __func__, s.description()); }
void AGScanTaskHandler::scannerUninitialized(FileScanner& s) { AG_LOG_PLAIN("%s %@", __func__, s.description()); }
void AGScanTaskHandler::begineReloadScanner(FileScanner& s) { AG_LOG_PLAIN("%s %@", __func__, s.description()); }
void AGScanTaskHandler::scannerReloaded(FileScanner& s) { AG_LOG_PLAIN("%s %@", __func__, s.description()); }
void AGScanTaskHandler::scannerFoundError(FileScanner& s, const platform::Error* error) {
  AG_LOG_PLAIN("scanner: %@ foundError: %@", s.description(), error ? error->description() : std::string("(null)"));
  onError(error);
}

void AGScanTaskHandler::begineInitializeEngine(EngineBase& e) { AG_LOG_PLAIN("begineInitializeEngine: %@", e.description()); }
void AGScanTaskHandler::EngineInitialized(EngineBase& e) { AG_LOG_PLAIN("EngineInitialized: %@", e.description()); }
void AGScanTaskHandler::engineFoundVirus(EngineBase& e, const VirusInfoRef& virus, const ScanningFileRef& file) {
  AG_LOG_PLAIN("engine: %@ foundVirus: %@, inFile: %@", e.description(), virus, file ? file->filePath() : std::string());
}
void AGScanTaskHandler::beingUninitializeEngine(EngineBase& e) { AG_LOG_PLAIN("beingUninitializeEngine: %@", e.description()); }
void AGScanTaskHandler::EngineUninitialized(EngineBase& e) { AG_LOG_PLAIN("EngineUninitialized: %@", e.description()); }
void AGScanTaskHandler::begineReloadEngine(EngineBase& e) { AG_LOG_PLAIN("begineReloadEngine: %@", e.description()); }
void AGScanTaskHandler::engineReloaded(EngineBase& e) { AG_LOG_PLAIN("engineReloaded: %@", e.description()); }
void AGScanTaskHandler::engineFoundError(EngineBase& e, const platform::Error* error) {
  AG_LOG_PLAIN("engine: %@ foundError: %@", e.description(), error ? error->description() : std::string("(null)"));
  if (error && error->domain == kEngineErrorDomain) laneOfEngine(e).fileEngineFailed = true;
  onError(error);
}
