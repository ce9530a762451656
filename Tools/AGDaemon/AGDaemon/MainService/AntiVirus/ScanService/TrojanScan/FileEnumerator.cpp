#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileEnumerator.h"

#include <dirent.h>
#include <fts.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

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

void FileEnumerator::enumerateDir(const std::string& dirPath) {
  AG_LOG("dirPath = %@", dirPath);
  std::string top = dirPath;
  char* argv[] = {top.data(), nullptr};
  // Physical walk: links are entries, never followed; fts detects directory cycles itself.
  FTS* fts = ::fts_open(argv, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (!fts) return;
  size_t prefix = dirPath.size();
  if (prefix > 0 && dirPath.back() != '/') ++prefix;
  std::shared_ptr<const PeerFileAccess> access;
  {
    std::lock_guard lock(mutex_);
    access = access_;
  }
  bool first = true;
  std::string path;
  while (FTSENT* e = ::fts_read(fts)) {
    if (e->fts_level <= 0 || e->fts_info == FTS_DP) continue;  // the root itself; a directory left
    if (first) {
      AG_LOG("subFileName = %@", std::string(e->fts_path + std::min<size_t>(prefix, e->fts_pathlen)));
      first = false;
    }
    ++fileTotalCount_;
    if (stopping_) break;
    path.assign(e->fts_path, e->fts_pathlen);
    bool report = false;
    struct stat target {};
    const struct stat* status = nullptr;  // the file's own (a link's target's), when read
    switch (e->fts_info) {
      case FTS_D: {
        const FTSENT* parent = e->fts_parent;
        if (parent && parent->fts_statp && e->fts_statp && parent->fts_statp->st_dev != e->fts_statp->st_dev &&
            isPseudoFileSystem(e->fts_accpath)) {
          ::fts_set(fts, e, FTS_SKIP);
        } else if (isPassedOver(path)) {
          AG_LOG("passed over: %@", path);
          ::fts_set(fts, e, FTS_SKIP);
        } else if (access && e->fts_statp && !access->canWalk(*e->fts_statp)) {
          ::fts_set(fts, e, FTS_SKIP);  // not the requester's to list
        }
        break;  // directories are walked, not reported
      }
      case FTS_DC:   // met again through a cycle
      case FTS_DNR:  // unreadable: no entries
        break;
      case FTS_F:
      case FTS_DEFAULT:
        report = !access || (e->fts_statp && access->canRead(*e->fts_statp));
        status = e->fts_statp;
        break;
      case FTS_SL:
        report = ::stat(path.c_str(), &target) == 0 && !S_ISDIR(target.st_mode) && (!access || access->canRead(target));
        status = &target;
        break;
      default:  // dangling links, entries gone meanwhile, status errors
        break;
    }
    if (!report) continue;
    if (stopping_) break;
    reportFile(path, status);
  }
  ::fts_close(fts);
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
