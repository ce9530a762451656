// A repeating dispatch timer: its handler runs on a queue at once when started and then every
// interval, on the current clock (platform::clock).
//
// Ordering: ticks are due at start, start + interval, start + 2 * interval, ... (never earlier).
// The handler never runs concurrently with itself, even on the global queue: a tick that comes
// while the previous handler is still pending or running is merged into it, and a timer that
// missed several ticks (a stall, or a virtual clock advanced by many intervals) runs once and goes
// on with the next tick after the present time. The leeway is how late a tick may be; ticks are
// handed to the queue at their deadline, so the leeway is kept but never used to fire early.
//
// cancel(): waits for a handler that is running on another thread, so that after cancel() returns
// the handler is not running and never runs again (do not hold a lock the handler needs while
// cancelling). Called from the handler itself it returns at once. Destroying the timer cancels it.
// start() after cancel(), or a second start(), does nothing.
//
// Thread-safety: every member may be called from any thread, the handler included.
#pragma once

#include <memory>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class DispatchTimer {
 public:
  DispatchTimer(Queue queue, Duration interval, Duration leeway, Block handler);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  void start();
  void cancel();
  bool isCancelled() const;
  Duration interval() const;
  Duration leeway() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
