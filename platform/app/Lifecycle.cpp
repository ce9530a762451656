/*
 * Filters lifecycle events through a small set of flags and posts the matching notifications on
 * the default notification centre. The flags are tested and changed under one lock, and the
 * posting follows after it is released, so an observer already sees the new state.
 */
#include "platform/app/Lifecycle.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/notify/NotificationCenter.h"

namespace platform::app {

namespace {

struct State {
  std::mutex mu;
  bool willLaunch = false, didLaunch = false, active = false, terminating = false;
};

State& state() {
  // Never deleted, so the state can still be read while the process exits.
  static State* s = new State();
  return *s;
}

}  // namespace

bool postLifecycleNotification(LifecycleEvent event) {
  std::vector<std::string_view> names;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    switch (event) {
      case LifecycleEvent::WillFinishLaunching:
        if (s.willLaunch || s.terminating) return false;
        s.willLaunch = true;
        names = {kWillFinishLaunching};
        break;
      case LifecycleEvent::DidFinishLaunching:
        if (s.didLaunch || s.terminating) return false;
        // Also marks the "will" step as done, so a WillFinishLaunching arriving afterwards is
        // dropped instead of being posted out of order.
        s.willLaunch = s.didLaunch = true;
        names = {kDidFinishLaunching};
        break;
      case LifecycleEvent::BecomeActive:
        // Activation before the launch has finished is dropped, not queued; the poster has to send
        // it again later.
        if (!s.didLaunch || s.terminating || s.active) return false;
        s.active = true;
        names = {kWillBecomeActive, kDidBecomeActive};
        break;
      case LifecycleEvent::ResignActive:
        if (!s.active || s.terminating) return false;
        s.active = false;
        names = {kWillResignActive, kDidResignActive};
        break;
      case LifecycleEvent::WillTerminate:
        if (s.terminating) return false;
        // From here each further event returns false. The active flag keeps its value, so
        // isApplicationActive() still answers true if the application was active when it
        // terminated.
        s.terminating = true;
        names = {kWillTerminate};
        break;
    }
  }
  // Posted without the lock: observers may ask isApplicationActive().
  for (auto name : names) notify::NotificationCenter::defaultCenter().post(std::string(name));
  return true;
}

bool isApplicationActive() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.active;
}

void resetLifecycleForTesting() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.willLaunch = s.didLaunch = s.active = s.terminating = false;
}

}  // namespace platform::app
