/*
 * Exercises the lookup of an item's parent folder and the comparison of item identities on real
 * files in a temporary folder. Every test builds its own HeldTree, calls openParentNoFollow, and
 * then works from the folder descriptor and leaf name it returns. The cases cover which paths are
 * refused, whether a held folder still reaches its file once the path leads elsewhere, and when
 * two stat results count as one item.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/fs/FileSystem.h"
#include "platform/fs/HeldItem.h"
#include "platform/testing/TempFolder.h"

namespace platform::fs {
namespace {

// What stands under the test's folder: a/b/file, a/link-to-b -> b, a/plain (a file), and far/
// (a folder elsewhere).
struct HeldTree {
  platform::testing::TempDir tmp;
  HeldTree() {
    EXPECT_TRUE(createDirectories(tmp / "a/b").ok());
    EXPECT_TRUE(createDirectories(tmp / "far").ok());
    platform::testing::writeFile(tmp / "a/b/file", "checked");
    platform::testing::writeFile(tmp / "a/plain", "");
    platform::testing::writeFile(tmp / "far/file", "elsewhere");
    // This target is relative, so it resolves from a/ to a/b. The next link is absolute and leads
    // out of a/b to far/file.
    EXPECT_EQ(::symlink("b", (tmp / "a/link-to-b").c_str()), 0);
    EXPECT_EQ(::symlink((tmp / "far/file").c_str(), (tmp / "a/b/leaf-link").c_str()), 0);
  }
};

TEST(HeldItem, TheParentOpensOnlyWithNoLinkOnTheWay) {
  HeldTree t;
  struct Case {
    const char* name;
    std::string path;
    int error;            // 0: opened
    const char* leaf;     // the name it holds
  } cases[] = {
      {"a file in real folders", t.tmp / "a/b/file", 0, "file"},
      {"a name not there yet", t.tmp / "a/b/new", 0, "new"},
      {"a link as the last component is only named", t.tmp / "a/b/leaf-link", 0, "leaf-link"},
      {"dots collapse before the walk", t.tmp / "a/./b/../b/file", 0, "file"},
      {"a link on the way", t.tmp / "a/link-to-b/file", ELOOP, nullptr},
      {"a file on the way", t.tmp / "a/plain/file", ENOTDIR, nullptr},
      {"a relative path", "a/b/file", EINVAL, nullptr},
      {"the root itself", "/", EINVAL, nullptr},
      {"a path that ends above its start", "/x/..", EINVAL, nullptr},
      {"an item of the root", "/etc", 0, "etc"},
  };
  // "/x/.." collapses to "/", which leaves no name to hold, so it is expected to fail with EINVAL
  // just as "/" does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = openParentNoFollow(c.path);
    if (c.error) {
      ASSERT_FALSE(held.ok());
      // A file on the way is refused as one or the other, depending on how the kernel walks.
      if (c.error == ENOTDIR) {
        EXPECT_TRUE(held.error().code == ENOTDIR || held.error().code == ELOOP) << held.error().code;
      } else {
        EXPECT_EQ(held.error().code, c.error);
      }
      // Refused cases must stop here: their leaf is a null pointer, which the name comparison at
      // the end of the loop must not receive.
      continue;
    }
    // A failed ASSERT leaves the whole test, so held is not dereferenced without a value; the
    // remaining cases then do not run.
    ASSERT_TRUE(held.ok()) << held.error().localizedDescription();
    EXPECT_TRUE(held->folder.valid());
    EXPECT_EQ(held->name, c.leaf);
  }
}

TEST(HeldItem, APathThroughTheHeldFolderReachesWhatWasChecked) {
  HeldTree t;
  auto held = openParentNoFollow(t.tmp / "a/b/file");
  ASSERT_TRUE(held.ok());
  // The folder's path is swapped for a link to another folder after the check.
  ASSERT_EQ(::rename((t.tmp / "a/b").c_str(), (t.tmp / "a/moved").c_str()), 0);
  // After the rename and this link, the path a/b/file leads to far/file, while the open descriptor
  // still refers to the folder now called a/moved.
  ASSERT_EQ(::symlink((t.tmp / "far").c_str(), (t.tmp / "a/b").c_str()), 0);
  // Proves that the swap took effect; without it the two "checked" results below would say
  // nothing.
  EXPECT_EQ(platform::testing::readFile(t.tmp / "a/b/file"), "elsewhere");
  EXPECT_EQ(platform::testing::readFile(pathInHeldFolder(held->folder.get(), held->name)), "checked");
  EXPECT_EQ(platform::testing::readFile(pathOfHeld(held->folder.get()) + "/file"), "checked");
}

TEST(HeldItem, TheSameItemIsTheSameDeviceAndTheSameInode) {
  HeldTree t;
  // A hard link is a second name for one inode, while the copy below gets an inode of its own.
  ASSERT_EQ(::link((t.tmp / "a/b/file").c_str(), (t.tmp / "a/hard").c_str()), 0);
  ASSERT_TRUE(copyItem(t.tmp / "a/b/file", t.tmp / "a/copy").ok());
  struct stat file {}, hard {}, copy {};
  ASSERT_EQ(::lstat((t.tmp / "a/b/file").c_str(), &file), 0);
  ASSERT_EQ(::lstat((t.tmp / "a/hard").c_str(), &hard), 0);
  ASSERT_EQ(::lstat((t.tmp / "a/copy").c_str(), &copy), 0);
  // The same inode number on another file system is another item.
  struct stat otherDevice = file;
  // Only one field differs from file in each of the two altered structs, so a comparison that
  // ignored either the device or the inode would fail a row.
  otherDevice.st_dev = file.st_dev + 1;
  struct stat otherInode = file;
  otherInode.st_ino = file.st_ino + 1;
  struct Case {
    const char* name;
    const struct stat& a;
    const struct stat& b;
    bool same;
  } cases[] = {
      {"itself", file, file, true},
      {"a hard link to it", file, hard, true},
      {"a copy of it", file, copy, false},
      {"its inode on another device", file, otherDevice, false},
      {"another inode on its device", file, otherInode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSameItem(c.a, c.b), c.same);
    // Both ways of comparing are held to the same answer in every row.
    EXPECT_EQ(identityOf(c.a) == identityOf(c.b), c.same);
  }
  // identityAt and identityIn look at the item itself, not through a link.
  auto held = openParentNoFollow(t.tmp / "a/b/leaf-link");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(identityIn(held->folder.get(), held->name), identityAt(t.tmp / "a/b/leaf-link"));
  // The link points at far/file, so following it would make these two identities equal.
  EXPECT_NE(identityAt(t.tmp / "a/b/leaf-link"), identityAt(t.tmp / "far/file"));
  EXPECT_EQ(identityIn(held->folder.get(), "file"), identityOf(file));
  EXPECT_FALSE(identityIn(held->folder.get(), "missing").has_value());
  EXPECT_FALSE(identityAt(t.tmp / "missing").has_value());
}

}  // namespace
}  // namespace platform::fs
