// The kernel's mount table, as /proc/self/mountinfo gives it, and which of its file systems are
// local disks worth walking in a scan of the whole machine.
//
// parseMountInfo() is a pure function of the table's text: lines that do not have the fields of
// a mountinfo line are passed over. Mount points and sources come back with the kernel's octal
// escapes ("\040" for a space, "\011", "\012", "\134") decoded.
//
// Thread-safety: free functions without state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

struct MountEntry {
  std::string mountPoint;  // absolute, as the kernel sees it
  std::string fsType;      // "ext4", "nfs4", "fuse.sshfs", "tmpfs", ...
  std::string source;      // "/dev/sda1", "server:/export", "tmpfs", ...
  bool operator==(const MountEntry&) const = default;
};

// The entries of a mountinfo text, in its order.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The calling process's mount table (/proc/self/mountinfo); empty when it cannot be read.
std::vector<MountEntry> mountTable();

// Whether a whole-machine scan passes over what is mounted here: the kernel's pseudo file systems
// (proc, sysfs, devpts, cgroup, ...), network file systems, file systems served by a user-space
// program (fuse, but not fuseblk, which is a local disk driven from user space), and memory file
// systems below /run or /dev. systemPath is the mount point as a system path (without the root
// directory a test runs under).
bool isPassedOverByMachineScan(const std::string& fsType, const std::string& systemPath);

}  // namespace platform::fs
