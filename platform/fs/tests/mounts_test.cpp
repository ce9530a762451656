/*
 * Checks how mount table text becomes entries, which mounts a machine scan leaves out, and that
 * the live table can be read. The first two tests use fixed strings and do not depend on the
 * machine; the last relies only on the process having a root mount.
 */
#include <gtest/gtest.h>

#include "platform/fs/Mounts.h"

namespace platform::fs {
namespace {

TEST(Mounts, ParsesTheKernelsLines) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 0:35 / /mnt/my\\040share rw master:5 shared:7 - nfs4 server:/export\\040one rw,vers=4.2\n"
      "41 22 0:36 / /run/user/1000 rw - tmpfs tmpfs rw,size=100k\n"
      "garbage line\n"
      "42 22 0:37 / relative rw - ext4 /dev/sdb1 rw\n"     // not an absolute mount point
      "43 22 0:38 / /no/type rw shared:2\n"                 // no separator and type
      "44 22 0:39 / /media/usb rw - vfat /dev/sdc1 rw";     // last line without its end
  // Eight lines give five entries, in input order. The fields before the lone dash vary from none
  // to two, so type and source must be located from the dash and not by column. The escape \040 is
  // octal for 32, a space.
  auto entries = parseMountInfo(text);
  std::vector<MountEntry> expected = {
      {"/", "ext4", "/dev/sda1"},
      {"/proc", "proc", "proc"},
      {"/mnt/my share", "nfs4", "server:/export one"},
      {"/run/user/1000", "tmpfs", "tmpfs"},
      {"/media/usb", "vfat", "/dev/sdc1"},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(parseMountInfo("").empty());
  // An escape needs three octal digits and here has one. The line also ends after the type, yet
  // must still yield an entry, since front() requires one.
  EXPECT_EQ(parseMountInfo("1 2 3 4 /a\\0 6 - x").front().mountPoint, "/a\\0");  // a cut escape stays
}

TEST(Mounts, WhatAMachineScanPassesOver) {
  struct Case {
    const char* type;
    const char* path;
    bool passedOver;
  } cases[] = {
      {"ext4", "/", false},          {"xfs", "/home", false},         {"btrfs", "/var", false},
      {"vfat", "/boot/efi", false},  {"fuseblk", "/media/win", false}, {"overlay", "/", false},
      {"tmpfs", "/tmp", false},      {"tmpfs", "/run/user/1000", true}, {"tmpfs", "/dev/shm", true},
      {"tmpfs", "/running", false},  {"proc", "/proc", true},         {"sysfs", "/sys", true},
      {"cgroup2", "/sys/fs/cgroup", true}, {"nfs4", "/mnt/share", true}, {"cifs", "/mnt/win", true},
      {"fuse.sshfs", "/home/a/remote", true}, {"fuse", "/mnt/f", true}, {"autofs", "/net", true},
  };
  // For tmpfs the path decides: /run/user/1000 is passed over but /running is not, so a bare
  // "/run" prefix match would fail.
  for (const auto& c : cases) EXPECT_EQ(isPassedOverByMachineScan(c.type, c.path), c.passedOver) << c.type << " " << c.path;
}

TEST(Mounts, TheProcessHasAMountTableWithARoot) {
  auto entries = mountTable();
  ASSERT_FALSE(entries.empty());
  bool root = false;
  for (const auto& e : entries) root = root || e.mountPoint == "/";
  EXPECT_TRUE(root);
}

}  // namespace
}  // namespace platform::fs
