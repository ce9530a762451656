// Who sent a message or made a call: what the kernel recorded of the peer when its connection was
// admitted (user, group and supplementary groups at connect time, process id) and the signing
// identifier its code was verified to carry. Never anything the peer wrote into a message.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/codesign/SecTask.h"

// The administrators' group of the install: "admin" where the system has that group, root's group
// otherwise. The job property lists belong to it, and its members may ask for the actions that
// change or remove the product (see AGXpcTransferService.h).
gid_t AGAdministratorsGroup();

struct AGPeerIdentity {
  platform::codesign::AuditToken token;
  std::vector<gid_t> groups;
  std::string identifier;
  uint64_t connectionId = 0;

  uid_t uid() const { return token.euid(); }
  gid_t gid() const { return gid_t(token.val[2]); }
  pid_t pid() const { return token.pid(); }
  bool isRoot() const { return uid() == 0; }
  bool isMemberOf(gid_t group) const {
    if (gid() == group) return true;
    for (gid_t g : groups)
      if (g == group) return true;
    return false;
  }
  // Whether the peer may act on the system and on every user's data: root, or a member (by its
  // group or a supplementary one) of the install's administrators' group. The one answer to "is
  // the sender an administrator?".
  bool isAdministrator() const { return isRoot() || isMemberOf(AGAdministratorsGroup()); }
  // "uid 1001 pid 4242 (com.veltrano.Aegiron)", for log lines.
  std::string description() const {
    return "uid " + std::to_string(uid()) + " pid " + std::to_string(pid()) + " (" +
           (identifier.empty() ? std::string("unknown identifier") : identifier) + ")";
  }

  // An identity with the given user and groups (the token's other words zero).
  static AGPeerIdentity ofUser(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}, std::string identifier = {},
                               pid_t pid = 0) {
    AGPeerIdentity p;
    p.token.val[1] = uint32_t(uid);
    p.token.val[2] = uint32_t(gid);
    p.token.val[5] = uint32_t(pid);
    p.groups = std::move(groups);
    p.identifier = std::move(identifier);
    return p;
  }
};
