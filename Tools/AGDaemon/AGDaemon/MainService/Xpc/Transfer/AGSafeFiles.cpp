/*
 * Opens, lists, copies, writes and removes items named by a held folder and a name in it. copyIn
 * starts a recursion in copyItem, which examines an item, passes regular files to copyFile and
 * recreates links and folders itself, taking the children from namesIn. The copying code compares
 * what it opened with what it examined, and an exchange in between ends in EAGAIN. Opening below a
 * base and removing are left to the platform's file layer. No state is kept between calls.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGSafeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/fs/HeldItem.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::fs::posixError;
using platform::fs::UniqueFd;

namespace ag_safe {

namespace {

// Drops empty parts but keeps "." and "..", which makeFolders refuses.
std::vector<std::string> splitComponents(const std::string& relative) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) out.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> namesIn(int folderFd) {
  // closedir closes the descriptor it was given, so the listing works on a duplicate and the
  // caller keeps its own. A duplicate shares the read position, hence the rewind: without it a
  // second listing could start at the end.
  int dup = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return posixError(errno, "list", platform::fs::pathOfHeld(folderFd));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(dup);
    return posixError(err, "list", platform::fs::pathOfHeld(folderFd));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

namespace {

Status copyFile(int srcFolder, const std::string& name, const struct stat& st, int dstFolder,
                const std::string& dstName, const CopyOptions& o) {
  // O_NONBLOCK: a fifo put in the file's place cannot hold the copy; the descriptor is then checked
  // to be the file that was accepted.
  UniqueFd in(::openat(srcFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return posixError(errno, "open", name);
  struct stat now {};
  // st is what copyItem examined and accepted; another file now under that name is not copied.
  if (::fstat(in.get(), &now) != 0 || !S_ISREG(now.st_mode) || !platform::fs::isSameItem(now, st))
    return posixError(EAGAIN, "copy (the file changed)", name);
  // Keeps the owner's bits and drops set-id, sticky and others' write bits: 0664 becomes 0644,
  // 04777 becomes 0755.
  mode_t mode = st.st_mode & 0755;
  UniqueFd out(::openat(dstFolder, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return posixError(errno, "create", dstName);
  // The new owner is set before any content is written. The fchmod that follows sets the mode
  // anew, as the umask may have cut the one given to open.
  if (::fchown(out.get(), o.owner, o.group) != 0) return posixError(errno, "chown", dstName);
  ::fchmod(out.get(), mode);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posixError(errno, "read", name);
    if (n == 0) break;
    if (int err = platform::fs::writeAll(out.get(), buf, size_t(n))) return posixError(err, "write", dstName);
  }
  return {};
}

// depth is 0 for the item named by the caller and grows by one with each folder entered.
Status copyItem(int srcFolder, const std::string& name, int dstFolder, const std::string& dstName,
                const CopyOptions& o, int depth) {
  auto st = statIn(srcFolder, name);
  if (!st) return posixError(ENOENT, "copy", name);
  if (o.accept && !o.accept(*st)) return posixError(EPERM, "copy (not an item that may be copied)", name);
  if (S_ISREG(st->st_mode)) return copyFile(srcFolder, name, *st, dstFolder, dstName, o);
  if (S_ISLNK(st->st_mode)) {
    char target[4096];
    // readlinkat writes no terminator, so one byte of the buffer is kept for it.
    ssize_t n = ::readlinkat(srcFolder, name.c_str(), target, sizeof target - 1);
    if (n < 0) return posixError(errno, "read link", name);
    target[n] = '\0';
    if (::symlinkat(target, dstFolder, dstName.c_str()) != 0) return posixError(errno, "create link", dstName);
    // Without the flag the owner of the link's target would be changed instead of the link's.
    if (::fchownat(dstFolder, dstName.c_str(), o.owner, o.group, AT_SYMLINK_NOFOLLOW) != 0)
      return posixError(errno, "chown", dstName);
    return {};
  }
  if (!S_ISDIR(st->st_mode)) return {};  // fifos, sockets and devices are no log
  // With maxDepth 32, folders at depths 0 to 31 are entered and one at depth 32 fails; files at
  // depth 32 are still copied.
  if (depth >= o.maxDepth) return posixError(ELOOP, "copy (too deep)", name);
  UniqueFd src(::openat(srcFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return posixError(errno, "open", name);
  struct stat now {};
  if (::fstat(src.get(), &now) != 0 || !platform::fs::isSameItem(now, *st))
    return posixError(EAGAIN, "copy (the folder changed)", name);
  // Closed to others while it is being filled; the source's permissions are applied after the last
  // child.
  if (::mkdirat(dstFolder, dstName.c_str(), 0700) != 0) return posixError(errno, "create", dstName);
  UniqueFd dst(::openat(dstFolder, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst) return posixError(errno, "open", dstName);
  if (::fchown(dst.get(), o.owner, o.group) != 0) return posixError(errno, "chown", dstName);
  auto names = namesIn(src.get());
  if (!names) return names.error();
  // The first failure is kept and returned at the end, while the remaining children are still
  // copied, so a failed copy can leave most of the tree behind.
  Status first;
  for (const auto& n : *names) {
    auto child = statIn(src.get(), n);
    // Asked here as well as in the recursion, because there a refusal is an error, while a child
    // that is refused or has vanished is just left out.
    if (!child || (o.accept && !o.accept(*child))) continue;  // not copied: another's item
    Status s = copyItem(src.get(), n, dst.get(), n, o, depth + 1);
    if (!s && first.ok()) first = s;
  }
  ::fchmod(dst.get(), st->st_mode & 0755);
  return first;
}

}  // namespace

Result<UniqueFd> openFolder(const std::string& base, const std::string& relative) {
  return platform::fs::openBeneath(base, relative, O_RDONLY | O_DIRECTORY);
}

// The held folder is turned back into a path, since openBeneath is given its base as one.
Result<UniqueFd> openFolderIn(int baseFd, const std::string& relative) { return openFolder(platform::fs::pathOfHeld(baseFd), relative); }

Result<UniqueFd> makeFolders(int baseFd, const std::string& relative, uid_t owner, gid_t group, mode_t mode) {
  // A duplicate lets each step replace and close the current folder without touching baseFd. An
  // empty relative path returns this duplicate.
  UniqueFd current(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
  if (!current) return posixError(errno, "open", platform::fs::pathOfHeld(baseFd));
  for (const auto& part : splitComponents(relative)) {
    // ".." would lead out of the base.
    if (part == "." || part == "..") return posixError(EXDEV, "create", relative);
    bool created = false;
    // Creating first and accepting EEXIST leaves no gap between a check and the creation; what
    // exists is judged by the open below.
    if (::mkdirat(current.get(), part.c_str(), mode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return posixError(errno, "create", part);
    }
    UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // With O_DIRECTORY and O_NOFOLLOW a link may be reported as ENOTDIR, so that is turned into
    // ELOOP; a plain file in the way gets the same code.
    if (!next) return posixError(errno == ENOTDIR ? ELOOP : errno, "open", part);
    // A folder that was already there keeps its owner and mode.
    if (created) {
      if (::fchown(next.get(), owner, group) != 0) return posixError(errno, "chown", part);
      ::fchmod(next.get(), mode);
    }
    current = std::move(next);
  }
  return current;
}

std::optional<struct stat> statIn(int folderFd, const std::string& name) {
  struct stat st {};
  // A link is described itself, not its target.
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

Status removeIn(int folderFd, const std::string& name, const std::string& description) {
  Status s = platform::fs::removeItem(platform::fs::pathInHeldFolder(folderFd, name));
  // The error is built anew so that it names the caller's description rather than the path through
  // the held folder.
  if (!s) return posixError(int(s.error().code), "remove", description);
  return {};
}

Status copyIn(int srcFolder, const std::string& name, int dstFolder, const std::string& dstName,
              const CopyOptions& options) {
  return copyItem(srcFolder, name, dstFolder, dstName, options, 0);
}

Status writeNewFile(int dstFolder, const std::string& dstName, std::string_view data, uid_t owner, gid_t group,
                    mode_t mode) {
  UniqueFd out(::openat(dstFolder, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return posixError(errno, "create", dstName);
  if (::fchown(out.get(), owner, group) != 0) return posixError(errno, "chown", dstName);
  if (int err = platform::fs::writeAll(out.get(), data)) return posixError(err, "write", dstName);
  return {};
}

Result<std::string> readIn(int folderFd, const std::string& name, size_t maxSize) {
  // O_NONBLOCK keeps a fifo from blocking the open until a writer comes; the type check below then
  // refuses it.
  UniqueFd in(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return posixError(errno, "open", name);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return posixError(EINVAL, "read (not a file)", name);
  if (uint64_t(st.st_size) > maxSize) return posixError(EFBIG, "read", name);
  std::string out;
  if (int err = platform::fs::readAll(in.get(), out)) return posixError(err, "read", name);
  // Checked again because the file may have grown since fstat. Exactly maxSize bytes are still
  // accepted.
  if (out.size() > maxSize) return posixError(EFBIG, "read", name);
  return out;
}

}  // namespace ag_safe
