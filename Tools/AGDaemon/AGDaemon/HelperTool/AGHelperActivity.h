// How long the helper stays after its work: it answers the connections that were already waiting
// (the one that made launchd start it, usually) and then exits once it has been idle for a grace
// period, or at the latest after a bound, whatever clients do.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/clock/Clock.h"

class AGHelperActivity {
 public:
  static constexpr platform::clock::Duration kGrace = std::chrono::milliseconds(1000);
  static constexpr platform::clock::Duration kMaxStay = std::chrono::seconds(10);

  // A connection came in.
  void touch();
  // A call began / ended.
  void callBegan();
  void callEnded();

  // Returns when no call is running and nothing happened for grace, or when maxStay has passed
  // since the object was made (the platform clock's time).
  void waitUntilIdle(platform::clock::Duration grace = kGrace, platform::clock::Duration maxStay = kMaxStay);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
  const platform::clock::TimePoint started_ = platform::clock::now();
  platform::clock::TimePoint last_ = started_;
};
