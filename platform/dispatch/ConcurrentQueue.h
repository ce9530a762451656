// A concurrent queue with barriers: plain blocks run side by side on the global pool; a barrier
// block waits until every block handed in before it has finished, runs alone, and holds back every
// block handed in after it until it has finished.
//
// - async()/barrierAsync() hand a block in and return at once.
// - sync()/barrierSync() run the block on the calling thread when its turn comes and return after
//   it; an exception thrown by the block is rethrown to the caller.
// - A plain sync() from a block already running on this queue runs at once (it cannot wait for a
//   barrier handed in after the block it runs inside); a barrierSync() from such a block would wait
//   for itself and is refused with a DispatchError.
// - An exception escaping an async block is reported on stderr and dropped; the queue goes on.
//
// Thread-safety: every member may be called from any thread. A ConcurrentQueue is a cheap handle;
// copies refer to the same queue. Pending blocks keep the queue alive.
#pragma once

#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(std::string label);

  const std::string& label() const;
  void async(Block block) const;
  void barrierAsync(Block block) const;
  void sync(const Block& block) const;
  void barrierSync(const Block& block) const;
  // True when the calling thread is running a block of this queue.
  bool isCurrent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
