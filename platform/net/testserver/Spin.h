// Turning the main run loop in tests until something happened.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/runloop/RunLoop.h"

namespace platform::net::testing {

// Turns the main run loop until pred holds; false after 30 s of real time (60 s with a virtual
// clock, whose time does not move by itself: the loop's own deadline cannot end a wait there, so
// real time does). pred may watch what other threads do (a test server): the loop is woken every
// few milliseconds to look again.
inline bool spinUntil(const std::function<bool()>& pred) {
  auto& loop = runloop::RunLoop::main();
  std::atomic<bool> spinning{true};
  std::thread waker([&] {
    while (spinning) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      loop.wakeUp();
    }
  });
  bool ok;
  if (clock::current()->isVirtual()) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    loop.runUntil([&] { return pred() || std::chrono::steady_clock::now() >= until; });
    ok = pred();
  } else {
    ok = loop.runUntil(pred, clock::now() + clock::seconds(30));
  }
  spinning = false;
  waker.join();
  return ok;
}

// Turns the main run loop for a short while of real time, to see that nothing more happens.
inline void spinBriefly() {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  spinUntil([&] { return std::chrono::steady_clock::now() >= until; });
}

}  // namespace platform::net::testing
