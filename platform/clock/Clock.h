// The one clock every timer and every timed wait of the system reads.
//
// Two readings: monotonic time (now(), for deadlines, intervals and time-outs) and wall-clock time
// (wallNow(), for dates shown or stored). The process has one current clock, the system clock by
// default. Tests install a VirtualClock (ScopedClock) whose time stands still until the test calls
// advance(); a 86400 s timer then fires in a test that takes milliseconds.
//
// Timed waits: every wait with a time-out goes through waitUntil()/waitFor() below (dispatch
// semaphores and groups, operation queues, run loops and timer threads all do). With the system
// clock it is a condition-variable wait with a steady-clock deadline; with a virtual clock the
// deadline is reached only when the test advances the clock far enough. Whenever the time moves
// (advance) or the current clock is replaced, every waiter wakes and re-reads the clock, and every
// subscriber of onTimeChange() is called, so event loops that sleep in the kernel (the run loop)
// recompute their next deadline.
//
// Time points of the virtual clock are steady_clock time points too (it starts at the real
// monotonic and wall time unless told otherwise), so a deadline computed before a clock swap stays
// meaningful after it.
//
// Thread-safety: all functions may be called from any thread. Do not hold a lock of your own that
// a waiter of waitUntil() also uses while calling VirtualClock::advance() or setCurrent(): they
// take each waiter's lock briefly to wake it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::clock {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Seconds as a Duration: seconds(0.5), seconds(86400).
constexpr Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;
  // True for a clock whose time moves only when told to (waiters never time out on their own).
  virtual bool isVirtual() const { return false; }
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

class VirtualClock final : public Clock {
 public:
  VirtualClock();  // starts at the real monotonic and wall time of this moment
  VirtualClock(TimePoint start, WallTime wallStart);

  TimePoint now() const override;
  WallTime wallNow() const override;
  bool isVirtual() const override { return true; }

  // Moves both readings forward by d (negative durations are ignored) and wakes every waiter and
  // time-change subscriber. Dispatch timers and after() blocks that are due are handed to their
  // queues before advance() returns, in deadline order; run-loop timers fire on their run loop's
  // thread the next time it turns (at once when it is running on another thread). A repeating
  // timer that missed several intervals fires once and is rescheduled to its next interval after
  // the new time, as real timers do after a stall; advance one interval at a time to see each tick.
  void advance(Duration d);
  // Sets the wall reading only (a change of the system date); monotonic time does not move.
  void setWallTime(WallTime t);

 private:
  std::atomic<int64_t> mono_;  // steady_clock ticks (ns)
  std::atomic<int64_t> wall_;  // system_clock ticks since the epoch (ns)
};

// The current clock of the process and shortcuts for its readings.
std::shared_ptr<Clock> current();
TimePoint now();
WallTime wallNow();
// Replaces the current clock (null restores the system clock) and wakes every waiter.
void setCurrent(std::shared_ptr<Clock> clock);

// Installs a clock for the lifetime of the object, then restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

// Waits on cv (lock held on entry and on return) until pred() is true or the current clock reaches
// deadline; returns pred(). pred is evaluated with the lock held. Spurious wake-ups are absorbed.
// The caller must not hold any other lock that advance() could need (see above).
bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
               const std::function<bool()>& pred);
// The same with the deadline now() + timeout.
bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
             const std::function<bool()>& pred);

// Waits until fd reports one of `events` (poll(2) flags) or the current clock reaches deadline, for
// reads and writes that a timed exchange with another process must not let hang (a virtual clock
// ends the wait when advanced past the deadline). Returns the descriptor's revents (> 0), 0 when
// the deadline came first, or -1 with errno set.
int pollUntil(int fd, short events, TimePoint deadline);

// Calls fn (on the thread that moved the time or swapped the clock) after every advance() and
// every setCurrent(), for as long as the returned subscription lives. fn must be short and must
// not call back into advance(), setCurrent(), waitUntil() or onTimeChange(); reading now() is fine.
// After the subscription is destroyed (or reset) fn is not running and is never called again.
class TimeChangeSubscription {
 public:
  TimeChangeSubscription() = default;
  explicit TimeChangeSubscription(uint64_t id) : id_(id) {}
  TimeChangeSubscription(TimeChangeSubscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  TimeChangeSubscription& operator=(TimeChangeSubscription&& o) noexcept;
  ~TimeChangeSubscription() { reset(); }
  void reset();

 private:
  uint64_t id_ = 0;
};
[[nodiscard]] TimeChangeSubscription onTimeChange(std::function<void()> fn);

}  // namespace platform::clock
