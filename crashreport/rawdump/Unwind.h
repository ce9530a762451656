// The calling thread's own frames through the toolchain's unwinder (the unwind tables every
// image carries), which names the callers of code built without frame pointers, such as the C
// library's, where the frame-pointer walk of MachineContext.h stops.
//
// Safe inside a signal handler on this system: the unwinder finds an address's tables through the
// loader's lock-free lookup, takes no lock and does not allocate once it has run one time
// (fnc_unwind_prepare, at install). Its memory reads are not checked, so a stack it cannot make
// sense of may make it fault: the walk runs under a guard, and the fatal-signal handler hands such
// a fault back to the walk (fnc_unwind_recover), which then reports no frames.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

// Runs the unwinder once, outside any signal handler, so that its one-time set-up is done.
void fnc_unwind_prepare();

// The frames of the code that the current signal interrupted, whose user context is uc: its
// instruction pointer first, then the callers' return addresses, each frame above the one before
// it. Without a signal context (uc null) the frames start at the first one whose frame lies above
// stackPointer. Returns how many were written (at most capacity); 0 when the unwinder could not
// reach the interrupted frame or faulted.
int fnc_unwind_frames(const ucontext_t* uc, uint64_t stackPointer, uint64_t* frames, int capacity);

// Called first by a fatal-signal handler: when the calling thread faulted inside a guarded walk,
// this returns into the walk (and does not return here).
void fnc_unwind_recover();
