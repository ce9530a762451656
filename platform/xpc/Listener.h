// The listening end of a service.
//
// forService() adopts the socket that the service supervisor (aglaunchd) handed to this process,
// when there is one: the environment variable kLaunchdSocketsVariable names the process it is
// meant for and lists the sockets as "for=<pid>;<service>=<fd>;...". It is read once per process,
// only by that pid, and then removed from the environment, so programs this one starts do not
// take the sockets for their own. Otherwise it binds socketPathForService() itself (mode 0666: any
// local user may connect; admission is the delegate's decision), replacing a stale socket file
// that nobody listens on, and refusing to start when another process already listens.
//
// Admission of an accepted peer, in order:
// 1. off the listener's queue (on the global queue), the identity of the peer's executable
//    (device, inode) is noted and the code-signing service, when one is set, reads the executable
//    ahead of the check (its digest is cached by file identity, bounded in size and in time);
// 2. on the listener's own serial queue, one connection at a time, the delegate decides: one that
//    accepts configures and resumes the connection and returns true; one that refuses returns
//    false, and the connection is invalidated without ever being resumed;
// 3. the executable's identity and the process's start time are compared with what step 1 noted:
//    a peer that ran another program meanwhile (exec keeps the pid) is refused after all;
// 4. the connection sends its hello; only frames after the echo, written by that process, count.
// A peer whose process cannot be looked at is refused; an unprivileged listener compares only the
// start of a peer of another user, whose executable it cannot see (its delegate cannot check that
// peer's code either).
//
// Out of descriptors, a pending connection is accepted and closed at once (fs::acceptConnection).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/codesign/SecTask.h"
#include "platform/runloop/RunLoop.h"
#include "platform/xpc/Connection.h"

namespace platform::xpc {

inline constexpr const char* kLaunchdSocketsVariable = "AG_LAUNCHD_SOCKETS";

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<Connection>& connection)>;

  static Result<std::shared_ptr<Listener>> forService(const std::string& serviceName);
  ~Listener();

  void setDelegate(Delegate delegate);
  // The code-signing service whose cache the admission fills before the delegate runs.
  void setCodeSigning(std::shared_ptr<codesign::CodeSigning> codeSigning);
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
  void admit(std::shared_ptr<Connection> connection, std::function<void()> sendHello);
  std::string service_;
  int fd_;
  bool adopted_;
  bool resumed_ = false;
  dispatch::Queue queue_;
  std::mutex mu_;
  Delegate delegate_;
  std::shared_ptr<codesign::CodeSigning> codeSigning_;
  runloop::FdSource source_;
};

// The descriptor the supervisor handed over for a service, or -1.
int adoptedSocketFor(const std::string& serviceName);

}  // namespace platform::xpc
