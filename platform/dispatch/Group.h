// A dispatch group: counts outstanding work and tells when all of it is done.
//
// enter() adds one, leave() takes one away (leave() below zero throws DispatchError). async(queue,
// block) enters, runs the block on the queue and leaves. notify(queue, block) hands block to the
// queue once the count is zero: at once when it is zero now, otherwise when the last leave() comes;
// notify blocks go out in the order they were registered. wait() blocks until the count is zero;
// the timed forms read the current clock and return false when the deadline came first.
//
// Thread-safety: every member may be called from any thread. A Group is a handle; copies share the
// count.
#pragma once

#include <memory>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class Group {
 public:
  Group();

  void enter() const;
  void leave() const;
  void async(const Queue& queue, Block block) const;
  void notify(const Queue& queue, Block block) const;
  void wait() const;
  bool waitFor(Duration timeout) const;
  bool waitUntil(TimePoint deadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
