/*
 * Implements file operations on Linux that report failures as errors carrying the errno and the
 * path concerned. Removal and copying recurse through folder descriptors and names relative to
 * them, and examine entries without following links. Moving and replacing try a rename first;
 * across file systems they make a synced copy beside the destination, put it in place by renaming,
 * and remove the source last. Confined opening asks the kernel to keep the lookup beneath a base
 * folder, with a component-by-component walk as the fallback. Helpers mostly return 0 or an errno
 * value, which the public functions turn into a Status or Result.
 */
#include "platform/fs/FileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>

#include "platform/fs/Internals.h"

namespace platform::fs {

// The description reads like: read "/a/b": No such file or directory. The error number comes in as
// an argument, so callers may pass errno directly: it is read before anything here can change it.
Error posixError(int err, std::string_view operation, const std::string& path) {
  std::string description = std::string(operation) + " \"" + path + "\": " + strerror(err);
  return Error(std::string(kPosixErrorDomain), err,
               Dictionary{{Value(kLocalizedDescriptionKey), Value(std::move(description))},
                          {Value(kFilePathKey), Value(path)}});
}

namespace {

Status fail(int err, std::string_view operation, const std::string& path) {
  return posixError(err, operation, path);
}

// Splits a path into its folder and its last component; trailing slashes are ignored.
std::pair<std::string, std::string> splitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // A bare name lies in the current folder: "a" gives {".", "a"}. With a slash, "/a" gives {"/",
  // "a"}, "x//b/" gives {"x", "b"}, and "/" gives {"/", ""}, whose empty leaf validLeaf() refuses.
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string_view dir = path.substr(0, slash);
  std::string_view leaf = path.substr(slash + 1);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) dir = "/";
  return {std::string(dir), std::string(leaf)};
}

// Operations that create, remove or replace an entry need a real name within a folder. The root,
// "." and ".." do not give one.
bool validLeaf(const std::string& leaf) { return !leaf.empty() && leaf != "." && leaf != ".." && leaf != "/"; }

// The folder of path opened for *at calls; the folder itself is resolved as usual.
int openParent(const std::string& dir, UniqueFd& out) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.reset(fd);
  return 0;
}

std::string randomSuffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    // Unreachable in practice; the name is still made unique by O_EXCL / NOREPLACE retries.
    for (auto& b : bytes) b = static_cast<unsigned char>(::rand());
  }
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa3 adds "a3", so 6 bytes make 12 digits.
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// A name beside path that does not exist at the moment of the call.
std::string temporarySibling(const std::string& path, std::string_view tag) {
  auto [dir, leaf] = splitPath(path);
  for (;;) {
    // For "/d/x" and the tag "moving" this gives "/d/.x.moving-" and 12 hex digits. Staying in the
    // same folder lets a later rename put the item in place without copying. The name is not
    // reserved, so whoever creates it must still refuse an existing entry.
    std::string candidate = appendingPathComponent(dir, "." + leaf + "." + std::string(tag) + "-" + randomSuffix());
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
}

// ---- removal ---------------------------------------------------------------------------------

int removeAt(int dirFd, const std::string& name, const std::string& displayPath, std::string& failedPath);

// Lists the whole folder first and removes afterwards, so the listing is not disturbed by its own
// removals. It calls removeAt() for each name, which calls back here for subfolders. failedPath
// means something only when the result is non-zero.
int emptyDirectory(int dirFd, const std::string& displayPath, std::string& failedPath) {
  // closedir() closes the descriptor that fdopendir() took over. The duplicate is given away so
  // that dirFd stays open for the removals below.
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    failedPath = displayPath;
    return errno;
  }
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int err = errno;
    ::close(copy);
    failedPath = displayPath;
    return err;
  }
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure, and only errno tells them apart. It has
  // to be cleared before the loop and read before closedir() can change it.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  int readErr = errno;
  ::closedir(dir);
  if (readErr) {
    failedPath = displayPath;
    return readErr;
  }
  for (const auto& name : names) {
    int err = removeAt(dirFd, name, appendingPathComponent(displayPath, name), failedPath);
    // An entry that somebody else removed after the listing is already in the wanted state, so
    // ENOENT does not stop the work.
    if (err && err != ENOENT) return err;
  }
  return 0;
}

