// What one user may read, judged from a file's owner, group and mode bits: the access a client
// process would have to the paths it asks the daemon (root) to scan.
//
// A folder may be walked when the user may read and search it; a file may be read when its read
// bit applies to the user. Root may do anything. The user's groups are its primary group and the
// groups the user database lists for it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

class PeerFileAccess {
 public:
  PeerFileAccess(uid_t uid, gid_t gid);

  uid_t uid() const { return uid_; }
  bool canWalk(const struct stat& st) const;  // a folder: read and search
  bool canRead(const struct stat& st) const;
  // The path (followed as the kernel resolves it) exists and the user reaches it: every folder
  // above it searchable, the path itself a folder it can walk or a file it can read.
  bool canReach(const std::string& path) const;

 private:
  bool allows(const struct stat& st, mode_t ownerBit, mode_t groupBit, mode_t otherBit) const;
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};
