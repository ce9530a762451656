// The start hook of the platform's own threads: every thread that dispatch starts (the workers of
// the pool, the pool's and the timers' helper threads) calls the installed hook before it does
// anything else. A crash reporter uses it to give each thread what it needs at a crash (an
// alternate signal stack); the hook runs on the new thread and must not block.
//
// Thread-safety: the hook may be set from any thread; threads started afterwards see it.
#pragma once

namespace platform::dispatch {

using ThreadStartHook = void (*)();

void setThreadStartHook(ThreadStartHook hook);
ThreadStartHook threadStartHook();

// Called first on each thread the platform starts.
void runThreadStartHook();

}  // namespace platform::dispatch
