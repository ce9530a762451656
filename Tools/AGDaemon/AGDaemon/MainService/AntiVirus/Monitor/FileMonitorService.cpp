#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileMonitorService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/runloop/RunLoop.h"

namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const std::vector<std::string>& FileMonitorService::skipList() {
  static const std::vector<std::string> list = {".DS_Store",  ".xcworkspace", "/.git",     ".xcodeproj",
                                                ".download",  ".vmwarevm",    "Cache.db",  ".brintdownload",
                                                ".crash",     "LogInfoTemp"};
  return list;
}

const std::vector<std::string>& FileMonitorService::productPlaces() {
  static const std::vector<std::string> places = {"/Applications/Aegiron.app", "/Library/Application Support/Aegiron"};
  return places;
}

bool FileMonitorService::isSkipped(const std::string& systemPath) {
  for (const auto& place : productPlaces()) {
    if (systemPath.compare(0, place.size(), place) == 0 &&
        (systemPath.size() == place.size() || systemPath[place.size()] == '/'))
      return true;
  }
  for (const auto& s : skipList())
    if (systemPath.find(s) != std::string::npos) return true;
  return false;
}

std::shared_ptr<FileMonitorService> FileMonitorService::create(FileMonitorEnvironment environment) {
  return std::shared_ptr<FileMonitorService>(new FileMonitorService(std::move(environment)));
}

FileMonitorService::FileMonitorService(FileMonitorEnvironment environment)
    : env_(std::move(environment)), intake_(platform::dispatch::Queue::serial("real-time intake")) {
  if (!env_.streams) env_.streams = &platform::fsevents::EventStreamFactory::system();
  if (!env_.runLoop) env_.runLoop = &platform::runloop::RunLoop::main();
}

FileMonitorService::~FileMonitorService() {
  if (registered_ && env_.xpcService) env_.xpcService->removeMessageHandlerDeleagte(this);
}

FileMonitorService& FileMonitorService::sharedInstance() { return AGInstalled<FileMonitorService>::get(); }

void FileMonitorService::setSharedInstance(std::shared_ptr<FileMonitorService> service) {
  AGInstalled<FileMonitorService>::install(std::move(service));
}

std::shared_ptr<FileMonitorService> FileMonitorService::sharedInstanceIfInstalled() {
  return AGInstalled<FileMonitorService>::ifInstalled();
}

std::shared_ptr<FileMonitorScanner> FileMonitorService::monitorScanner() {
  std::lock_guard lock(mutex_);
  if (!monitorScanner_) monitorScanner_ = FileMonitorScanner::create(env_.scanner);
  return monitorScanner_;
}

std::shared_ptr<FileEventMonitor> FileMonitorService::monitor() const {
  std::lock_guard lock(monitorMutex_);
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
    if (seen++ >= kMaxUserEntries) break;
    std::string home = env_.usersDir + "/" + name;
    if (!isFolder(home)) continue;
    for (const char* sub : {"/Documents", "/Downloads", "/Desktop"}) {
      std::string dir = home + sub;
      if (isFolder(dir)) dirs.push_back(dir);
    }
  }
  ::closedir(users);
  return dirs;
}

bool FileMonitorService::start() {
  auto scanner = monitorScanner();
  if (!scanner->initialize()) {
    AG_LOG("文件监控扫描器初始化失败！");
    stop();
    return false;
  }
  scanner->setDelegate(weak_from_this());
  if (env_.xpcService && !registered_) {
    env_.xpcService->addMessageHandlerDeleagte(this);
    registered_ = true;
  }
  running_ = true;
  auto monitor = std::make_shared<FileEventMonitor>(*env_.streams, *env_.runLoop, env_.appGuard);
  {
    std::lock_guard lock(monitorMutex_);
    monitor_ = monitor;
  }
  size_t watched = 0, failed = 0;
  for (const auto& dir : getMonitorDirs()) {
    if (monitor->startMonitorDir(dir, shared_from_this())) {
      ++watched;
    } else {
      AG_LOG("file monitor could not watch %@; the other folders are still watched", dir);
      ++failed;
    }
  }
  AG_LOG("file monitor started: %lu folders watched, %lu could not be", (unsigned long)watched, (unsigned long)failed);
  return failed == 0;
}

