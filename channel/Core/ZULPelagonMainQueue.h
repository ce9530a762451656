// Main-queue helpers of the channel: the queue hops of the foundation, and the confinement check
// of debug builds.
#pragma once

#include <cassert>

#include "components/DornComponents/Foundation/DornDispatch.h"
#include "platform/dispatch/Queue.h"

// State confined to the main queue asserts it in debug builds.
#define ZUL_ASSERT_MAIN_QUEUE() assert(::platform::dispatch::Queue::main().isCurrent())