// Removes the entry name of the folder dirFd, never following a link.
int removeAt(int dirFd, const std::string& name, const std::string& displayPath, std::string& failedPath) {
  // Non-folders are unlinked directly, and folders are emptied through a descriptor and then
  // removed. The type seen here may be outdated by the next call, so the branches below also deal
  // with an entry that changed its kind in between.
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    failedPath = displayPath;
    return errno;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) return 0;
    if (errno != EISDIR) {
      failedPath = displayPath;
      return errno;
    }
    // It became a folder meanwhile: remove it as one.
  }
  // O_NOFOLLOW together with O_DIRECTORY makes sure that what gets emptied is a folder at this
  // very name, not the target of a link put there after the check.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      // Swapped for a link or a file meanwhile: remove what is there now, without following it.
      if (::unlinkat(dirFd, name.c_str(), 0) == 0) return 0;
      err = errno;
    }
    failedPath = displayPath;
    return err;
  }
  UniqueFd dir(fd);
  if (int err = emptyDirectory(dir.get(), displayPath, failedPath)) return err;
  // Needs an empty folder: an entry added after the listing makes this fail with ENOTEMPTY, which
  // is reported for the folder itself.
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
    failedPath = displayPath;
    return errno;
  }
  return 0;
}

// ---- copy ------------------------------------------------------------------------------------

struct CopyContext {
  bool durable = false;  // fsync what is written (a move removes the source afterwards)
  // Set when the effective user is root, since giving files to other users needs that privilege.
  bool asRoot = false;   // keep ownership
  // A copy taken for this process from a place others may change (copyItemAsOwn): links and
  // anything but folders and regular files refused, everything made this process's own and closed
  // to others.
  bool asOwn = false;
  // The display path of the entry that failed, shared by the whole recursion so that the error
  // names the inner entry and not the top of the tree.
  std::string failedPath;
  std::string operation = "copy";
};

// Copies from the current position of in to its end, within the kernel where possible, and
// otherwise through a buffer. It returns 0 or an errno value without saying which side failed.
int copyData(int in, int out) {
  bool useCopyRange = true;
  for (;;) {
    if (useCopyRange) {
      // The null offsets make the call use and advance the descriptors' own positions. That is why
      // the read and write loop can take over in the middle of a file after a fallback. Each call
      // copies at most 1 GiB, and the loop goes on until 0 signals the end.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
          errno == EPERM) {
        useCopyRange = false;  // nothing was copied by the failed call; continue at the same offsets
        continue;
      }
      return errno;
    }
    char buffer[1 << 16];
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = writeAll(out, buffer, size_t(n))) return err;
  }
}

// Works on the open descriptor, so the metadata lands on the entry just written whatever its name
// points to by now. Call it after the contents are complete, because writing data or adding
// children would change the modification time again.
int applyMetadata(int fd, const struct stat& st, const CopyContext& ctx) {
  if (ctx.asOwn) {
    // Sets the group too, as a new entry may have inherited its group from a set-group-id folder.
    if (::fchown(fd, ::geteuid(), ::getegid()) != 0) return errno;
    // No write for group or others, no set-id or sticky bit.
    if (::fchmod(fd, st.st_mode & 0755) != 0) return errno;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(fd, times) != 0 ? errno : 0;
  }
  // The owner comes before the mode because changing it can clear the set-id bits that the next
  // call restores.
  if (ctx.asRoot && ::fchown(fd, st.st_uid, st.st_gid) != 0) return errno;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) return errno;
  return 0;
}

