#include "platform/fs/FolderLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>

#include "platform/testing/TempFolder.h"

namespace platform::fs {
namespace {

// Whether another open of the folder could take the lock now.
bool lockIsFree(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(FolderLock, HeldFromConstructionToDestruction) {
  testing::TempDir tmp;
  std::optional<FolderLock> lock(std::in_place, tmp.path());
  ASSERT_TRUE(lock->locked());
  EXPECT_FALSE(lockIsFree(tmp.path()));  // another open file (another process) is kept out
  lock.reset();
  EXPECT_TRUE(lockIsFree(tmp.path()));
}

TEST(FolderLock, MissingFolderIsNotLocked) {
  testing::TempDir tmp;
  FolderLock lock(tmp / "missing");
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.errorNumber(), ENOENT);
}

}  // namespace
}  // namespace platform::fs