void FileMonitorService::stop() {
  AG_LOG("stop file monitor");
  running_ = false;
  if (auto m = monitor()) m->stopAllMonitor();
  // What the intake queue still holds finds the service stopped.
  intake_.sync([] {});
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
  if (toPath) scanPath(*toPath);
  return true;
}

std::optional<bool> FileMonitorService::onDeleteFile(const std::string&) { return false; }

void FileMonitorService::scanPath(const std::string& path) {
  if (path.empty()) return;
  // The path as the system names it: the root directory is not part of the user's path.
  std::string_view systemPath = path;
  const std::string& root = env_.rootDir;
  if (!root.empty() && root != "/" && systemPath.size() > root.size() &&
      systemPath.compare(0, root.size(), root) == 0 && systemPath[root.size()] == '/')
    systemPath.remove_prefix(root.size());
  if (isSkipped(std::string(systemPath))) return;
  std::weak_ptr<FileMonitorService> weak = weak_from_this();
  intake_.async([weak, path] {
    auto self = weak.lock();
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
  // Depth first through descriptors; links are items, never followed.
  std::vector<std::string> stack{path};
  while (!stack.empty() && running_) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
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
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        folder = S_ISDIR(st.st_mode);
      }
      if (folder) {
        subdirs.push_back(std::move(child));
      } else {
        scanFile(child);
      }
    }
    ::closedir(d);
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
}

void FileMonitorService::scanFile(const std::string& path) {
  if (!monitorScanner()->addScanFile(path)) AG_LOG("file[%@] was filtered", path);
}

void FileMonitorService::fileMonitorScannerFoundViurs(FileMonitorScanner&,
                                                      const std::shared_ptr<const AGFoundVirusMessage>& detection) {
  AG_LOG("文件监控报毒，路径【%@】，报毒名【%@】", detection->virusFilePath,
         detection->virusInfo ? detection->virusInfo->virusName : std::string());
  if (env_.sender) env_.sender->sendMessageData(platform::Value(detection), kAGMsgMonitorFoundVirus, kAGNodeMonitor);
}

void FileMonitorService::didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from,
                                             const AGPeerIdentity& sender) {
  clientId_ = from;
  switch (messageId) {
    case kAGMsgMonitorAliveQuery:
    case kAGMsgAlive:
      if (env_.sender) env_.sender->sendMessageData(platform::Value(kAGEmptyMessage), kAGMsgAlive, kAGNodeMonitor);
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
  auto restoreWith = [&](const std::string& md5) {
    auto m = std::make_shared<AGQuarantineFileMessage>();
    m->origPath = detection->virusFilePath;
    m->origMd5 = md5;
    auto answer =
        env_.restore ? env_.restore(platform::Value(std::shared_ptr<const AGQuarantineFileMessage>(m)), sender) : nullptr;
    return answer && answer->errorCode == AGHandleQuarantineFileMessage::kSuccess;
  };
  bool restored = restoreWith(detection->virusFileMd5);
  if (!restored && env_.quarantinedMd5sOf) {
    // The detection's digest is its cloud MD5; the row may be keyed by another digest of the file.
    auto md5s = env_.quarantinedMd5sOf(detection->virusFilePath, sender);
    if (md5s && !md5s->empty() && md5s->front() != detection->virusFileMd5) restored = restoreWith(md5s->front());
  }
  if (!restored) AG_LOG("restore file failed, file path = %@", detection->virusFilePath);
}

void FileMonitorService::waitForIntake() const { intake_.sync([] {}); }