// Copies the entry srcName of srcDir to the new entry dstName of dstDir. created tells whether
// the destination entry was made (so that a failure can remove it).
int copyAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
           const std::string& srcDisplay, const std::string& dstDisplay, CopyContext& ctx, bool& created) {
  // The type found by the lookup picks one of four ways: link, regular file, folder or special
  // node. created is set as soon as the destination entry exists, before later steps can fail,
  // because the caller decides by it whether there is something to clean up.
  created = false;
  struct stat st;
  if (::fstatat(srcDir, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ctx.failedPath = srcDisplay;
    return errno;
  }
  // These record which side failed and pass the error number through, so a failing step can be
  // reported in a single return.
  auto failSrc = [&](int err) { ctx.failedPath = srcDisplay; return err; };
  auto failDst = [&](int err) { ctx.failedPath = dstDisplay; return err; };
  if (ctx.asOwn && S_ISLNK(st.st_mode)) return failSrc(ELOOP);
  if (ctx.asOwn && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return failSrc(EINVAL);

  if (S_ISLNK(st.st_mode)) {
    // readlinkat() cuts a long target silently, so a completely filled buffer may hold just part
    // of it. One spare byte settles this: a 5-byte target gets 6 bytes, and n = 5 < 6 proves it
    // complete. A reported size of 0 starts with 257 bytes, and a full buffer is doubled and read
    // again.
    std::string target(size_t(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(srcDir, srcName.c_str(), target.data(), target.size());
      if (n < 0) return failSrc(errno);
      if (size_t(n) < target.size()) {
        target.resize(size_t(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    // The target text is copied as it stands, so a relative link is resolved from its new folder
    // afterwards.
    if (::symlinkat(target.c_str(), dstDir, dstName.c_str()) != 0) return failDst(errno);
    created = true;
    if (ctx.asRoot && ::fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
      return failDst(errno);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return failDst(errno);
    return 0;
  }

  if (S_ISREG(st.st_mode)) {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the
    // lookup.
    UniqueFd in(::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return failSrc(errno);
    // Looks at the opened file itself. The metadata applied later comes from this result, so it
    // belongs to the same file as the copied data even if the name was reused.
    struct stat inSt;
    if (::fstat(in.get(), &inSt) != 0) return failSrc(errno);
    if (!S_ISREG(inSt.st_mode)) return failSrc(EAGAIN);  // replaced while we looked
    // O_EXCL refuses an entry that appeared meanwhile, and mode 0600 keeps the unfinished copy
    // closed to other users until applyMetadata() sets the final mode.
    UniqueFd out(::openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return failDst(errno);
    created = true;
    // copyData() does not tell the sides apart, so the error number decides: the four codes listed
    // name the destination as the failing path, and others name the source.
    if (int err = copyData(in.get(), out.get())) return err == EIO || err == ENOSPC || err == EDQUOT || err == EFBIG ? failDst(err) : failSrc(err);
    if (int err = applyMetadata(out.get(), inSt, ctx)) return failDst(err);
    if (ctx.durable && ::fsync(out.get()) != 0) return failDst(errno);
    // Closed by hand because close() can report a delayed write error, which the destructor would
    // drop. Ownership is released first so that the descriptor is not closed twice. On Linux it is
    // gone even after EINTR, so that is not treated as a failure.
    int fd = out.release();
    if (::close(fd) != 0 && errno != EINTR) return failDst(errno);
    return 0;
  }

  if (S_ISDIR(st.st_mode)) {
    UniqueFd in(::openat(srcDir, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return failSrc(errno);
    struct stat inSt;
    if (::fstat(in.get(), &inSt) != 0) return failSrc(errno);
    // Starts with 0700 so that children can be created even when the source folder is read-only,
    // such as 0555. The source's mode follows once the children are in.
    if (::mkdirat(dstDir, dstName.c_str(), 0700) != 0) return failDst(errno);
    created = true;
    UniqueFd out(::openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return failDst(errno);

    int listFd = ::fcntl(in.get(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return failSrc(errno);
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
      int err = errno;
      ::close(listFd);
      return failSrc(err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      names.emplace_back(entry->d_name);
    }
    int readErr = errno;
    ::closedir(dir);
    if (readErr) return failSrc(readErr);
    for (const auto& name : names) {
      bool childCreated = false;
      // Children are reached through the two open folders, so renaming a parent meanwhile does not
      // redirect the copy. The first failure ends it, and copyItemImpl() removes what was made so
      // far.
      if (int err = copyAt(in.get(), name, out.get(), name, appendingPathComponent(srcDisplay, name),
                           appendingPathComponent(dstDisplay, name), ctx, childCreated))
        return err;
    }
    // After the children, since adding them changes the folder's modification time and the final
    // mode may forbid writing.
    if (int err = applyMetadata(out.get(), inSt, ctx)) return failDst(err);
    if (ctx.durable && ::fsync(out.get()) != 0) return failDst(errno);
    return 0;
  }

  // FIFOs, sockets and device nodes are recreated (devices need privilege).
  if (::mknodat(dstDir, dstName.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) return failDst(errno);
  // From here on a failure leaves a node behind, which the caller has to remove.
  created = true;
  if (ctx.asRoot && ::fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
    return failDst(errno);
  if (::fchmodat(dstDir, dstName.c_str(), st.st_mode & 07777, 0) != 0) return failDst(errno);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return failDst(errno);
  return 0;
}

Status copyItemImpl(const std::string& source, const std::string& destination, bool durable, bool asOwn = false) {
  auto [srcDirPath, srcLeaf] = splitPath(source);
  auto [dstDirPath, dstLeaf] = splitPath(destination);
  if (!validLeaf(srcLeaf)) return fail(EINVAL, "copy", source);
  if (!validLeaf(dstLeaf)) return fail(EINVAL, "copy to", destination);
  UniqueFd srcDir, dstDir;
  if (int err = openParent(srcDirPath, srcDir)) return fail(err, "copy", source);
  if (int err = openParent(dstDirPath, dstDir)) return fail(err, "copy to", destination);
  struct stat st;
  // Gives an early, clear error before any work. An entry that appears after this check is still
  // refused, because the calls that create the destination fail if the name exists.
  if (::fstatat(dstDir.get(), dstLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(EEXIST, "copy to", destination);
  CopyContext ctx;
  ctx.durable = durable;
  ctx.asRoot = ::geteuid() == 0;
  ctx.asOwn = asOwn;
  bool created = false;
  int err = copyAt(srcDir.get(), srcLeaf, dstDir.get(), dstLeaf, source, destination, ctx, created);
  if (err) {
    // Without this condition, a failure caused by somebody else's entry at the destination would
    // delete that entry. The removal's own result is ignored so that the first error is the one
    // reported.
    if (created) {
      std::string ignored;
      removeAt(dstDir.get(), dstLeaf, destination, ignored);
    }
    return fail(err, "copy", ctx.failedPath.empty() ? source : ctx.failedPath);
  }
  // Syncing the files saves their contents; the new name is saved by syncing the folder that holds
  // it. If this fails, the copy stays in place.
  if (durable && ::fsync(dstDir.get()) != 0) return fail(errno, "sync", dstDirPath);
  return {};
}

int renameNoReplace(const char* from, const char* to, const detail::RenameFn& rename) {
  if (rename(from, to, RENAME_NOREPLACE) == 0) return 0;
  // Moving a folder into itself gives EINVAL too. The plain rename below then fails the same way,
  // so the caller still gets an error.
  if (errno != EINVAL) return errno;
  // The file system cannot refuse to replace: check first (a small window, never hit by us).
  struct stat st;
  if (::lstat(to, &st) == 0) return EEXIST;
  if (rename(from, to, 0) == 0) return 0;
  return errno;
}

// A best effort: its callers have already renamed the item, so a failed sync does not turn their
// success into an error.
void syncParentOf(const std::string& path) {
  auto [dir, leaf] = splitPath(path);
  (void)leaf;
  (void)syncDirectory(dir);
}

}  // namespace

// ---- queries -----------------------------------------------------------------------------------

bool exists(const std::string& path) {
  struct stat st;
  // Does not follow links, so a dangling link exists. Any lstat failure reads as false, including
  // a folder on the way that may not be searched.
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  // A link to a folder gives false here.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- creation and removal ----------------------------------------------------------------------

Status createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(ENOENT, "create folder", path);
  struct stat st;
  // Follows links, so a link to a folder is accepted as the folder.
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status{} : fail(EEXIST, "create folder", path);
  }
  auto [parent, leaf] = splitPath(path);
  // Builds the missing parents from the top: for "a/b/c" it makes "a", then "a/b", then the folder
  // itself, each with the same mode. The recursion ends at an existing folder, at "." or at "/".
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = createDirectories(parent, mode); !s) return s;
  }
  // For "x/." the parent "x" was made above and nothing remains to be created.
  if (leaf == "." || leaf == "..") return {};
  if (::mkdir(path.c_str(), mode & 07777) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return fail(err, "create folder", path);
  }
  // mkdir applied the umask; give the folder exactly the mode asked for.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // With a umask of 022, a request for 0775 leaves mkdir with 0755, and this raises it to 0775. A
  // mode narrower than the umask allows is not changed by it.
  if (!fd || ::fchmod(fd.get(), mode & 07777) != 0) return fail(errno, "set permissions of", path);
  return {};
}

Status removeItem(const std::string& path) {
  // Dropping trailing slashes matters for links: "link/" removes the link itself and not the
  // folder it points to.
  auto [dirPath, leaf] = splitPath(path);
  if (!validLeaf(leaf)) return fail(EINVAL, "remove", path);
  UniqueFd dir;
  if (int err = openParent(dirPath, dir)) return fail(err, "remove", path);
  std::string failedPath;
  // The error names the inner entry that could not be removed. What was removed before it stays
  // removed.
  if (int err = removeAt(dir.get(), leaf, path, failedPath)) return fail(err, "remove", failedPath);
  return {};
}

Status copyItem(const std::string& source, const std::string& destination) {
  // Not durable: the data may still be in the system's cache on return. The moves across file
  // systems ask for syncing because they delete the source.
  return copyItemImpl(source, destination, false);
}

Status copyItemAsOwn(const std::string& source, const std::string& destination) {
  return copyItemImpl(source, destination, false, true);
}

// ---- move and replace ----------------------------------------------------------------------------

namespace detail {

// The default for the rename parameter below. Passing another function lets a caller choose the
// outcome of the first attempt, such as EXDEV, while the steps beside the destination call this
// one directly.
int systemRename(const char* from, const char* to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

Status moveItem(const std::string& source, const std::string& destination, const RenameFn& rename) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return fail(errno, "move", source);
  // The ordinary case: one rename that refuses an existing destination. Just EXDEV goes on to the
  // copy below.
  int err = renameNoReplace(source.c_str(), destination.c_str(), rename);
  if (err == 0) {
    syncParentOf(destination);
    return {};
  }
  if (err != EXDEV) return fail(err, "move to " + destination + ":", source);

  // Another file system: copy beside the destination, put the copy in place, then remove the
  // source. The source stays untouched until the copy is complete and durable.
  if (exists(destination)) return fail(EEXIST, "move to", destination);
  std::string temporary = temporarySibling(destination, "moving");
  if (Status s = copyItemImpl(source, temporary, true); !s) return s;
  // Both names lie in one folder now, so the finished copy appears at the destination in a single
  // step. It again refuses an entry that was created while the copy ran.
  err = renameNoReplace(temporary.c_str(), destination.c_str(), systemRename);
  if (err) {
    (void)fs::removeItem(temporary);
    return fail(err, "move to", destination);
  }
  syncParentOf(destination);
  // An error from here means the destination is already complete, while the source remains in
  // whole or in part.
  if (Status s = fs::removeItem(source); !s) return s;
  return {};
}

Status replaceItem(const std::string& destination, const std::string& source, const RenameFn& rename) {
  struct stat srcSt, dstSt;
  if (::lstat(source.c_str(), &srcSt) != 0) return fail(errno, "replace with", source);
  if (::lstat(destination.c_str(), &dstSt) != 0) {
    // With nothing to replace this is a move, which refuses a destination that appears after this
    // check.
    if (errno == ENOENT) return detail::moveItem(source, destination, rename);
    return fail(errno, "replace", destination);
  }
  // Device and inode number together identify an item, so two hard links to one file are caught as
  // well as two spellings of one path.
  if (srcSt.st_dev == dstSt.st_dev && srcSt.st_ino == dstSt.st_ino) {
    // One item under two names: an exchange would swap it with itself and then remove it.
    return fail(EINVAL, "replace " + destination + " with itself:", source);
  }
  // A plain rename cannot put a file over a folder, a folder over a file, or anything over a
  // folder with contents. Swapping the two names works for all of these.
  bool exchange = S_ISDIR(srcSt.st_mode) || S_ISDIR(dstSt.st_mode);
  int err = 0;
  if (!exchange) {
    // Replaces the old file in one step, so the destination name does not go missing in between.
    if (rename(source.c_str(), destination.c_str(), 0) == 0) {
      syncParentOf(destination);
      return {};
    }
    err = errno;
  } else {
    if (rename(source.c_str(), destination.c_str(), RENAME_EXCHANGE) == 0) {
      // The old item now sits at the source's name. The replacement has happened whatever its
      // removal gives; a leftover cannot be confused with the new item, which is in place.
      syncParentOf(destination);
      (void)fs::removeItem(source);
      return {};
    }
    err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // No atomic exchange on this file system: step the old item aside, put the new one in its
      // place, and put the old one back if that fails.
      std::string aside = temporarySibling(destination, "replaced");
      // Moves within one folder, which is why it uses the system's rename and not the one passed
      // in.
      if (int e = renameNoReplace(destination.c_str(), aside.c_str(), systemRename)) return fail(e, "replace", destination);
      if (int e = renameNoReplace(source.c_str(), destination.c_str(), rename)) {
        renameNoReplace(aside.c_str(), destination.c_str(), systemRename);
        if (e != EXDEV) return fail(e, "replace", destination);
        // A source on another file system cannot be renamed into place, so this leaves the branch
        // for the copying path below.
        err = EXDEV;
      } else {
        syncParentOf(destination);
        (void)fs::removeItem(aside);
        return {};
      }
    }
  }
  if (err != EXDEV) return fail(err, "replace " + destination + " with", source);

  // Another file system: make a durable copy beside the destination, swap it in, then remove the
  // source.
  std::string temporary = temporarySibling(destination, "replacing");
  if (Status s = copyItemImpl(source, temporary, true); !s) return s;
  // The copy now lies beside the destination, so the same replacing steps are used again, this
  // time with the system's rename. The source has not been touched yet, and a failure here leaves
  // it whole.
  if (Status s = detail::replaceItem(destination, temporary, systemRename); !s) {
    (void)fs::removeItem(temporary);
    return s;
  }
  // Unlike the cleanup after an exchange, a failed removal is reported here, although the
  // destination already holds the new item.
  return fs::removeItem(source);
}

}  // namespace detail

Status moveItem(const std::string& source, const std::string& destination) {
  return detail::moveItem(source, destination, detail::systemRename);
}

Status replaceItem(const std::string& destination, const std::string& source) {
  return detail::replaceItem(destination, source, detail::systemRename);
}

// ---- whole files -------------------------------------------------------------------------------

Status writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  // Writes a hidden temporary file in the target's folder, syncs it and renames it over the
  // target. A reader opening the path sees either the old contents or the complete new ones.
  auto [dirPath, leaf] = splitPath(path);
  if (!validLeaf(leaf)) return fail(EINVAL, "write", path);
  UniqueFd dir;
  if (int err = openParent(dirPath, dir)) return fail(err, "write", path);
  std::string temporary;
  UniqueFd out;
  // A name already taken is retried with a new random suffix, up to 100 times; any other error
  // ends the attempt at once.
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    temporary = "." + leaf + ".writing-" + randomSuffix();
    int fd = ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) out.reset(fd);
    else if (errno != EEXIST) return fail(errno, "write", path);
  }
  if (!out) return fail(EEXIST, "write", path);
  // Used for failures while the temporary file still has its own name. The error number is a
  // parameter, so the close and unlink here cannot change what is reported.
  auto abandon = [&](int err) {
    out.reset();
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return fail(err, "write", path);
  };
  if (int err = writeAll(out.get(), data)) return abandon(err);
  // Sets the exact mode, since the one given at creation was narrower and subject to the umask.
  if (::fchmod(out.get(), mode & 07777) != 0) return abandon(errno);
  // Must come before the rename. Otherwise a crash could leave the final name pointing at data
  // that was not yet on disk.
  if (::fsync(out.get()) != 0) return abandon(errno);
  if (::close(out.release()) != 0 && errno != EINTR) return abandon(errno);
  // Replaces whatever non-folder entry has the name. If that is a link, the link itself is
  // replaced and its target keeps its contents.
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), leaf.c_str()) != 0) return abandon(errno);
  // An error from here on means the new file is in place, but its name may not survive a crash.
  if (::fsync(dir.get()) != 0) return fail(errno, "sync", dirPath);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return posixError(errno, "read", path);
  std::string out;
  // Reads up to the end and does not rely on the reported size. After an error the part already
  // read is dropped.
  if (int err = readAll(fd.get(), out)) return posixError(err, "read", path);
  return out;
}

Status syncDirectory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno, "sync", path);
  // Saves the folder's list of names, which makes an earlier create, rename or removal in it last
  // through a crash.
  if (::fsync(fd.get()) != 0) return fail(errno, "sync", path);
  return {};
}

// ---- attributes --------------------------------------------------------------------------------

namespace {

std::optional<std::string> userName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw, *found = nullptr;
  // An unknown id returns 0 with found left null, hence both checks. An entry too large for the
  // buffer counts as unknown as well. The name points into buffer, so it is copied before
  // returning.
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<std::string> groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group gr, *found = nullptr;
  if (getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->gr_name);
}

std::optional<uid_t> userId(const std::string& name) {
  std::vector<char> buffer(16384);
  struct passwd pw, *found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return found->pw_uid;
}

std::optional<gid_t> groupId(const std::string& name) {
  std::vector<char> buffer(16384);
  struct group gr, *found = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

// 1 s and 500000000 ns give 1.5. For present-day times a double resolves about a quarter of a
// microsecond, so the last nanosecond digits are not kept.
Date dateOf(int64_t sec, int64_t nsec) { return Date::fromUnix(double(sec) + double(nsec) / 1e9); }

std::string_view typeName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return kFileTypeRegular;
    case S_IFDIR: return kFileTypeDirectory;
    case S_IFLNK: return kFileTypeSymbolicLink;
    case S_IFCHR: return kFileTypeCharacterSpecial;
    case S_IFBLK: return kFileTypeBlockSpecial;
    case S_IFSOCK: return kFileTypeSocket;
    // A FIFO ends up here, as it has no case of its own.
    default: return kFileTypeUnknown;
  }
}

}  // namespace

Result<Dictionary> attributes(const std::string& path) {
  struct statx sx {};
  bool haveBirth = false;
  struct stat st {};
  // statx is preferred because lstat has no creation time. The link itself is described, not its
  // target. Where the kernel lacks the call (ENOSYS), lstat fills the same structure and the
  // creation date is left out.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    st.st_mode = sx.stx_mode;
    st.st_size = off_t(sx.stx_size);
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_nlink = sx.stx_nlink;
    st.st_ino = sx.stx_ino;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
    st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
    // File systems that record no creation time leave this bit out, and the field must not be used
    // then.
    haveBirth = (sx.stx_mask & STATX_BTIME) != 0;
  } else if (errno != ENOSYS || ::lstat(path.c_str(), &st) != 0) {
    return posixError(errno, "read attributes of", path);
  }
  Dictionary d;
  d.set(Value(kFileType), Value(typeName(st.st_mode)));
  d.set(Value(kFileSize), Value(uint64_t(st.st_size)));
  // Strips the type bits: 0100644 becomes 0644.
  d.set(Value(kFilePosixPermissions), Value(uint16_t(st.st_mode & 07777)));
  d.set(Value(kFileOwnerAccountID), Value(uint32_t(st.st_uid)));
  d.set(Value(kFileGroupOwnerAccountID), Value(uint32_t(st.st_gid)));
  // An id without an account entry leaves out the name key, while the numeric id is present in any
  // case.
  if (auto name = userName(st.st_uid)) d.set(Value(kFileOwnerAccountName), Value(*name));
  if (auto name = groupName(st.st_gid)) d.set(Value(kFileGroupOwnerAccountName), Value(*name));
  d.set(Value(kFileModificationDate), Value(dateOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)));
  if (haveBirth) d.set(Value(kFileCreationDate), Value(dateOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)));
  d.set(Value(kFileReferenceCount), Value(uint64_t(st.st_nlink)));
  d.set(Value(kFileSystemNumber), Value(uint64_t(st.st_dev)));
  d.set(Value(kFileSystemFileNumber), Value(uint64_t(st.st_ino)));
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) d.set(Value(kFileDeviceIdentifier), Value(uint64_t(st.st_rdev)));
  return d;
}

