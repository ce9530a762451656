// The helper listener's delegate: admits a client by the daemon's two code-signing requirements
// (R1 and R2 of AGServiceDelegate, the certificate name from the same setting) and exports a new
// AGHelperXpcService on each admitted connection. There is no connection table and no remote
// interface.
#pragma once

#include <memory>

#include "platform/log/Log.h"
#include "platform/xpc/Listener.h"

class AGHelperActivity;

class AGHelperServiceDelegate {
 public:
  // Logs "init..." when the instance is made.
  static AGHelperServiceDelegate& sharedManager();

  // Where connections handed over and calls are reported (not owned; it must outlive the delegate's
  // use).
  void setActivity(AGHelperActivity* activity) { activity_ = activity; }

  bool shouldAcceptNewConnection(const platform::xpc::Listener* listener,
                                 const std::shared_ptr<platform::xpc::Connection>& newConnection);

 private:
  AGHelperServiceDelegate();
  AGHelperActivity* activity_ = nullptr;
  // A refused connection's lines are logged at a bounded rate per user, as the daemon's are.
  platform::log::RateLimit refusals_{std::chrono::seconds(60)};
};
