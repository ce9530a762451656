/*
 * Decides whether a folder or file may hold a privileged program's state, and tightens the mode of
 * the owner's own items on the way. ensureTrustedFolder creates what is missing, then walks the
 * ancestors up to the root, then examines the folder itself; checkTrustedFile examines just the
 * file. Both end in checkPlace, which the ancestor walk also uses for its repairs. The first
 * refusal or system error ends the work and is returned.
 */
#include "platform/fs/TrustedPlace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/FileSystem.h"

namespace platform::fs {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

Error untrusted(const std::string& path, const std::string& why) {
  return Error::withDescription(std::string(kPosixErrorDomain), EPERM, path + " is not trusted: " + why);
}

// Root passes for every owner, since root could change the place anyway.
bool ownedBy(const struct stat& st, uid_t owner) { return st.st_uid == 0 || st.st_uid == owner; }

// The place itself: a real folder or file of root or the owner, repaired when the owner's is too
// open.
Status checkPlace(const std::string& path, uid_t owner, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return posixError(errno, "lstat", path);
  if (S_ISLNK(st.st_mode)) return untrusted(path, "it is a symbolic link");
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return untrusted(path, folder ? "it is not a folder" : "it is not a regular file");
  if (!ownedBy(st, owner)) return untrusted(path, "it is owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & kOthersWrite) == 0) return {};
  // Only the owner's items are repaired. A loose item of root's is refused when the owner is
  // another user.
  if (st.st_uid != owner) return untrusted(path, "it is writable by others");
  // Opened without following anything, so the mode is changed on what was just examined.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : O_NONBLOCK));
  if (fd < 0) return posixError(errno, "open", path);
  struct stat again {};
  int rc = ::fstat(fd, &again);
  // The name may have been given to another item between lstat and open. Comparing device and
  // inode makes sure the mode is changed on the item that passed the checks above.
  if (rc == 0 && (again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
    ::close(fd);
    return untrusted(path, "it changed while being checked");
  }
  // Clears only the two write bits: 0775 becomes 0755. The mode comes from the open descriptor,
  // not from the earlier lstat.
  rc = rc == 0 ? ::fchmod(fd, again.st_mode & 07777 & ~kOthersWrite) : -1;
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return posixError(err, "chmod", path);
  return {};
}

Status checkAncestors(const std::string& path, uid_t owner) {
  std::string parent = deletingLastPathComponent(path);
  while (!parent.empty()) {
    struct stat st {};
    // stat follows links here, unlike the lstat for the place itself, so an ancestor may be a link
    // as long as the folder it leads to passes.
    if (::stat(parent.c_str(), &st) != 0) return posixError(errno, "stat", parent);
    if (!S_ISDIR(st.st_mode)) return untrusted(parent, "it is not a folder");
    if (!ownedBy(st, owner)) return untrusted(parent, "it is owned by uid " + std::to_string(st.st_uid));
    // A sticky folder such as /tmp (01777) passes despite its write bits.
    if ((st.st_mode & kOthersWrite) != 0 && (st.st_mode & S_ISVTX) == 0) {
      if (st.st_uid != owner) return untrusted(parent, "it is writable by others");
      // checkPlace uses lstat, so a loose ancestor that is reached through a link in its last
      // component is refused, not repaired.
      if (auto repaired = checkPlace(parent, owner, true); !repaired.ok()) return repaired;
    }
    if (parent == "/") break;
    parent = deletingLastPathComponent(parent);
  }
  return {};
}

}  // namespace

Status ensureTrustedFolder(const std::string& path, uid_t owner, mode_t mode, mode_t parentMode) {
  if (path.empty() || path[0] != '/') return untrusted(path, "it is not an absolute path");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return posixError(errno, "lstat", path);
    if (auto made = createDirectories(deletingLastPathComponent(path), parentMode); !made.ok()) return made;
    // EEXIST is accepted because another process may have made the folder since the lstat.
    // Whatever stands there now still goes through both checks below.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return posixError(errno, "mkdir", path);
  }
  if (auto above = checkAncestors(path, owner); !above.ok()) return above;
  return checkPlace(path, owner, true);
}

Status checkTrustedFile(const std::string& path, uid_t owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return posixError(errno, "lstat", path);
  }
  return checkPlace(path, owner, false);
}

}  // namespace platform::fs