Status setAttributes(const std::string& path, const Dictionary& attrs) {
  struct stat st;
  // Values are looked up and checked before anything is changed, so a bad one leaves the item as
  // it was. The changes themselves are separate calls: if a later one fails, the earlier ones
  // stay.
  if (::lstat(path.c_str(), &st) != 0) return fail(errno, "set attributes of", path);

  // An owner or group given by id (checked against the type's range) or else by name.
  auto idFrom = [&](std::string_view idKey, std::string_view nameKey, auto lookup, auto& out) {
    using Id = std::remove_reference_t<decltype(out)>;
    // When both keys are given, the id wins and the name is not looked at.
    if (const Value* v = attrs.find(idKey)) {
      auto id = v->asUInt64();
      // The largest value of the type, 4294967295 for a 32-bit id, means "leave unchanged" to
      // chown, so it is refused along with anything larger.
      if (!id || *id >= uint64_t(Id(-1))) return false;
      out = Id(*id);
    } else if (const Value* v = attrs.find(nameKey)) {
      auto name = v->asString();
      auto id = name ? lookup(*name) : std::nullopt;
      if (!id) return false;
      out = *id;
    }
    return true;
  };
  // Stays at this value when neither key is given, and chown then leaves the owner as it is. The
  // group works the same way, so either can be changed alone.
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
  if (!idFrom(kFileOwnerAccountID, kFileOwnerAccountName, userId, uid)) return fail(EINVAL, "set owner of", path);
  if (!idFrom(kFileGroupOwnerAccountID, kFileGroupOwnerAccountName, groupId, gid)) return fail(EINVAL, "set group of", path);
  std::optional<mode_t> mode;
  if (const Value* v = attrs.find(kFilePosixPermissions)) {
    auto m = v->asUInt64();
    if (!m || *m > 07777) return fail(EINVAL, "set permissions of", path);
    mode = mode_t(*m);
  }
  std::optional<Date> mtime;
  if (const Value* v = attrs.find(kFileModificationDate)) {
    auto d = v->asDate();
    if (!d) return fail(EINVAL, "set modification date of", path);
    mtime = *d;
  }

  // Ownership first (it clears set-id bits), then permissions, then the date.
  if ((uid != uid_t(-1) || gid != gid_t(-1)) && ::fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(errno, "set owner of", path);
  // Permissions given for a link are skipped without an error, since links on Linux have no useful
  // mode of their own.
  if (mode && !S_ISLNK(st.st_mode)) {
    if (::fchmodat(AT_FDCWD, path.c_str(), *mode, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      // These codes mean that the system cannot change a mode without following links, which is
      // the one case worth a second try.
      if (err != EOPNOTSUPP && err != ENOTSUP) return fail(err, "set permissions of", path);
      // No descriptor-based route: open the item itself (never through a link) and set it there.
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (!fd || ::fchmod(fd.get(), *mode) != 0) return fail(errno, "set permissions of", path);
    }
  }
  if (mtime) {
    double seconds = mtime->unixSeconds();
    // Rounds down so that the nanoseconds come out non-negative for dates before 1970 too: -0.25 s
    // becomes -1 s and 750000000 ns.
    double whole = std::floor(seconds);
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time alone.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(whole);
    times[1].tv_nsec = long(std::llround((seconds - whole) * 1e9));
    // Rounding can reach a full second: a fraction of 0.9999999999 gives 1000000000 ns, which
    // utimensat would reject. It is carried into the seconds.
    if (times[1].tv_nsec >= 1000000000L) {
      times[1].tv_sec += 1;
      times[1].tv_nsec -= 1000000000L;
    }
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(errno, "set modification date of", path);
  }
  return {};
}

Result<std::vector<std::string>> contents(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return posixError(errno, "list", path);
  std::vector<std::string> names;
  // Cleared so that a null from readdir() with errno still 0 means the end. Names come in the
  // folder's own order, unsorted.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  int err = errno;
  ::closedir(dir);
  if (err) return posixError(err, "list", path);
  return names;
}

// ---- confined open -----------------------------------------------------------------------------

namespace {

bool hasDotDot(std::string_view path) {
  size_t start = 0;
  // Compares whole components, so "a/../b" is found and "a..b" is not. The loop includes start ==
  // size for the empty component after a trailing slash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Refuses an O_PATH descriptor that names a link (openat2 / O_NOFOLLOW hand those out).
int refuseLink(UniqueFd& fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return 0;
}

}  // namespace

Result<UniqueFd> detail::openBeneathByWalk(const std::string& base, const std::string& relative, int flags,
                                           mode_t mode) {
  // An absolute path would leave the base, so it gets EXDEV, the code the kernel's confined lookup
  // gives for leaving it.
  if (!relative.empty() && relative.front() == '/') return posixError(EXDEV, "open beneath " + base + ":", relative);
  UniqueFd current(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return posixError(errno, "open", base);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    // The whole path is checked here before any of its components is opened.
    if (part == "..") return posixError(EXDEV, "open beneath " + base + ":", relative);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  // An empty path, or one made of "." and slashes, opens the base itself.
  std::string last = ".";
  if (!parts.empty()) {
    last = parts.back();
    parts.pop_back();
  }
  for (const auto& part : parts) {
    // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself. The type checks
    // below are therefore what stops the walk from passing through one.
    UniqueFd next(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return posixError(errno, "open beneath " + base + ":", relative);
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return posixError(errno, "open beneath " + base + ":", relative);
    if (S_ISLNK(st.st_mode)) return posixError(ELOOP, "open beneath " + base + ":", relative);
    if (!S_ISDIR(st.st_mode)) return posixError(ENOTDIR, "open beneath " + base + ":", relative);
    // Each step starts from the descriptor just checked and not from a path, so renaming or
    // swapping a parent afterwards does not redirect the walk. The previous folder is closed by
    // the assignment.
    current = std::move(next);
  }
  // The caller's flags apply to the last component alone. O_NOFOLLOW is added so that a link there
  // is refused, by this call or, with O_PATH, by the check below.
  UniqueFd fd(::openat(current.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return posixError(errno, "open beneath " + base + ":", relative);
  if (flags & O_PATH) {
    if (int err = refuseLink(fd)) return posixError(err, "open beneath " + base + ":", relative);
  }
  return fd;
}

Result<UniqueFd> openBeneath(const std::string& base, const std::string& relative, int flags, mode_t mode) {
  // ".." is refused even when it would stay inside: a confined path names its target directly.
  if (hasDotDot(relative)) return posixError(EXDEV, "open beneath " + base + ":", relative);
  // The base itself is resolved as usual, links included; the confinement starts below it.
  UniqueFd baseFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!baseFd) return posixError(errno, "open", base);
  struct open_how how {};
  how.flags = uint64_t(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // The kernel refuses any step that would leave the base or pass through a link, during the
  // lookup itself, so there is no gap between a check and its use.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* rel = relative.empty() ? "." : relative.c_str();
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, baseFd.get(), rel, &how, sizeof how);
    if (fd >= 0) {
      UniqueFd out{static_cast<int>(fd)};
      if (flags & O_PATH) {
        if (int err = refuseLink(out)) return posixError(err, "open beneath " + base + ":", relative);
      }
      return out;
    }
    int err = errno;
    // Retried for attempts 0 to 15, so a 17th EAGAIN is returned to the caller.
    if (err == EAGAIN && attempt < 16) continue;  // a concurrent rename disturbed the lookup
    // The kernel lacks the call, or a sandbox filter forbids it. The walk keeps the same limits
    // with ordinary opens, and if EPERM came from the file itself, it reports the error it meets
    // there.
    if (err == ENOSYS || err == EPERM) return detail::openBeneathByWalk(base, relative, flags, mode);
    return posixError(err, "open beneath " + base + ":", relative);
  }
}

// ---- paths -------------------------------------------------------------------------------------

Result<std::string> canonicalPath(const std::string& path, bool followLinks) {
  if (path.empty()) return posixError(ENOENT, "resolve", path);
  if (followLinks) {
    // With a null buffer realpath allocates the result, which has to be freed here. The whole path
    // must exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return posixError(errno, "resolve", path);
    std::string out(resolved);
    ::free(resolved);
    return out;
  }
  // Without following links the path is cleaned up as text alone, so it need not exist.
  // "/a/./b//../c" becomes "/a/c", even if "b" is a link to somewhere else.
  std::string absolute = path;
  if (absolute.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return posixError(errno, "resolve", path);
    absolute = std::string(cwd) + "/" + path;
    ::free(cwd);
  }
  std::vector<std::string_view> parts;
  // The parts are views into absolute, which must stay unchanged until the result is put together.
  std::string_view rest(absolute);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The root is its own last component. Otherwise "/a/b/" gives "b" and an empty path gives an
  // empty string.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
  // "/a/b/" gives "/a", a bare "a" gives ".", and "/" stays "/".
  return splitPath(path).first;
}

std::string appendingPathComponent(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // Leaves one slash at the seam: "/a/" and "/b" give "/a/b", and "/" and "b" give "/b". An empty
  // b still gets the slash, so "/a" becomes "/a/".
  if (out != "/") out += '/';
  out += b;
  return out;
}

}  // namespace platform::fs
