/*
 * Turns the text of the kernel's mount table into entries and decides, from an entry's type and
 * place, whether a scan of the machine skips it. The table is read whole, cut into lines, and each
 * line is split at spaces before any escape is decoded, so an escaped space inside a path cannot
 * split a field. The skip decision is a separate step that the parser does not call; the caller
 * applies it to the entries it gets back.
 */
#include "platform/fs/Mounts.h"

#include <fstream>
#include <iterator>
#include <unordered_set>

namespace platform::fs {

namespace {

std::string decodeOctalEscapes(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound keeps all three digits inside the field. "\040" gives 0*64 + 4*8 + 0 = 32, a
    // space; "\777" would give 511, more than a byte holds, so it stays as plain text.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xFF) {
        out += char(v);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    // The pieces are views into the line, so they are valid only while the caller's text lives. A
    // run of spaces gives no empty piece.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool isBelow(const std::string& path, std::string_view folder) {
  // The character after the prefix must end a component: "/run" and "/run/user" are below "/run",
  // "/runner" is not.
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  // <id> <parent> <major:minor> <root> <mount point> <options> [optional fields...] - <type> <source> <super options>
  std::vector<MountEntry> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto f = fields(line);
    if (f.size() < 7) continue;
    // Six fixed fields come first (0 to 5), then a varying number of optional ones, so the type
    // can only be found by searching for the "-" from index 6.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;  // no type after the separator
    MountEntry e;
    e.mountPoint = decodeOctalEscapes(f[4]);
    if (e.mountPoint.empty() || e.mountPoint.front() != '/') continue;
    e.fsType = std::string(f[dash + 1]);
    // A line without a source still gives an entry, with source left empty.
    if (dash + 2 < f.size()) e.source = decodeOctalEscapes(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<MountEntry> mountTable() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseMountInfo(text);
}

bool isPassedOverByMachineScan(const std::string& fsType, const std::string& systemPath) {
  static const std::unordered_set<std::string> kPseudo = {
      "proc",   "sysfs",     "devtmpfs", "devpts",     "cgroup",      "cgroup2",   "debugfs",  "tracefs",
      "securityfs", "bpf",   "pstore",   "configfs",   "fusectl",     "mqueue",    "hugetlbfs", "autofs",
      "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs",   "nfsd",
  };
  static const std::unordered_set<std::string> kNetwork = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "davfs", "coda", "lustre",
      "gfs2", "ocfs2", "sshfs",
  };
  if (kPseudo.count(fsType) || kNetwork.count(fsType)) return true;
  if (fsType == "fuse" || fsType.rfind("fuse.", 0) == 0) return true;  // fuseblk is a local disk
  // Memory file systems elsewhere are scanned: a tmpfs on /tmp may hold users' files, while one on
  // /dev/shm is passed over.
  if (fsType == "tmpfs" || fsType == "ramfs") return isBelow(systemPath, "/run") || isBelow(systemPath, "/dev");
  return false;
}

}  // namespace platform::fs
