// Walks the roots of a scan task on the global queue, lists the task's first-level folders and
// reports every file it meets, as it meets it (scanning starts while the walk goes on).
//
// Walk: every depth, hidden entries included. Symbolic links are reported as entries and never
// descended into: one to a file is reported, one to a directory is not, a dangling one is skipped.
// Directories are not reported. Below a root, mounts of kernel pseudo file systems (proc, sysfs,
// cgroup, debugfs, ...) are not entered, and a directory met again through a bind-mount cycle is
// not walked twice. Folders named with setPassedOverFolders() are neither entered nor listed as
// first-level folders. Memory stays bounded by the depth and width of the tree: nothing is collected.
// Each folder is read whole and its entries are looked up relative to it (one name for the kernel
// to resolve, not the whole path); at most a few dozen folders are held open, deeper ones are
// walked by full paths.
//
// onEnumeratedFile() runs on the walking thread and may block (the scanner's back-pressure); the
// walk then waits. stop() takes effect at the next entry.
//
// States: 0 enumerating (also before the first start), 2 stopped, 3 finished. One start per object.
// Create it with create(): the walk holds the enumerator weakly.
//
// Thread-safety: stop/suspend/resume and the readers may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/PeerFileAccess.h"
#include "frameworks/AGCommon/AGScanFolder.h"

class FileEnumerator;

class FileEnumeratorDelegate {
 public:
  virtual ~FileEnumeratorDelegate() = default;
  virtual void onEnumeratedFile(const std::string& /*path*/) {}
  // The same with the file's status as the walk read it (symbolic links followed), when it has it:
  // a delegate that looks at the status need not read it again. Passes the path on by default.
  virtual void onEnumeratedFileWithStatus(const std::string& path, const struct stat* /*status*/) {
    onEnumeratedFile(path);
  }
  virtual bool onEnumeratedDir(const std::string& /*path*/) { return false; }  // not sent
  // A folder below a root that the walk could not enter: the requesting user may not read and
  // search it, or it could not be opened or listed (error: the errno value, EACCES for the former).
  // Nothing below it was reported. Not called for folders passed over on purpose (pseudo file
  // systems, setPassedOverFolders(), a bind-mount cycle) nor for one gone meanwhile.
  virtual void onUnreadableDir(const std::string& /*path*/, int /*error*/) {}
  virtual void enumeratorStarted(FileEnumerator& /*enumerator*/) {}
  virtual void enumeratorSuspended(FileEnumerator& /*enumerator*/) {}  // not sent
  virtual void enumeratorResumed(FileEnumerator& /*enumerator*/) {}    // not sent
  virtual void enumeratorStopped(FileEnumerator& /*enumerator*/) {}
  virtual void enumeratorFinishedWithFileTotalCount(FileEnumerator& /*enumerator*/, uint64_t /*count*/) {}  // not sent
  virtual void enumeratorFinished(FileEnumerator& /*enumerator*/) {}
  virtual void addFirstLevelFolder(const std::string& /*path*/) {}
  virtual void addFirstLevelFolderFinished() {}
};

class FileEnumerator : public std::enable_shared_from_this<FileEnumerator> {
 public:
  enum State : unsigned { kEnumerating = 0, kStopped = 2, kFinished = 3 };
  // The last first-level folder: everything outside the others counts toward it.
  static constexpr const char* kOtherFilesFolder = "其它文件";

  static std::shared_ptr<FileEnumerator> create();
  ~FileEnumerator();

  void setDelegate(std::weak_ptr<FileEnumeratorDelegate> delegate);
  // Walks only what this user may read: folders it cannot read and search are skipped with what
  // they hold (and named to onUnreadableDir), files it cannot read are not reported. Set before
  // the walk starts.
  void setAccess(std::shared_ptr<const PeerFileAccess> access);
  // Folders (absolute paths, as the walk forms them below its roots) that the walk passes over
  // with everything below them. Set before the walk starts.
  void setPassedOverFolders(std::vector<std::string> folders);

  // Starts the walk of the roots on the global queue and returns at once.
  void startEnumPaths(std::vector<std::string> roots);
  // Runs the walk on the calling thread (what startEnumPaths runs in the background).
  void enumeratePaths(const std::vector<std::string>& roots);

  void suspend() { suspendding_ = true; }
  void resume() { suspendding_ = false; }
  void stop() { stopping_ = true; }

  unsigned state() const { return state_.load(); }
  bool stopping() const { return stopping_.load(); }
  bool suspendding() const { return suspendding_.load(); }
  // Entries met inside directories (files and directories alike).
  int64_t fileTotalCount() const { return fileTotalCount_.load(); }
  double startTime() const { return startTime_.load(); }
  // Roots that were files themselves.
  std::vector<std::string> scanFilePaths() const;

  // Offered, not called by the system: the paths as first-level folders (path set only), and a
  // second report of every root that was a file.
  static std::vector<std::shared_ptr<AGScanFolder>> createScanFolderDataWithPaths(
      const std::vector<std::string>& paths);
  void startScanFile();

 private:
  FileEnumerator() = default;
  std::shared_ptr<FileEnumeratorDelegate> delegate() const;
  void enumerateFirstLevelFolderWithPaths(const std::vector<std::string>& roots);
  void enumeratePathInner(const std::string& root);
  void enumerateDir(const std::string& dir);
  void reportFile(const std::string& path, const struct stat* status = nullptr);
  void reportUnreadableDir(const std::string& path, int error);
  bool isPassedOver(const std::string& path) const;

  mutable std::mutex mutex_;
  std::weak_ptr<FileEnumeratorDelegate> delegate_;
  std::shared_ptr<const PeerFileAccess> access_;
  std::vector<std::string> scanFilePaths_;
  std::unordered_set<std::string> passedOver_;  // written before the walk, read by it only
  std::atomic<unsigned> state_{kEnumerating};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> suspendding_{false};
  std::atomic<int64_t> fileTotalCount_{0};
  std::atomic<double> startTime_{0};
};
