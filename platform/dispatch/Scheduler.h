// Internal to platform/dispatch: the one thread that waits for the deadlines of after() blocks and
// dispatch timers on the current clock, and hands each due entry on in deadline order (entries with
// equal deadlines in the order they were added). With a virtual clock, due entries are handed on by
// the thread that advances the clock, before advance() returns.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/clock/Clock.h"

namespace platform::dispatch::detail {

// fire runs without scheduler locks held; it must not block. Returns an id for cancel().
uint64_t scheduleAt(clock::TimePoint deadline, std::function<void()> fire);
// Drops an entry that has not fired yet (no effect otherwise).
void cancelScheduled(uint64_t id);
// Makes the scheduler now if it is not made yet.
void startScheduler();

}  // namespace platform::dispatch::detail
