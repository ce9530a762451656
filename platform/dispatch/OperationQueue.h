// An operation queue: operations (blocks) run on the global pool, at most
// maxConcurrentOperationCount at a time (1 makes it serial).
//
// Ordering: operations start in the order they were added. With a maximum of 1 each operation
// finishes before the next starts (happens-before); with more they run concurrently.
//
// - addOperation() returns the operation, or null when the queue was stopped (stop() or the
//   destructor): nothing is queued after a stop.
// - cancelAllPending() removes every operation that has not started (they never run and count as
//   finished) and marks the running ones cancelled (isCancelled(); they run on to their end).
// - setSuspended(true): no further operation starts; running ones finish. setSuspended(false)
//   starts the waiting ones again.
// - waitUntilAllFinished() blocks until no operation is pending or running (while suspended with
//   pending operations it waits for a resume). Called from one of this queue's own operations it
//   would wait for itself: that is refused with a DispatchError.
// - stop(): refuses further adds, resumes, cancels the pending operations and waits for the
//   running ones (called from one of them, for all but that one). The destructor stops.
// - operationCount(): pending plus running operations.
// - isCurrent(): the calling thread runs one of this queue's operations (a wait for the queue
//   from there would wait for itself).
// - current(): a handle on the queue whose operation the calling thread runs (the innermost one),
//   empty outside every operation queue. A handle (also ref()) does not keep the queue alive: once
//   the queue is stopped or destroyed, adding through it fails.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

namespace detail {
struct OperationAccess;
}

class Operation {
 public:
  explicit Operation(Block block) : block_(std::move(block)) {}
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }
  bool isExecuting() const { return state_ == State::Executing; }
  bool isFinished() const { return state_ == State::Finished; }

 private:
  friend struct detail::OperationAccess;
  enum class State { Pending, Executing, Finished };
  Block block_;
  std::atomic<bool> cancelled_{false};
  std::atomic<State> state_{State::Pending};
};
using OperationRef = std::shared_ptr<Operation>;

class OperationQueueRef;

class OperationQueue {
 public:
  static constexpr int kUnlimited = -1;

  explicit OperationQueue(std::string name = {}, int maxConcurrentOperationCount = kUnlimited);
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const;
  void setMaxConcurrentOperationCount(int count);  // < 1 means unlimited
  int maxConcurrentOperationCount() const;

  OperationRef addOperation(Block block);
  // Adds an operation made by the caller; false when stopped (or the operation was added before).
  bool addOperation(const OperationRef& operation);
  void cancelAllPending();
  void waitUntilAllFinished();
  void setSuspended(bool suspended);
  bool isSuspended() const;
  size_t operationCount() const;
  // True when the calling thread is running one of this queue's operations.
  bool isCurrent() const;
  OperationQueueRef ref() const;
  static OperationQueueRef current();
  void stop();
  bool isStopped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A handle on an operation queue that does not keep it alive (see OperationQueue::current()).
class OperationQueueRef {
 public:
  OperationQueueRef() = default;
  explicit operator bool() const { return !state_.expired(); }
  // Queues the block; false when the queue is gone or stopped (the block is then dropped).
  bool addOperation(Block block) const;
  // The queue's name ("" when it is gone).
  std::string name() const;
  bool operator==(const OperationQueueRef& o) const { return !state_.owner_before(o.state_) && !o.state_.owner_before(state_); }

 private:
  friend class OperationQueue;
  explicit OperationQueueRef(std::weak_ptr<OperationQueue::State> s) : state_(std::move(s)) {}
  std::weak_ptr<OperationQueue::State> state_;
};

}  // namespace platform::dispatch
