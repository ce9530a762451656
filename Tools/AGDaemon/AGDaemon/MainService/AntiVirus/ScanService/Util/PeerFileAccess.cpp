/*
 * Answers access questions for another user without switching to that identity. The constructor
 * collects the user's groups once, and each check then compares a file's status with them. Groups
 * changed later are not seen, and only owner, group and mode bits count, not access control lists.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/PeerFileAccess.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

PeerFileAccess::PeerFileAccess(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {
  groups_.push_back(gid);
  std::vector<char> buffer(16384);
  struct passwd pw {}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    int n = 64;
    std::vector<gid_t> list(static_cast<size_t>(n));
    // More groups than the 64 slots make the call fail; it is then repeated with the count left in
    // n.
    if (::getgrouplist(found->pw_name, gid, list.data(), &n) < 0 && n > 0) {
      list.resize(size_t(n));
      ::getgrouplist(found->pw_name, gid, list.data(), &n);
    }
    list.resize(size_t(std::max(n, 0)));
    groups_.insert(groups_.end(), list.begin(), list.end());
  }
}

// The first class that matches decides alone, as in POSIX permission checks: with mode 0044 the
// owner is refused although group and others may read.
bool PeerFileAccess::allows(const struct stat& st, mode_t ownerBit, mode_t groupBit, mode_t otherBit) const {
  if (uid_ == 0) return true;
  if (st.st_uid == uid_) return (st.st_mode & ownerBit) != 0;
  if (std::find(groups_.begin(), groups_.end(), st.st_gid) != groups_.end()) return (st.st_mode & groupBit) != 0;
  return (st.st_mode & otherBit) != 0;
}

bool PeerFileAccess::canWalk(const struct stat& st) const {
  return allows(st, S_IRUSR, S_IRGRP, S_IROTH) && allows(st, S_IXUSR, S_IXGRP, S_IXOTH);
}

bool PeerFileAccess::canRead(const struct stat& st) const { return allows(st, S_IRUSR, S_IRGRP, S_IROTH); }

bool PeerFileAccess::canReach(const std::string& path) const {
  // Links are resolved first, so the loop below checks the folders of the real location. realpath
  // allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return false;
  std::string canonical = real.get();
  struct stat st {};
  // Every folder above the path must be searchable by the user.
  for (size_t slash = 0; slash != std::string::npos && slash < canonical.size();) {
    // For /a/b/c this checks /, /a and /a/b; the last component is judged after the loop, as a
    // folder or a file.
    std::string folder = slash == 0 ? "/" : canonical.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0 || !allows(st, S_IXUSR, S_IXGRP, S_IXOTH)) return false;
    slash = canonical.find('/', slash + 1);
  }
  if (::stat(canonical.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) ? canWalk(st) : canRead(st);
}
