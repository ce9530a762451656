// A run loop on epoll: timers on the current clock, readable-fd sources and performed blocks, all
// called on the thread that runs the loop.
//
// Ordering: in each turn the loop first runs the blocks of performBlock() (in the order they were
// given), then, for the main run loop, the main queue's pending blocks, then every timer that is
// due (by fire date; equal dates in the order the timers were added), then the callbacks of the
// descriptors that are readable. There is no order between the kinds beyond that.
//
// Timers: a timer first fires `interval` after it was added. A repeating timer's next fire date is
// its previous one plus the interval; when the loop fell behind (a long callback, a virtual clock
// advanced by several intervals) it fires once and goes on with the next date after the present
// time. An interval of zero or less fires once at the next turn. The loop sleeps until the earliest
// fire date; with a virtual clock it sleeps until the test advances the clock (which wakes it).
//
// Fd sources: the callback runs while the descriptor is ready for what the source watches
// (level-triggered): readable by default, writable when asked. The form with events gets what is
// ready (kFdReadable, kFdWritable; a hang-up or an error counts as both, so reader and writer see
// it, whatever is watched), and setEvents() changes what is watched (0 watches nothing but
// hang-ups and errors). The loop does not own the descriptor: remove the source before closing it.
//
// Removal: after Timer::invalidate() or FdSource::remove() returns, the callback is not running
// and never runs again, even when it was already due in the current turn; called from another
// thread while the callback runs, they wait for it to return (called from the callback itself they
// return at once).
//
// Running: run() turns until stop(); runUntil() also returns as soon as its predicate holds
// (checked before each sleep) or the clock reaches the deadline. A loop is run by one thread at a
// time and not re-entered from its own callbacks (both refused with std::logic_error). stop() from
// any thread ends the current (or the next) run.
//
// RunLoop::main() is the main thread's loop. It drives the main queue (platform/dispatch) once it
// is the queue's driver: installAsMainQueueDriver() makes it that when no other driver is
// installed (a program's composition root calls it; the GUI installs its own event loop instead),
// and running the main loop does the same, so a test or tool that runs it needs nothing more. It
// never replaces another driver. RunLoop::current() is the calling thread's loop, made on first
// use (the main loop on the main thread). RunLoop::background() runs on a thread of its own for the
// whole process, for descriptors and timers that no thread of the program owns (sockets of the
// XPC layer and of the notifications); its callbacks must not block.
//
// Observers: addObserver() calls its callback on the loop's thread at the activities it asks for:
//   kRunLoopEntry          a run (run(), runUntil()) begins
//   kRunLoopBeforeTimers,
//   kRunLoopBeforeSources  a turn begins: the performed blocks, the main queue and the due timers
//                          run next
//   kRunLoopBeforeWaiting  the loop is about to sleep
//   kRunLoopAfterWaiting   the loop woke up: the callbacks of ready descriptors run next
//   kRunLoopExit           the run returns
// So work done by blocks and timers happens after "before sources", work done by descriptor
// callbacks after "after waiting", and an idle loop rests after "before waiting". Observers of one
// activity are called by ascending order, equal orders in the order they were added; one that does
// not repeat is invalidated after its first call. Observer::invalidate() follows the timer's rule.
// A turn of runOnce() reports "before timers", "before sources", "after waiting" (before the
// ready descriptors' callbacks) and ends with "before waiting", as the driving loop goes back to
// its wait. A loop without observers pays one atomic load per activity.
//
// Thread-safety: every member may be called from any thread; handles (Timer, FdSource, Observer)
// too.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/clock/Clock.h"

namespace platform::runloop {

using clock::Duration;
using clock::TimePoint;

class RunLoop;

class Timer {
 public:
  Timer() = default;
  void invalidate() const;
  bool isValid() const;
  Duration interval() const;
  bool repeats() const;

  struct State;
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

enum FdEvents : unsigned { kFdReadable = 1u << 0, kFdWritable = 1u << 1 };

class FdSource {
 public:
  FdSource() = default;
  void remove() const;
  bool isValid() const;
  int fd() const;
  void setEvents(unsigned events) const;

  struct State;
  explicit FdSource(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

enum RunLoopActivity : unsigned {
  kRunLoopEntry = 1u << 0,
  kRunLoopBeforeTimers = 1u << 1,
  kRunLoopBeforeSources = 1u << 2,
  kRunLoopBeforeWaiting = 1u << 5,
  kRunLoopAfterWaiting = 1u << 6,
  kRunLoopExit = 1u << 7,
  kRunLoopAllActivities = 0x0FFFFFFFu,
};

class Observer {
 public:
  Observer() = default;
  void invalidate() const;
  bool isValid() const;
  unsigned activities() const;

  struct State;
  explicit Observer(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

class RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  static RunLoop& main();
  static RunLoop& current();
  static RunLoop& background();

  // fn gets the timer, so a callback can invalidate its own timer.
  Timer addTimer(Duration interval, bool repeats, std::function<void(const Timer&)> fn);
  // Throws std::system_error when epoll refuses the descriptor.
  FdSource addFdSource(int fd, std::function<void()> onReadable);
  FdSource addFdSource(int fd, unsigned events, std::function<void(unsigned ready)> onReady);
  void performBlock(std::function<void()> block);
  // activities: a mask of RunLoopActivity; fn gets the observer and the activity.
  Observer addObserver(unsigned activities, bool repeats, int order,
                       std::function<void(const Observer&, RunLoopActivity)> fn);

  void run();
  // Returns pred() (or true for the deadline form when the deadline was reached), false after
  // stop().
  bool runUntil(const std::function<bool()>& pred);
  bool runUntil(TimePoint deadline);
  bool runUntil(const std::function<bool()>& pred, TimePoint deadline);
  void stop();
  // Wakes the loop for another turn.
  void wakeUp();

  bool isMain() const;
  // The main loop only: becomes the main queue's driver when no driver is installed. True when it
  // is the driver afterwards.
  bool installAsMainQueueDriver();

  // For an event loop of another kind that drives this one (the GUI's, for the main loop): it
  // watches pollDescriptor(), which is readable while the loop has work (a descriptor ready, a
  // wake-up: a block performed, a timer added, a change of time), and calls runOnce() when it is
  // readable and when nextTimeout() has passed. runOnce() is one turn that never sleeps: the
  // performed blocks, the main queue (main loop), the timers due and the descriptors ready now.
  // It returns false, doing nothing, when another thread runs the loop or it is called from one of
  // the loop's own callbacks.
  bool runOnce();
  int pollDescriptor() const;
  // How long until the earliest timer is due: zero when work waits now, none when no timer is
  // scheduled or the clock is virtual (its advance wakes pollDescriptor()).
  std::optional<Duration> nextTimeout() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::runloop
