/*
 * Tests the file helpers against real temporary folders: creating a directory in place of whatever
 * stands at the path, adding up a directory's size, and asking for file system sizes. Symbolic
 * links get special attention, since neither the forced creation nor the size count may reach
 * through them. The last test swaps in a temporary root, so that the presence of a home folder is
 * under its control.
 */
#include "components/DornComponents/Foundation/DornFileManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

namespace {

using platform::testing::TempDir;
using platform::testing::writeFile;
namespace fs = platform::fs;

TEST(DornFileManager, CreateDirectoryByForceReplacesWhateverStandsThere) {
  TempDir tmp;
  EXPECT_TRUE(DornFileManager::createDirectoryByForceAtPath(tmp / "a/b/c"));
  EXPECT_TRUE(fs::isDir(tmp / "a/b/c"));
  // The marker file shows whether the second call left the folder alone or deleted and recreated
  // it.
  writeFile(tmp / "a/b/c/keep", "x");
  EXPECT_TRUE(DornFileManager::createDirectoryByForceAtPath(tmp / "a/b/c"));  // an existing folder stays
  EXPECT_TRUE(fs::exists(tmp / "a/b/c/keep"));
  writeFile(tmp / "file", "x");
  // A plain file at the path itself gives way to a folder, unlike a file higher up in the path.
  EXPECT_TRUE(DornFileManager::createDirectoryByForceAtPath(tmp / "file"));
  EXPECT_TRUE(fs::isDir(tmp / "file"));
  // A link in the way is removed, not followed: its target survives.
  ASSERT_TRUE(fs::createDirectories(tmp / "target"));
  writeFile(tmp / "target/inside", "x");
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  EXPECT_TRUE(DornFileManager::createDirectoryByForceAtPath(tmp / "link"));
  EXPECT_FALSE(fs::isSymlink(tmp / "link"));
  EXPECT_TRUE(fs::exists(tmp / "target/inside"));
  // A file in the parent path cannot be removed by this call: the error comes back.
  EXPECT_FALSE(DornFileManager::createDirectoryByForceAtPath(tmp / "target/inside/deeper"));
}

TEST(DornFileManager, SizeOfDirectoryCountsEverythingBelowWithoutFollowingLinks) {
  TempDir tmp;
  bool empty = false;
  ASSERT_TRUE(fs::createDirectories(tmp / "d"));
  // The folder's own size is counted, so the result is above zero although the folder is reported
  // as empty. It is the baseline for the checks below.
  uint64_t own = DornFileManager::sizeOfDirectoryAtPath(tmp / "d", &empty);
  EXPECT_TRUE(empty);
  EXPECT_GT(own, 0u);
  writeFile(tmp / "d/a", std::string(1000, 'a'));
  ASSERT_TRUE(fs::createDirectories(tmp / "d/sub"));
  writeFile(tmp / "d/sub/b", std::string(500, 'b'));
  writeFile(tmp / "big", std::string(100000, 'c'));
  ASSERT_EQ(::symlink((tmp / "big").c_str(), (tmp / "d/link").c_str()), 0);
  uint64_t total = DornFileManager::sizeOfDirectoryAtPath(tmp / "d", &empty);
  EXPECT_FALSE(empty);
  // The files hold 1000 + 500 bytes. This is only a lower bound because the subfolder and the link
  // may add sizes of their own.
  EXPECT_GE(total, own + 1500);
  EXPECT_LT(total, own + 100000);  // the link counts as a link, not as its target
}

TEST(DornFileManager, FileSystemSizesOfTheRootAndTheHome) {
  TempDir tmp;
  platform::root::ScopedRoot scoped(tmp.path());
  auto total = DornFileManager::rootFileSystemTotalSize();
  auto free = DornFileManager::rootFileSystemFreeSize();
  // Both values are optionals and have to be present before they are dereferenced below.
  ASSERT_TRUE(total && free);
  EXPECT_LE(*free, *total);
  EXPECT_FALSE(DornFileManager::userFileSystemTotalSize());  // no home folder under this root
  // Once the home folder exists, the same query succeeds. It lies inside the temporary root and so
  // on the same file system, which is why the totals must be equal.
  ASSERT_TRUE(fs::createDirectories(platform::root::homeOf(platform::root::effectiveUserName())));
  EXPECT_EQ(DornFileManager::userFileSystemTotalSize(), total);
}

}  // namespace
