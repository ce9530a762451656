#include "platform/fs/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace platform::fs {

FolderLock::FolderLock(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    error_ = errno;
    return;
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = errno;
      return;
    }
  }
  fd_ = std::move(fd);
}

}  // namespace platform::fs
