// Who asked for a message that the daemon passes on, as the daemon judged that client: written by
// the daemon into the envelope of a relayed 700 (the filter switch) beside the envelope's own keys,
// never taken from what the client sent. A peer believes it only on a connection whose other end
// the kernel says is root's (the daemon's); anywhere else the keys mean nothing.
//
//   "MsgSenderUID"              unsigned: the client's effective user, from its connection's
//                               credentials
//   "MsgSenderIsAdministrator"  boolean: whether the client is root or a member of the
//                               administrators' group (the daemon's rule for its system actions)
#pragma once

#include <sys/types.h>

inline constexpr const char* kAGMsgSenderUidKey = "MsgSenderUID";
inline constexpr const char* kAGMsgSenderIsAdministratorKey = "MsgSenderIsAdministrator";

struct AGRelayedSender {
  uid_t uid = 0;
  bool isAdministrator = false;  // root or a member of the administrators' group
  bool operator==(const AGRelayedSender&) const = default;
};
