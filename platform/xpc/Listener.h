// The listening end of a service.
//
// forService() adopts the socket that the service supervisor (aglaunchd) handed to this process,
// when there is one: the environment variable kLaunchdSocketsVariable lists them as
// "<service>=<fd>" entries separated by ';'. Otherwise it binds socketPathForService() itself
// (mode 0666: any local user may connect; admission is the delegate's decision), replacing a stale
// socket file that nobody listens on, and refusing to start when another process already listens.
//
// Accepted connections are handed to the delegate one at a time, on the listener's own serial
// queue. A delegate that accepts configures and resumes the connection and returns true; one that
// refuses returns false, and the connection is invalidated without ever being resumed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/xpc/Connection.h"

namespace platform::xpc {

inline constexpr const char* kLaunchdSocketsVariable = "AG_LAUNCHD_SOCKETS";

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<Connection>& connection)>;

  static Result<std::shared_ptr<Listener>> forService(const std::string& serviceName);
  ~Listener();

  void setDelegate(Delegate delegate);
  void resume();
  // Stops accepting. When it returns (called from anywhere but the delegate), the delegate is not
  // running and is never called again; connections accepted but not yet handed over are dropped.
  void invalidate();
  const std::string& serviceName() const { return service_; }
  // Whether the socket came from the supervisor.
  bool adopted() const { return adopted_; }
  std::string description() const;

  Listener(std::string service, int fd, bool adopted);

 private:
  void onAcceptable();
  std::string service_;
  int fd_;
  bool adopted_;
  bool resumed_ = false;
  dispatch::Queue queue_;
  std::mutex mu_;
  Delegate delegate_;
};

// The descriptor the supervisor handed over for a service, or -1.
int adoptedSocketFor(const std::string& serviceName);

}  // namespace platform::xpc
