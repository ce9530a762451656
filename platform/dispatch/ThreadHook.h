// What every thread the platform starts does first (the workers of the pool, the pool's and the
// timers' helper threads, the run loops' own threads, the child-process watchers, the file-event
// and URL threads): it gets an alternate signal stack of kThreadSignalStackSize bytes above a
// guard page, so that a handler of a fatal signal still runs when the thread has overflowed its
// own stack, and then it calls the installed start hook. A crash reporter uses the hook to give
// each thread what else it needs at a crash; the hook runs on the new thread and must not block.
//
// Thread-safety: the hook may be set from any thread; threads started afterwards see it.
#pragma once

#include <cstddef>

namespace platform::dispatch {

inline constexpr size_t kThreadSignalStackSize = 0x20000;

using ThreadStartHook = void (*)();

void setThreadStartHook(ThreadStartHook hook);
ThreadStartHook threadStartHook();

// Called first on each thread the platform starts: the alternate signal stack, then the hook.
void runThreadStartHook();

// Gives the calling thread an alternate signal stack of kThreadSignalStackSize bytes above a
// guard page unless it has one at least that large; released when the thread ends. False when
// the thread has none afterwards.
bool installThreadSignalStack();

}  // namespace platform::dispatch
