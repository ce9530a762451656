// Dispatch queues: the main queue, the global queue and serial queues.
//
// Ordering guarantees:
// - A serial queue runs its blocks one at a time, in the order async()/sync() handed them in (the
//   order of the calls as the queue's lock sees them; calls from one thread keep that thread's
//   order). A block may run on any worker thread of the global pool (a sync() block also on the
//   thread that called sync(), see below); consecutive blocks may run on different threads, but
//   each block happens-before the next.
// - The main queue is a serial queue whose blocks run on the thread of the installed driver (the
//   main run loop in daemons and tests, the GUI's event loop in the application) when that driver
//   calls drainMainQueue(). Without a driver, blocks wait until one drains them.
// - The global queue is concurrent: its blocks start in submission order but run in parallel, on
//   an elastic pool of worker threads. The pool grows when every worker is busy and a block waits
//   (at once up to the number of processors, beyond that only for workers that are blocked: in one
//   of our waits, or asleep in the kernel while no block was taken for a short while), so a block
//   that blocks for 30 s never starves the others, and work that computes gets no more threads
//   than there are processors. Idle workers retire after a few seconds.
// - sync() runs the block on the queue and returns after it finished (on the global queue it runs
//   inline on the calling thread; on a serial queue with nothing queued or running it does too, as
//   the queue's block, and what is posted to the queue meanwhile runs after it). An exception
//   thrown by a sync block is rethrown to the caller.
// - sync() on a serial queue (or the main queue) from a block already running on it, directly or
//   through a chain of sync() calls, would deadlock: it is refused with a DispatchError instead.
// - after(delay) hands the block to the queue when the current clock (platform::clock) reaches
//   now + delay; blocks with the same deadline are handed over in the order after() was called.
// - An exception escaping an async block is reported on stderr and dropped; the queue goes on. A
//   platform exception (platform/exception) is uncaught instead: its handler runs, then abort().
//
// Thread-safety: every function may be called from any thread. A Queue is a cheap handle; copies
// refer to the same queue. Pending blocks keep their queue alive.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/clock/Clock.h"

namespace platform::dispatch {

using Block = std::function<void()>;
using clock::Duration;
using clock::TimePoint;

// A dispatch call that would deadlock or misuse a primitive (sync on the current queue, leave
// without enter, ...).
class DispatchError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Queue {
 public:
  enum class Kind { Main, Global, Serial };

  // The main queue (label "main").
  static Queue main();
  // The global concurrent queue (label "global"). Every priority of the platform maps onto it.
  static Queue global();
  // A new serial queue.
  static Queue serial(std::string label);

  Kind kind() const;
  const std::string& label() const;

  void async(Block block) const;
  void sync(const Block& block) const;
  // Runs the block on the calling thread as the queue's block, as if async() had handed it in,
  // when the serial queue is idle (nothing queued or running); true then. What is posted to the
  // queue meanwhile runs after it. An exception escaping the block is treated as async() treats
  // it. False, running nothing, when the queue is busy or is not a serial queue (the main queue
  // neither): the caller hands the block over as it would have.
  bool runIfIdle(const Block& block) const;
  void after(Duration delay, Block block) const;
  void afterDeadline(TimePoint deadline, Block block) const;

  // True when the calling thread is running a block of this queue. For the main queue: the calling
  // thread is the main thread (the thread of the main queue's driver; before any driver ran, the
  // process's initial thread). For the global queue: the thread is one of its workers running a
  // block. A block that a serial queue runs because of sync() counts for that queue only.
  bool isCurrent() const;

  // Queue-specific data: a non-owning context pointer stored under a key (the key's address is what
  // counts). getSpecific(key) reads it from the queue whose block the calling thread is running
  // (nothing outside a queue's block, except the main queue's data on the main thread).
  void setSpecific(const void* key, void* context) const;
  void* specific(const void* key) const;
  static void* getSpecific(const void* key);

  bool operator==(const Queue& other) const { return impl_ == other.impl_; }

  struct Impl;
  explicit Queue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::dispatch
