/*
 * Creates folders by force, adds up the sizes in a directory tree and reports file system
 * capacity. The four capacity queries share sizeOf and differ only in the path and the block count
 * they pick.
 */
#include "components/DornComponents/Foundation/DornFileManager.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <system_error>

#include "platform/fs/FileSystem.h"
#include "platform/root/Root.h"

namespace stdfs = std::filesystem;
namespace fs = platform::fs;

namespace {

std::optional<uint64_t> sizeOf(const std::string& path, bool total) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Both counts are in units of f_frsize, not f_bsize. f_bavail leaves out blocks reserved for
  // privileged users. Widening to 64 bits comes before the multiplication, so large volumes do not
  // overflow.
  return uint64_t(total ? st.f_blocks : st.f_bavail) * uint64_t(st.f_frsize);
}

std::string userHome() { return platform::root::homeOf(platform::root::effectiveUserName()); }

}  // namespace

platform::Status DornFileManager::createDirectoryByForceAtPath(const std::string& path) {
  if (fs::isDir(path)) return {};
  if (fs::exists(path)) {
    // Whatever is not a folder has to go first, since it would block creating one under that name.
    if (auto removed = fs::removeItem(path); !removed) return removed;
  }
  return fs::createDirectories(path);
}

uint64_t DornFileManager::sizeOfDirectoryAtPath(const std::string& path, bool* isEmpty) {
  std::error_code ec;
  uint64_t size = 0;
  bool empty = true;
  auto entrySize = [](const stdfs::path& p) -> uint64_t {
    struct stat st {};
    // lstat measures a symbolic link itself, not its target. An entry that cannot be examined adds
    // 0.
    return ::lstat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  };
  size += entrySize(path);
  stdfs::recursive_directory_iterator it(path, stdfs::directory_options::skip_permission_denied, ec);
  // An error ends the walk and the sum so far is returned. For a plain file the iterator fails at
  // once, leaving the file's own size and isEmpty true.
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    empty = false;
    size += entrySize(it->path());
  }
  if (isEmpty) *isEmpty = empty;
  return size;
}

std::optional<uint64_t> DornFileManager::rootFileSystemTotalSize() { return sizeOf(platform::root::directory(), true); }
std::optional<uint64_t> DornFileManager::rootFileSystemFreeSize() { return sizeOf(platform::root::directory(), false); }
std::optional<uint64_t> DornFileManager::userFileSystemTotalSize() { return sizeOf(userHome(), true); }
std::optional<uint64_t> DornFileManager::userFileSystemFreeSize() { return sizeOf(userHome(), false); }
