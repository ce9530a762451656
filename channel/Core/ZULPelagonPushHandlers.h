// The process-wide handlers of pushes announced by a remote notification: blocks without arguments
// registered under a command key, a command id (a number) or a command name (a string). Handlers
// are never removed. The push manager's class methods and the centre's push registration forward
// here; nothing in the system registers or triggers one.
//
// Thread-safety: every function may be called from any thread; the table is guarded by its own
// lock and handlers run outside it, on the calling thread, in the order they were registered.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/value/Value.h"

class ZULPelagonPushHandlers {
 public:
  using Handler = std::function<void()>;

  // A key that is neither a number nor a string is ignored.
  static void observePushWithCmd(const platform::Value& cmd, Handler handler);
  static void observePushWithCmdID(int64_t cmdID, Handler handler) { observePushWithCmd(platform::Value(cmdID), std::move(handler)); }
  // Runs the handlers of one key.
  static void _didReceivePushForCmd(const platform::Value& cmd);
  // "cid": ids separated by ","; then "cnm": names separated by ",". Each part runs its handlers.
  static void handleUserInfoForRemoteNotification(const platform::Dictionary& userInfo);
  // How many handlers a key has (diagnostics).
  static size_t countOfHandlersForCmd(const platform::Value& cmd);
};
