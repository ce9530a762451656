#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "frameworks/AGCommon/AGLogUtil.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/proc/self/SelfExecutable.h"

namespace fs = platform::fs;
using platform::clock::WallTime;

namespace {

std::string executableName() {
  auto exe = platform::proc::selfExecutable();
  if (!exe) return program_invocation_short_name;
  return fs::lastPathComponent(*exe);
}

// Root's log is for root and the log readers' group only (AGLogUtil.h), from its first byte; a
// user's is her own.
void restrictIfRoots(int fd) {
  if (::geteuid() != 0) return;
  (void)::fchown(fd, uid_t(-1), AGLogReadersGroup());
  (void)::fchmod(fd, 0640);
}

// Makes the file empty, stamped with its creation date. False when it cannot be made.
bool createLog(const std::string& path) {
  (void)fs::createDirectories(fs::deletingLastPathComponent(path), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  ::geteuid() == 0 ? 0640 : 0644);
  if (fd < 0) return false;
  restrictIfRoots(fd);
  std::string stamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(platform::clock::wallNow().time_since_epoch()).count());
  (void)::fsetxattr(fd, kAGCreationStampKey, stamp.data(), stamp.size(), 0);
  ::close(fd);
  return true;
}

int openForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) restrictIfRoots(fd);  // also one an older version left open to all
  return fd;
}

}  // namespace

std::optional<WallTime> AGFileBirthTime(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME))
    return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(stx.stx_btime.tv_sec) +
                                                                 std::chrono::nanoseconds(stx.stx_btime.tv_nsec)));
}

std::optional<WallTime> AGFileCreationStamp(const std::string& path) {
  char buf[32] = {};
  ssize_t n = ::lgetxattr(path.c_str(), kAGCreationStampKey, buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  long long seconds = std::strtoll(buf, &end, 10);
  if (end == buf || *end != '\0') return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds)));
}

std::optional<WallTime> AGFileCreationDate(const std::string& path) {
  if (auto birth = AGFileBirthTime(path)) return birth;
  return AGFileCreationStamp(path);
}

std::string AGHelperLogPath() {
  const std::string file = executableName() + ".log";
  if (::getuid() == 0) return platform::root::path("/Library/Logs") + "/" + file;
  // The user's home under the root (not $HOME): nothing is written outside the root.
  return platform::root::inHome(platform::root::homeOf(platform::root::effectiveUserName()), "Library/Logs/" + file);
}

int AGHelperOpenLog(const std::string& path) {
  if (!fs::exists(path)) {
    AG_LOG("log file not exist");
    AG_LOG(createLog(path) ? "file create success." : "file create failed.");
  }
  int fd = openForAppend(path);
  if (fd < 0) return -1;
  auto created = AGFileCreationDate(path);
  if (created && platform::clock::wallNow() - *created > kAGHelperLogMaxAge) {
    ::close(fd);
    ::unlink(path.c_str());
    if (!createLog(path)) return -1;
    fd = openForAppend(path);
  }
  return fd;
}

void redirctNSLog() {
  AG_LOG("redirctNSlog ...");
  const std::string path = AGHelperLogPath();
  AG_LOG("logPath = %@", path);
  int fd = AGHelperOpenLog(path);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // Root's lines go through the logger, which keeps the file bounded (AGLogUtil.h).
  if (::geteuid() == 0) {
    auto options = AGLogUtil::systemLogOptions();
    options.folderMode.reset();  // the system's log folder itself
    if (auto bounded = platform::log::redirect(path, options); !bounded) AG_LOG("error = %@", bounded.error());
  }
}
