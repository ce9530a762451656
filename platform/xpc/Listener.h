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
// 1. the peer is who the kernel says connected (SO_PEERCRED, and a pidfd of that process where the
//    kernel has one): nothing it sends names it. A peer in another user or pid namespace than this
//    process's is refused at once: in a namespace of its own a process may forge the sender of what
//    it writes, and its ids mean nothing here;
// 2. off the accepting thread, the identity of the peer's executable (device, inode) is noted and
//    the code-signing service, when one is set, reads the executable ahead of the check (its digest
//    is cached by file, bounded in size and in time);
// 3. the delegate decides: one that accepts configures and resumes the connection and returns
//    true; one that refuses returns false, and the connection is invalidated without ever being
//    resumed. A delegate that admits by code signature (codesign::CodeSigning::validate) also has
//    the kernel's word that the peer's user cannot take it over (checkCannotBeTakenOver), and asks
//    again before acting on each call (CodeSigning::recheck): after admission the connection is
//    the delegate's to guard;
// 4. the executable's identity and the process's start time are compared with what step 2 noted,
//    and the pidfd must still name a live process with the pid: a peer that ran another program
//    meanwhile (exec keeps the pid), or one that is gone, is refused after all;
// 5. the connection sends its hello; only frames after the echo, written by that process, count.
// Steps 2 to 5 of one user's peers run one after another, in the order they connected; those of
// different users run side by side, so no user's admissions wait behind another's. At most
// kMaxAdmissionsPerUser connections of one user wait for (or are in) admission; more are closed at
// once. The delegate may therefore be called concurrently, for different users. The listener's own
// refusals are logged for each user at most once in kRefusalLogInterval (the next line after it says
// how many were left out), so a user who connects again and again cannot grow the log.
// A peer whose process cannot be looked at is refused; an unprivileged listener compares only the
// start of a peer of another user, whose executable it cannot see (its delegate cannot check that
// peer's code either).
//
// Out of descriptors, a pending connection is accepted and closed at once (fs::acceptConnection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/codesign/SecTask.h"
#include "platform/log/Log.h"
#include "platform/runloop/RunLoop.h"
#include "platform/xpc/Connection.h"

namespace platform::xpc {

inline constexpr const char* kLaunchdSocketsVariable = "AG_LAUNCHD_SOCKETS";
// Connections of one user that may wait for, or be in, admission at a time.
inline constexpr size_t kMaxAdmissionsPerUser = 16;
// A user's refused connections are logged at most once in this interval.
inline constexpr std::chrono::seconds kRefusalLogInterval{60};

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
  // The connections accepted and not yet admitted or refused.
  size_t pendingAdmissions() const;
  const std::string& serviceName() const { return service_; }
  // Whether the socket came from the supervisor.
  bool adopted() const { return adopted_; }
  std::string description() const;

  Listener(std::string service, int fd, bool adopted);

 private:
  struct Pending {
    std::shared_ptr<Connection> connection;
    std::function<void()> sendHello;
  };
  // One user's connections waiting for admission, admitted one at a time.
  struct Lane {
    std::deque<Pending> waiting;
    bool running = false;    // a task works through this lane
    bool admitting = false;  // it has taken one off `waiting` and is admitting it
    size_t count() const { return waiting.size() + (admitting ? 1 : 0); }
  };
  void onAcceptable();
  void enqueue(Pending pending);
  void runLane(uid_t uid);
  void admit(const Pending& pending);
  // Writes line for uid's refused connection when the rate limit lets it through.
  void logRefusal(uid_t uid, const std::string& line);
  std::string service_;
  int fd_;
  bool adopted_;
  bool resumed_ = false;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int delegating_ = 0;  // delegate calls running
  Delegate delegate_;
  std::shared_ptr<codesign::CodeSigning> codeSigning_;
  std::map<uid_t, Lane> lanes_;
  log::RateLimit refusals_{kRefusalLogInterval};
  runloop::FdSource source_;
};

// The descriptor the supervisor handed over for a service, or -1.
int adoptedSocketFor(const std::string& serviceName);

}  // namespace platform::xpc
