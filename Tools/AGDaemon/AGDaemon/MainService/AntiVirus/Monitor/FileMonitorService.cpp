/*
 * Turns file events in a chosen set of folders into scans, and at start scans what changed since
 * the last run. Events arrive through the on...File callbacks, pass the skip test in scanPath()
 * and go to one serial queue, where a folder is walked and its items are handed to a scanner built
 * on first use. running_ gates queued work, walks and the mark timer, so it is set before the
 * first stream starts and cleared before the streams stop. A time mark on disk tells the next
 * start how far back catchUp() must look. Detections come back through the scanner's delegate
 * callback and leave as messages; incoming messages ask for a sign of life or a quarantine
 * restore.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileMonitorService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/runloop/RunLoop.h"
#include "platform/root/Root.h"

namespace {

// lstat judges the entry itself, so a link to a folder answers false, as does a path that cannot
// be read. getMonitorDirs() therefore leaves out homes and user folders that are links.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The kernel's wall clock, the one it stamps files with.
int64_t wallNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005. nsOf() uses the same
  // scale, so marks and file times compare directly.
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t nsOf(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Answers nullopt unless the whole text, less trailing newlines and spaces, is one positive
// number: "123\n" gives 123, while "12x", "0" and an empty file give nothing. start() then runs no
// catch-up, just as when there is no mark.
std::optional<int64_t> readWatchMark(const std::string& path) {
  auto text = platform::fs::readFile(path);
  if (!text) return std::nullopt;
  int64_t ns = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  while (e > b && (e[-1] == '\n' || e[-1] == ' ')) --e;
  auto [end, ec] = std::from_chars(b, e, ns);
  if (ec != std::errc() || end != e || ns <= 0) return std::nullopt;
  return ns;
}

}  // namespace

// Matched as plain substrings anywhere in the path, not as names or extensions: "/.git" also
// covers "/a/.gitignore", and ".xcodeproj" covers everything inside such a bundle. A short new
// entry can therefore exclude far more than intended.
const std::vector<std::string>& FileMonitorService::skipList() {
  static const std::vector<std::string> list = {".DS_Store",  ".xcworkspace", "/.git",     ".xcodeproj",
                                                ".download",  ".vmwarevm",    "Cache.db",  ".brintdownload",
                                                ".crash",     "LogInfoTemp"};
  return list;
}

const std::vector<std::string>& FileMonitorService::productPlaces() {
  // As Linux names them (the root's table without a root).
  static const std::vector<std::string> places = {platform::root::under("/", "/Applications/Aegiron.app"),
                                                  platform::root::under("/", "/Library/Application Support/Aegiron")};
  return places;
}

bool FileMonitorService::isSkipped(const std::string& systemPath) {
  for (const auto& place : productPlaces()) {
    // The character after the prefix must end the path or be a slash, so a place "/opt/X" covers
    // "/opt/X" and "/opt/X/a" but not "/opt/Xtra".
    if (systemPath.compare(0, place.size(), place) == 0 &&
        (systemPath.size() == place.size() || systemPath[place.size()] == '/'))
      return true;
  }
  for (const auto& s : skipList())
    if (systemPath.find(s) != std::string::npos) return true;
  return false;
}

std::shared_ptr<FileMonitorService> FileMonitorService::create(FileMonitorEnvironment environment) {
  auto service = std::shared_ptr<FileMonitorService>(new FileMonitorService(std::move(environment)));
  if (!service->env_.scanner.engineFactory) {
    // The factory is kept in the service's own environment, so a strong pointer here would be a
    // cycle that keeps the service alive for good. Once the service is gone the callback answers
    // false.
    std::weak_ptr<FileMonitorService> weak = service;
    service->env_.scanner.engineFactory = FileScanner::engineFactoryRestoring([weak] {
      auto self = weak.lock();
      return self && self->restoreSupportFiles();
    });
  }
  // The scanner is made at the first use; what it lacks fails here, when the service is built.
  FileMonitorScanner::requireComplete(service->env_.scanner);
  return service;
}

bool FileMonitorService::restoreSupportFiles() {
  bool restored = env_.restoreSupportFiles();
  // writeWatchMark() stands first in the && so that the mark is written even when the restore
  // failed; the answer is true only if both worked. While not running no mark is written, since it
  // would claim a time nobody watched.
  if (running_ && !env_.watchMarkPath.empty()) restored = writeWatchMark() && restored;
  return restored;
}

FileMonitorService::FileMonitorService(FileMonitorEnvironment environment)
    : env_(std::move(environment)), intake_(platform::dispatch::Queue::serial("real-time intake")) {
  // The scanner's own fields are not checked here: its engine factory may still be empty and is
  // filled in by create(), which checks them afterwards.
  const auto require = AGRequiredCollaborators("FileMonitorService");
  require(env_.sender, "sender");
  require(env_.xpcService, "xpcService");
  require(env_.streams, "streams");
  require(env_.runLoop, "runLoop");
  require(!env_.applicationsDir.empty(), "applicationsDir");
  require(!env_.usersDir.empty(), "usersDir");
  require(bool(env_.restoreSupportFiles), "restoreSupportFiles");
  require(bool(env_.appGuard), "appGuard");
  require(bool(env_.restore), "restore");
  require(bool(env_.quarantinedMd5sOf), "quarantinedMd5sOf");
}

FileMonitorService::~FileMonitorService() {
  // The XPC service was given a plain this pointer, so it has to be taken back before the object
  // goes. stop() leaves the registration in place, and messages are still answered between runs.
  if (registered_) env_.xpcService->removeMessageHandlerDeleagte(this);
}

FileMonitorService& FileMonitorService::sharedInstance() { return AGInstalled<FileMonitorService>::get(); }

void FileMonitorService::installShared(std::shared_ptr<FileMonitorService> instance) {
  AGInstalled<FileMonitorService>::install(std::move(instance));
}

std::shared_ptr<FileMonitorScanner> FileMonitorService::monitorScanner() {
  std::lock_guard lock(mutex_);
  // Built once and never replaced: stop() uninitializes this same scanner and a later start()
  // initializes it again.
  if (!monitorScanner_) monitorScanner_ = FileMonitorScanner::create(env_.scanner);
  return monitorScanner_;
}

std::shared_ptr<FileEventMonitor> FileMonitorService::monitor() const {
  std::lock_guard lock(monitorMutex_);
  // The caller gets its own reference, so the monitor it uses stays alive even if start() puts a
  // new one in place meanwhile.
  return monitor_;
}

std::vector<std::string> FileMonitorService::getMonitorDirs() const {
  std::vector<std::string> dirs{env_.applicationsDir};
  DIR* users = ::opendir(env_.usersDir.c_str());
  if (!users) return dirs;
  size_t seen = 0;
  while (dirent* e = ::readdir(users)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Counts every entry but "." and "..", plain files included, so the 101st ends the listing
    // whether or not 100 homes were found.
    if (seen++ >= kMaxUserEntries) break;
    std::string home = env_.usersDir + "/" + name;
    if (!isFolder(home)) continue;
    for (auto which : platform::root::kUserFolders) {
      std::string dir = platform::root::userFolder(home, which);
      if (isFolder(dir)) dirs.push_back(dir);
    }
  }
  ::closedir(users);
  return dirs;
}

platform::Status FileMonitorService::start() {
  auto scanner = monitorScanner();
  if (!scanner->initialize()) {
    AG_LOG("文件监控扫描器初始化失败！");
    // A start that fails here also ends a run already in progress, streams and mark timer
    // included. Error 1 thus means nothing is watched.
    stop();
    return platform::Error::withDescription("FileMonitorService", 1, "its scanner could not be initialized");
  }
  scanner->setDelegate(weak_from_this());
  if (!registered_) {
    env_.xpcService->addMessageHandlerDeleagte(this);
    registered_ = true;
  }
  // Set before any stream starts: an event whose queued work runs while this is false is dropped.
  running_ = true;
  auto monitor = std::make_shared<FileEventMonitor>(*env_.streams, *env_.runLoop, env_.appGuard);
  {
    std::lock_guard lock(monitorMutex_);
    monitor_ = monitor;
  }
  // The mark of the run before, read before this run writes its own.
  const std::optional<int64_t> lastWatched =
      env_.watchMarkPath.empty() ? std::nullopt : readWatchMark(env_.watchMarkPath);
  size_t watched = 0, failed = 0;
  const std::vector<std::string> dirs = getMonitorDirs();
  for (const auto& dir : dirs) {
    if (monitor->startMonitorDir(dir, shared_from_this())) {
      ++watched;
    } else {
      AG_LOG("file monitor could not watch %@; the other folders are still watched", dir);
      ++failed;
    }
  }
  AG_LOG("file monitor started: %lu folders watched, %lu could not be", (unsigned long)watched, (unsigned long)failed);
  if (!env_.watchMarkPath.empty()) {
    writeWatchMark();
    std::weak_ptr<FileMonitorService> weak = weak_from_this();
    // The mark is looked at more often than it is written: one removed with its folder is back
    // within seconds, so that a daemon killed meanwhile still catches up at its next start.
    auto timer = env_.runLoop->addTimer(kWatchMarkCheckInterval, true, [weak](const platform::runloop::Timer&) {
      // The timer holds the service weakly, so it does not keep it alive, and a tick after stop()
      // does nothing.
      auto self = weak.lock();
      if (!self || !self->running_) return;
      const platform::clock::TimePoint written{platform::clock::Duration(self->markWritten_.load())};
      // markWritten_ moves only when a write succeeds. After a failed write the mark's age stays
      // at 60 s or more, so each 5 s tick tries again until one works.
      if (platform::clock::now() - written >= kWatchMarkInterval || !platform::fs::exists(self->env_.watchMarkPath)) {
        self->writeWatchMark();
      }
    });
    std::lock_guard lock(monitorMutex_);
    // A second start() without a stop() would otherwise leave the former timer ticking beside the
    // new one.
    markTimer_.invalidate();
    markTimer_ = std::move(timer);
  }
  if (lastWatched) {
    // With a mark at 100 s, everything stamped from 98 s on is scanned; a file from those two
    // seconds may be scanned a second time.
    const int64_t since = *lastWatched - std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchMarkSlack).count();
    std::weak_ptr<FileMonitorService> weak = weak_from_this();
    // Queued behind the events that have already arrived, and given its own copy of the folder
    // list because start() returns before the walk runs.
    intake_.async([weak, dirs, since] {
      if (auto self = weak.lock(); self && self->running_) self->catchUp(dirs, since);
    });
  }
  if (failed == 0) return platform::Status::success();
  // Error 2 does not mean stopped: the service is running and the folders that did start are
  // watched. A caller that needs it off must still call stop().
  return platform::Error::withDescription(
      "FileMonitorService", 2,
      std::to_string(failed) + " of " + std::to_string(dirs.size()) + " protected folders could not be watched");
}

bool FileMonitorService::writeWatchMark() {
  // The time is read inside the lambda, so the second try below writes its own, later time.
  auto write = [this] {
    return platform::fs::writeFileAtomically(env_.watchMarkPath, std::to_string(wallNowNs()) + "\n", 0644);
  };
  auto written = write();
  const std::string folder = platform::fs::deletingLastPathComponent(env_.watchMarkPath);
  if (!written && !platform::fs::exists(folder)) {
    // Its folder was removed (the support folder with it): made again, and the mark with it.
    const bool restored = env_.restoreSupportFiles();
    written = write();
    AG_LOG("the watch mark's folder had gone: %s, the mark %s",
           restored ? "the support files were made again" : "not all support files could be made again",
           written ? "is written again" : "still cannot be written");
  }
  if (!written) AG_LOG("cannot write the watch mark %@: %@", env_.watchMarkPath, written.error());
  else markWritten_ = platform::clock::now().time_since_epoch().count();
  return written.ok();
}

void FileMonitorService::catchUp(const std::vector<std::string>& dirs, int64_t sinceNs) {
  AG_LOG("real-time protection catches up: scanning what changed in the protected folders while they were not watched");
  size_t handed = 0;
  auto skipFolder = [this](const std::string& dir) { return isSkipped(systemPathOf(dir)); };
  for (const auto& dir : dirs) {
    walkFiles(dir, skipFolder, [&](int dirFd, const char* name, const std::string& path) {
      struct stat st {};
      if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      // The later of the two times decides. A file copied in with its old modification time kept
      // still has a fresh change time: with sinceNs at 100 s, a file modified at 40 s and changed
      // at 120 s is scanned. A time equal to sinceNs counts as changed.
      if (std::max(nsOf(st.st_ctim), nsOf(st.st_mtim)) < sinceNs) return;
      // The folder test above does not see files, so a skipped name on the file itself is caught
      // here.
      if (isSkipped(systemPathOf(path))) return;
      ++handed;
      scanFile(path);
    });
  }
  AG_LOG("real-time protection caught up: %lu changed files handed to the scanner", (unsigned long)handed);
}

void FileMonitorService::stop() {
  AG_LOG("stop file monitor");
  // The old value decides whether the mark is written below. A second stop(), or one after a
  // failed start of an idle service, must not move the mark forward over time that was not
  // watched, or the next catch-up would miss those changes.
  const bool wasRunning = running_.exchange(false);
  if (auto m = monitor()) m->stopAllMonitor();
  {
    std::lock_guard lock(monitorMutex_);
    markTimer_.invalidate();
  }
  // Watched until now: the next start catches up from here.
  if (wasRunning && !env_.watchMarkPath.empty()) writeWatchMark();
  // What the intake queue still holds finds the service stopped.
  intake_.sync([] {});
  // Comes last, after the streams are stopped and the intake queue is drained, so no queued walk
  // hands files to a scanner already taken down.
  if (auto s = monitorScanner()) s->uninitialize();
}

std::optional<bool> FileMonitorService::onCreateFile(const std::string& path) {
  scanPath(path);
  return true;
}

std::optional<bool> FileMonitorService::onModifyFile(const std::string& path) {
  scanPath(path);
  return true;
}

std::optional<bool> FileMonitorService::onMoveFile(const std::optional<std::string>&,
                                                   const std::optional<std::string>& toPath) {
  // Only the destination is scanned; a move with no destination path leaves nothing to scan.
  if (toPath) scanPath(*toPath);
  return true;
}

std::optional<bool> FileMonitorService::onDeleteFile(const std::string&) { return false; }

std::string FileMonitorService::systemPathOf(const std::string& path) const {
  // The root directory is not part of the user's path.
  std::string_view systemPath = path;
  const std::string& root = env_.rootDir;
  // With the root "/tmp/r", "/tmp/r/Applications/a" becomes "/Applications/a", while "/tmp/rx/a"
  // and "/tmp/r" itself stay as they are. The root must be given without a trailing slash, or the
  // test for the slash after it fails and nothing is removed.
  if (!root.empty() && root != "/" && systemPath.size() > root.size() &&
      systemPath.compare(0, root.size(), root) == 0 && systemPath[root.size()] == '/')
    systemPath.remove_prefix(root.size());
  return std::string(systemPath);
}

void FileMonitorService::scanPath(const std::string& path) {
  if (path.empty()) return;
  if (isSkipped(systemPathOf(path))) return;
  std::weak_ptr<FileMonitorService> weak = weak_from_this();
  intake_.async([weak, path] {
    auto self = weak.lock();
    // Checked when the work runs, not when it was queued, so events still waiting at stop() are
    // dropped.
    if (!self || !self->running_) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;  // gone meanwhile
    AG_LOG("文件监控开始扫描文件：%@", path);
    if (S_ISDIR(st.st_mode)) {
      self->scanDir(path);
    } else {
      self->scanFile(path);
    }
  });
}

void FileMonitorService::scanDir(const std::string& path) {
  walkFiles(path, {}, [this](int, const char*, const std::string& child) { scanFile(child); });
}

void FileMonitorService::walkFiles(const std::string& path, const std::function<bool(const std::string&)>& skipFolder,
                                   const std::function<void(int, const char*, const std::string&)>& fn) {
  // Depth first through descriptors; links are items, never followed.
  std::vector<std::string> stack{path};
  // running_ is looked at once per folder: after stop() the folder being read is still finished,
  // then the walk ends.
  while (!stack.empty() && running_) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // If a listed folder has been replaced by a link since, O_NOFOLLOW makes the open fail and the
    // folder is passed over, as is one that cannot be read.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    // fdopendir takes over the descriptor only when it succeeds, and closedir then closes it; on
    // failure it must be closed by hand.
    if (!d) {
      ::close(fd);
      continue;
    }
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      std::string child = dir + "/" + name;
      bool folder = e->d_type == DT_DIR;
      // Some file systems do not report the entry type, so it is looked up, again without
      // following links. An entry that has vanished by then is left out.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        folder = S_ISDIR(st.st_mode);
      }
      if (folder) {
        if (!skipFolder || !skipFolder(child)) subdirs.push_back(std::move(child));
      } else {
        // The descriptor and the name are valid only during this call; a callback that wants to
        // keep the item must copy the path.
        fn(fd, name, child);
      }
    }
    ::closedir(d);
    // Pushed in reverse so that they are popped in listing order: a, b, c go on as c, b, a and a
    // is walked next. Collecting them first also means only one folder is open at a time, however
    // deep the tree.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
}

void FileMonitorService::scanFile(const std::string& path) {
  // False covers two cases, a filtered file and no scanner able to take it; the log line is the
  // same for both.
  if (!monitorScanner()->addScanFile(path)) AG_LOG("file[%@] was filtered", path);
}

void FileMonitorService::fileMonitorScannerFoundViurs(FileMonitorScanner&,
                                                      const std::shared_ptr<const AGFoundVirusMessage>& detection) {
  AG_LOG("文件监控报毒，路径【%@】，报毒名【%@】", detection->virusFilePath,
         detection->virusInfo ? detection->virusInfo->virusName : std::string());
  env_.sender->sendMessageData(platform::Value(detection), kAGMsgMonitorFoundVirus, kAGNodeMonitor);
}

void FileMonitorService::didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from,
                                             const AGPeerIdentity& sender) {
  // Recorded for every message, even one refused or ignored below, so clientId() names the last
  // sender, not the last one served.
  clientId_ = from;
  switch (messageId) {
    case kAGMsgMonitorAliveQuery:
    case kAGMsgAlive:
      env_.sender->sendMessageData(platform::Value(kAGEmptyMessage), kAGMsgAlive, kAGNodeMonitor);
      break;
    case kAGMsgMonitorRestoreFile:
      if (from != kAGNodeMonitor) {
        AG_LOG("restore request from node %llu refused: only the monitor sends it", (unsigned long long)from);
        break;
      }
      restoreQuarantineFileWithMessageData(messageData, sender);
      break;
    default: break;
  }
}

void FileMonitorService::restoreQuarantineFileWithMessageData(const platform::Value& messageData,
                                                              const AGPeerIdentity& sender) {
  auto detection = messageData.objectAs<AGFoundVirusMessage>();
  if (!detection) {
    AG_LOG("data is wrong, data = %@", messageData);
    return;
  }
  AG_LOG("restore file start, file path = %@", detection->virusFilePath);
  // Makes one restore attempt under the given digest; no answer at all counts as a failure, like
  // any code other than success. The sender is passed on so that the store can limit the rows to
  // those it may reach.
  auto restoreWith = [&](const std::string& md5) {
    auto m = std::make_shared<AGQuarantineFileMessage>();
    m->origPath = detection->virusFilePath;
    m->origMd5 = md5;
    auto answer = env_.restore(platform::Value(std::shared_ptr<const AGQuarantineFileMessage>(m)), sender);
    return answer && answer->errorCode == AGHandleQuarantineFileMessage::kSuccess;
  };
  bool restored = restoreWith(detection->virusFileMd5);
  if (!restored) {
    // The detection's digest is its cloud MD5; the row may be keyed by another digest of the file.
    auto md5s = env_.quarantinedMd5sOf(detection->virusFilePath, sender);
    // The list is newest first, so only the newest row is tried, and only if its digest differs
    // from the one that has just failed.
    if (md5s && !md5s->empty() && md5s->front() != detection->virusFileMd5) restored = restoreWith(md5s->front());
  }
  if (!restored) AG_LOG("restore file failed, file path = %@", detection->virusFilePath);
}

// The queue is serial, so the empty block runs after everything queued before it. The scanner may
// still be working on the files handed over by then.
void FileMonitorService::waitForIntake() const { intake_.sync([] {}); }
