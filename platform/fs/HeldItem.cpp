#include "platform/fs/HeldItem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/FileSystem.h"

namespace platform::fs {

std::optional<ItemIdentity> identityAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

std::optional<ItemIdentity> identityIn(int folderFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identityOf(st);
}

Result<HeldParent> openParentNoFollow(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/' || absolutePath.find('\0') != std::string::npos)
    return posixError(EINVAL, "open the folder of", absolutePath);
  auto canonical = canonicalPath(absolutePath, false);
  if (!canonical) return canonical.error();
  HeldParent held;
  held.name = lastPathComponent(*canonical);
  held.parent = deletingLastPathComponent(*canonical);
  if (held.parent.empty() || held.parent == ".") held.parent = "/";
  if (held.name.empty() || held.name == "." || held.name == ".." || held.name == "/" ||
      held.name.find('/') != std::string::npos || *canonical == "/") {
    return posixError(EINVAL, "open the folder of", absolutePath);
  }
  if (held.parent == "/") {
    held.folder = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held.folder) return posixError(errno, "open", "/");
    return held;
  }
  auto opened = openBeneath("/", held.parent.substr(1), O_RDONLY | O_DIRECTORY);
  if (!opened) return opened.error();
  held.folder = std::move(*opened);
  return held;
}

std::string pathOfHeld(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string pathInHeldFolder(int folderFd, const std::string& name) { return pathOfHeld(folderFd) + "/" + name; }

}  // namespace platform::fs
