// What the application knows of its link to the daemon, and the background retry that restores it.
//
// The state is Unknown until something is learnt; Reachable after a connection test the daemon
// answered "OK"; Unreachable after a message could not be delivered, the current connection was
// interrupted (the daemon went away), or a connection test failed. Each change is posted on the
// main queue as the local notification kAGDaemonLinkDidChangeNotification (object: the new state as
// a number), so the pages can tell the user that the protection service is not running and ask
// again once it is back.
//
// While the link is unreachable and a tester is set (the program sets one at start; tests may set
// their own), a retry runs on a global queue every retry interval (platform clock): the tester
// makes a new connection and runs the connection test; the first answer makes the link reachable.
// Before the first retry of an outage the helper is asked to bring the daemon's job up (as start-up
// does), through the helper poke when one is set.
//
// shared() is the link the application's composition root built and installed (AGAppLink) for
// the pages that follow it; it builds nothing, and a call before one is installed throws
// std::logic_error. The XPC manager and its senders report to the link they were given.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock/Clock.h"

inline constexpr std::string_view kAGDaemonLinkDidChangeNotification = "AGDaemonLinkDidChangeNotification";

class AGDaemonLink : public std::enable_shared_from_this<AGDaemonLink> {
 public:
  enum class State : int64_t { Unknown = 0, Reachable = 1, Unreachable = 2 };
  static constexpr double kRetrySeconds = 5.0;

  static constexpr const char* kInstalledName = "AGDaemonLink";
  // The installed link (std::logic_error when none is).
  static AGDaemonLink& shared();

  AGDaemonLink() = default;
  ~AGDaemonLink();

  State state() const;
  bool isUnreachable() const { return state() == State::Unreachable; }

  void reportUnreachable(const std::string& reason);
  void reportReachable();

  // One test of the link: true when the daemon answered "OK". Setting one starts the retries of
  // an outage (at once when the link is already unreachable).
  void setTester(std::function<bool()> tester);
  // Asks the helper to bring the daemon's job up (once per outage, before its first retry).
  void setHelperPoke(std::function<void()> poke);
  void setRetryInterval(platform::clock::Duration interval);
  // Retries that ended so far (for tests and the log).
  uint64_t retries() const;

 private:
  void changeTo(State state, const std::string& reason);
  void scheduleRetryLocked();
  void retry(uint64_t outage);

  mutable std::mutex mu_;
  State state_ = State::Unknown;
  std::function<bool()> tester_;
  std::function<void()> helperPoke_;
  platform::clock::Duration interval_ = platform::clock::seconds(kRetrySeconds);
  bool retryScheduled_ = false;
  bool helperAsked_ = false;
  uint64_t outage_ = 0;  // counts outages; a retry scheduled for an earlier one does nothing
  uint64_t retries_ = 0;
};
