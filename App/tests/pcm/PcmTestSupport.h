// What the parental-control mode's in-process tests share: turning the main run loop.
#pragma once

#include <functional>

#include "platform/clock/Clock.h"
#include "platform/runloop/RunLoop.h"

namespace pcmtest {

// Turns the main run loop until pred holds, for at most 10 s on the platform clock.
inline bool spinUntil(const std::function<bool()>& pred) {
  return platform::runloop::RunLoop::main().runUntil(pred, platform::clock::now() + platform::clock::seconds(10));
}

}  // namespace pcmtest
