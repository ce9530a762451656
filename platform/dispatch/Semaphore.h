// A counting semaphore whose timed waits read the current clock (platform::clock), so a test with a
// virtual clock reaches a 30 s time-out by advancing it.
//
// signal() adds one and wakes one waiter; wait() takes one, blocking while the count is zero.
// Waiters are not woken in any particular order. A worker of the global queue that blocks in
// wait() lets the pool start another worker, so waiting there is safe.
//
// Thread-safety: every member may be called from any thread. A Semaphore is a handle; copies share
// the count (so blocks can capture it by value).
#pragma once

#include <memory>

#include "platform/clock/Clock.h"

namespace platform::dispatch {

class Semaphore {
 public:
  explicit Semaphore(long initialValue = 0);

  void signal() const;
  void wait() const;
  // True when a unit was taken, false when the deadline came first.
  bool waitFor(clock::Duration timeout) const;
  bool waitUntil(clock::TimePoint deadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
