// Sending to the daemon: the envelope {"MsgId", "MsgData", "MsgFromNodeID"} archived and handed to
// the connection on the manager's serial queue, so envelopes handed over from one thread go out in
// the order of the calls. Nothing is retried and nothing is answered on the sending side: replies
// are new messages from the daemon. A payload that cannot be archived is logged ("archivedData
// error: %@") and not sent; later messages are unaffected.
//
// A message that cannot be delivered (no daemon, a connection that failed) is reported to the
// manager's daemon link, and to the caller's failure handler when one is given (on the
// connection's queue).
//
// The connection test asks the daemon's exported object for testConnectionWithReply: and hands
// its answer to the caller's block on the calling thread. It waits for the answer, the
// connection's failure or the manager's testConnectionTimeout, whichever comes first; on failure
// or time-out the block is not called (a daemon that accepts but never answers cannot hold the
// caller for ever).
//
// Thread-safety: every member may be called from any thread; testConnectionWithReply blocks its
// caller, so call it off the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/value/Value.h"

class AGMainXpcBiz {
 public:
  using FailureHandler = std::function<void(const platform::Error& error)>;
  static void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t fromClient);
  static void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t fromClient,
                              FailureHandler onFailure);
  // The same from node 2 (the application).
  static void sendMessageData(const platform::Value& payload, uint64_t messageId);
  // True when the daemon answered (whatever the answer); the link (AGDaemonLink) learns either way.
  static bool testConnectionWithReply(const std::function<void(const std::string& reply)>& reply);
};
