// Hopping to the main queue: at once when the caller is on the main thread, else submitted.
#pragma once

#include <functional>

#include "platform/dispatch/Queue.h"

namespace dorn_http {

inline bool onMainThread() { return platform::dispatch::Queue::main().isCurrent(); }

inline void toMainQueue(std::function<void()> block) {
  if (onMainThread())
    block();
  else
    platform::dispatch::Queue::main().async(std::move(block));
}

inline void syncToMainQueue(const std::function<void()>& block) {
  if (onMainThread())
    block();
  else
    platform::dispatch::Queue::main().sync(block);
}

}  // namespace dorn_http
