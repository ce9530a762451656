#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileEnumerator.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "frameworks/AGCommon/AGScanFolder.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"

namespace {

double wallSeconds() {
  return std::chrono::duration<double>(platform::clock::wallNow().time_since_epoch()).count();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a//b/" -> "/a/b": how a folder is looked up among the passed-over ones.
std::string normalised(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Kernel file systems whose trees are huge, endless or change under the walk; none holds files.
bool isPseudoFileSystem(const char* path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case BINFMTFS_MAGIC:
    case EFIVARFS_MAGIC:
    case NSFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
    case 0x19800202:  // mqueue
      return true;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<FileEnumerator> FileEnumerator::create() {
  return std::shared_ptr<FileEnumerator>(new FileEnumerator());
}

FileEnumerator::~FileEnumerator() { AG_LOG_PLAIN("file enumerator dealloc"); }

void FileEnumerator::setDelegate(std::weak_ptr<FileEnumeratorDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<FileEnumeratorDelegate> FileEnumerator::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::vector<std::string> FileEnumerator::scanFilePaths() const {
  std::lock_guard lock(mutex_);
  return scanFilePaths_;
}

void FileEnumerator::startEnumPaths(std::vector<std::string> roots) {
  suspendding_ = false;
  stopping_ = false;
  {
    std::lock_guard lock(mutex_);
    scanFilePaths_.clear();
  }
  fileTotalCount_ = 0;
  std::weak_ptr<FileEnumerator> weak = weak_from_this();
  platform::dispatch::Queue::global().async([weak, roots = std::move(roots)] {
    if (auto self = weak.lock()) self->enumeratePaths(roots);
  });
}

void FileEnumerator::enumeratePaths(const std::vector<std::string>& roots) {
  if (auto d = delegate()) d->enumeratorStarted(*this);
  startTime_ = wallSeconds();
  state_ = kEnumerating;

  enumerateFirstLevelFolderWithPaths(roots);

  for (const std::string& root : roots) {
    AG_LOG("scan path = %@", root);
    if (stopping_) break;
    enumeratePathInner(root);
  }

  AG_LOG("enumerate finished...");
  AG_LOG("runTime = %f, totalCount = %ld", wallSeconds() - startTime_.load(), static_cast<long>(fileTotalCount_.load()));

  const bool stopped = stopping_;
  state_ = stopped ? kStopped : kFinished;
  if (auto d = delegate()) {
    if (stopped) {
      d->enumeratorStopped(*this);
    } else {
      d->enumeratorFinished(*this);
    }
  }
}

void FileEnumerator::enumerateFirstLevelFolderWithPaths(const std::vector<std::string>& roots) {
  auto d = delegate();
  if (roots.size() >= 2) {
    for (const auto& root : roots) {
      if (d) d->addFirstLevelFolder(root);
    }
  } else if (roots.size() == 1) {
    const std::string& root = roots.front();
    if (DIR* dir = ::opendir(root.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string path = root;
        if (path.empty() || path.back() != '/') path += '/';
        path += e->d_name;
        if (isDirectory(path) && !isPassedOver(path) && d) d->addFirstLevelFolder(path);
      }
      ::closedir(dir);
    }
  }
  if (d) {
    d->addFirstLevelFolder(kOtherFilesFolder);
    d->addFirstLevelFolderFinished();
  }
}

void FileEnumerator::setAccess(std::shared_ptr<const PeerFileAccess> access) {
  std::lock_guard lock(mutex_);
  access_ = std::move(access);
}

void FileEnumerator::setPassedOverFolders(std::vector<std::string> folders) {
  std::lock_guard lock(mutex_);
  passedOver_.clear();
  for (const auto& f : folders) passedOver_.insert(normalised(f));
}

bool FileEnumerator::isPassedOver(const std::string& path) const {
  return !passedOver_.empty() && passedOver_.count(normalised(path)) > 0;
}

void FileEnumerator::reportFile(const std::string& path, const struct stat* status) {
  if (auto d = delegate()) d->onEnumeratedFileWithStatus(path, status);
}

void FileEnumerator::reportUnreadableDir(const std::string& path, int error) {
  // A folder replaced or removed since it was listed holds nothing to scan.
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
  AG_LOG("folder not scanned, it cannot be read: %@: %s", path, std::strerror(error));
  if (auto d = delegate()) d->onUnreadableDir(path, error);
}

void FileEnumerator::enumeratePathInner(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return;  // a root that does not exist is passed over
  if (S_ISDIR(st.st_mode)) {
    enumerateDir(root);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    scanFilePaths_.push_back(root);
  }
  reportFile(root);
}

namespace {

// A directory open in the walk: its entries' names as listed, and where the walk is among them.
// Entries are looked up relative to it, so that the kernel resolves one name per entry, not the
// whole path again.
struct OpenDir {
  int fd = -1;  // the directory; -1 past kMaxOpenDirs, when its entries are looked up by full path
  dev_t dev = 0;
  ino_t ino = 0;
  std::string names;  // each name ended by a NUL, in the order the directory lists them
  size_t next = 0;    // offset of the next name
  size_t pathLength = 0;  // of the directory's path in the walk's path buffer, without a slash
};

// Directories held open at once at most (the depth beyond it is walked by full paths).
constexpr size_t kMaxOpenDirs = 64;

// Every name in the directory but "." and "..", in listing order; false when it cannot be read.
bool listNames(int fd, std::string& names) {
  names.clear();
  alignas(8) char buffer[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      names.append(name, std::strlen(name) + 1);
    }
  }
}

int openDirAt(int parent, const char* name, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  return parent >= 0 ? ::openat(parent, name, kFlags) : ::open(path.c_str(), kFlags);
}

}  // namespace

void FileEnumerator::enumerateDir(const std::string& dirPath) {
  AG_LOG("dirPath = %@", dirPath);
  // Physical walk: links are entries, never followed (the root included); a directory met again
  // through a bind-mount cycle is not walked twice. Pre-order, each directory's entries in its
  // listing order.
  std::string path = dirPath;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t prefix = path == "/" ? 1 : path.size() + 1;
  std::vector<OpenDir> open;
  {
    OpenDir top;
    struct stat st {};
    top.fd = openDirAt(-1, nullptr, path);
    if (top.fd < 0) {
      reportUnreadableDir(path, errno);
      return;
    }
    if (::fstat(top.fd, &st) != 0 || !listNames(top.fd, top.names)) {
      reportUnreadableDir(path, errno);
      ::close(top.fd);
      return;
    }
    top.dev = st.st_dev;
    top.ino = st.st_ino;
    top.pathLength = path == "/" ? 0 : path.size();
    open.push_back(std::move(top));
  }
  std::shared_ptr<const PeerFileAccess> access;
  {
    std::lock_guard lock(mutex_);
    access = access_;
  }
  bool first = true;
  while (!open.empty()) {
    OpenDir& dir = open.back();
    if (dir.next >= dir.names.size()) {
      if (dir.fd >= 0) ::close(dir.fd);
      open.pop_back();
      continue;
    }
    const char* name = dir.names.c_str() + dir.next;
    dir.next += std::strlen(name) + 1;
    path.resize(dir.pathLength);
    path += '/';
    path += name;
    if (first) {
      AG_LOG("subFileName = %@", std::string(path, std::min(prefix, path.size())));
      first = false;
    }
    ++fileTotalCount_;
    if (stopping_) break;
    struct stat st {};
    if ((dir.fd >= 0 ? ::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) : ::lstat(path.c_str(), &st)) != 0)
      continue;  // gone meanwhile, or its status cannot be read
    bool report = false;
    struct stat target {};
    const struct stat* status = nullptr;  // the file's own (a link's target's)
    if (S_ISDIR(st.st_mode)) {
      bool cycle = false;
      for (const auto& d : open) cycle = cycle || (d.dev == st.st_dev && d.ino == st.st_ino);
      if (cycle) continue;
      if (st.st_dev != dir.dev && isPseudoFileSystem(path.c_str())) continue;
      if (isPassedOver(path)) {
        AG_LOG("passed over: %@", path);
        continue;
      }
      if (access && !access->canWalk(st)) {  // not the requester's to list
        reportUnreadableDir(path, EACCES);
        continue;
      }
      OpenDir sub;
      sub.fd = openDirAt(dir.fd, name, path);
      if (sub.fd < 0) {
        reportUnreadableDir(path, errno);
        continue;
      }
      if (!listNames(sub.fd, sub.names)) {
        reportUnreadableDir(path, errno);
        ::close(sub.fd);
        continue;
      }
      if (open.size() >= kMaxOpenDirs) {
        ::close(sub.fd);
        sub.fd = -1;
      }
      sub.dev = st.st_dev;
      sub.ino = st.st_ino;
      sub.pathLength = path.size();
      open.push_back(std::move(sub));  // dir is not used past this point
      continue;  // directories are walked, not reported
    }
    if (S_ISLNK(st.st_mode)) {
      report = (dir.fd >= 0 ? ::fstatat(dir.fd, name, &target, 0) : ::stat(path.c_str(), &target)) == 0 &&
               !S_ISDIR(target.st_mode) && (!access || access->canRead(target));
      status = &target;
    } else {
      report = !access || access->canRead(st);
      status = &st;
    }
    if (!report) continue;
    if (stopping_) break;
    reportFile(path, status);
  }
  for (auto& d : open) {
    if (d.fd >= 0) ::close(d.fd);
  }
}

std::vector<std::shared_ptr<AGScanFolder>> FileEnumerator::createScanFolderDataWithPaths(
    const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<AGScanFolder>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto folder = std::make_shared<AGScanFolder>();
    folder->path = p;
    out.push_back(std::move(folder));
  }
  return out;
}

void FileEnumerator::startScanFile() {
  AG_LOG("scan file start");
  long count = 0;
  for (const auto& path : scanFilePaths()) {
    if (stopping_) break;
    reportFile(path);
    ++count;
  }
  AG_LOG("scan file end, count[%ld]", count);
}
