// A registry of repeating timers on a dispatch queue (the global queue by default): each fires at
// once when added and then every interval, with a leeway of one hundredth of the interval.
//
// Identifiers: addTimerWithInerval() answers a number that names that one timer for as long as the
// registry lives; numbers are never given twice, so removing a timer that is already gone (or an
// identifier never given) does nothing and can never cancel another timer. An interval that is not
// a positive finite number of seconds (or too long to count in nanoseconds) creates no timer and
// answers all ones.
//
// Thread-safety: every member may be called from any thread, a timer's own block included;
// removeTimer() returns once that timer's block is not running and will not run again (called from
// the block itself it returns at once).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/Queue.h"

class GCDTimerMgr {
 public:
  static constexpr uint64_t kInvalidTimer = ~uint64_t(0);

  // The process-wide registry on the global queue.
  static GCDTimerMgr& getInstance();

  explicit GCDTimerMgr(platform::dispatch::Queue queue = platform::dispatch::Queue::global());
  ~GCDTimerMgr();
  GCDTimerMgr(const GCDTimerMgr&) = delete;
  GCDTimerMgr& operator=(const GCDTimerMgr&) = delete;

  uint64_t addTimerWithInerval(double seconds, std::function<void()> block);
  void removeTimer(uint64_t timerId);
  size_t timerCount() const;

 private:
  platform::dispatch::Queue queue_;
  mutable std::mutex mu_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::shared_ptr<platform::dispatch::DispatchTimer>> timers_;
};
