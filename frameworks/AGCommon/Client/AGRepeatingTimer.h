// The shared framework's repeating-timer helper: a handler run on a queue every interval, on the
// platform clock (a virtual clock in tests), first one interval after scheduling; fire() runs it
// once at once, on the calling thread, without changing the schedule.
//
// Ticks are due at start + k * interval; a timer that fell behind (a stall, a virtual clock moved by
// several intervals) runs once and goes on with the next tick after the present time. invalidate()
// (or the last reference going away) stops it; a tick already handed to the queue is dropped.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/Queue.h"

class AGRepeatingTimer : public std::enable_shared_from_this<AGRepeatingTimer> {
 public:
  static std::shared_ptr<AGRepeatingTimer> scheduledTimer(platform::clock::Duration interval,
                                                          platform::dispatch::Queue queue,
                                                          std::function<void()> handler);
  ~AGRepeatingTimer();

  void fire();
  void invalidate();
  bool isValid() const;
  platform::clock::Duration interval() const { return interval_; }

  AGRepeatingTimer(platform::clock::Duration interval, platform::dispatch::Queue queue, std::function<void()> handler);

 private:
  void scheduleNext();
  const platform::clock::Duration interval_;
  platform::dispatch::Queue queue_;
  std::function<void()> handler_;
  mutable std::mutex mu_;
  bool valid_ = true;
  platform::clock::TimePoint next_;
};
