// Main-queue helpers of the channel: run a block there (inline when already there), and the
// confinement check of debug builds.
#pragma once

#include <cassert>
#include <functional>

#include "platform/dispatch/Queue.h"

inline void ZULPelagonRunOnMain(std::function<void()> block) {
  platform::dispatch::Queue main = platform::dispatch::Queue::main();
  if (main.isCurrent()) {
    block();
  } else {
    main.async(std::move(block));
  }
}

inline void ZULPelagonRunOnMainSync(const std::function<void()>& block) {
  platform::dispatch::Queue main = platform::dispatch::Queue::main();
  if (main.isCurrent()) {
    block();
  } else {
    main.sync(block);
  }
}

// State confined to the main queue asserts it in debug builds.
#define ZUL_ASSERT_MAIN_QUEUE() assert(::platform::dispatch::Queue::main().isCurrent())
