// Reading another thread of this process while it stands still. Linux has no call that suspends
// a thread and reads its registers, so the reader asks the thread to park itself: it sends the
// dump signal (a real-time signal, chosen at install) to that one thread; the thread's handler
// copies the registers of the interrupted code into a shared slot, says so through a futex and
// waits, with a time limit, until the reader releases it. Before it says so it walks its own
// stack with the unwinder (Unwind.h), which reads the frames of code without frame pointers. Meanwhile the reader walks the parked
// thread's stack with safe reads. A thread that blocks the signal, or sleeps where signals wait,
// does not answer within the reader's limit and is read without registers.
//
// Everything here is safe inside a signal handler except fnc_park_install_handler, which runs at
// install. One slot exists per process: a reader takes it first (fnc_park_acquire), and a crash
// may take it from a reader that holds it too long.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crashreport/rawdump/MachineContext.h"

// Installs the dump signal's handler; false when sigaction fails.
bool fnc_park_install_handler(int signo);
// The dump signal, or 0 before install.
int fnc_park_signal();

// Exclusive use of the slot, waiting at most timeoutNs; with steal, a slot still held then is
// taken anyway (the crash path). False when the slot was not obtained.
bool fnc_park_acquire(int64_t timeoutNs, bool steal);
void fnc_park_relinquish();

// Parks the thread and copies its registers into ctx and, with frames (capacity kFNCFrameCapacity)
// and frameCount, the frames the thread walked itself with the unwinder before it stood still (0
// when it could not); false when the thread did not answer within timeoutNs (or the signal could
// not be sent). A parked thread stays parked until released, or until its own limit (a few
// seconds) runs out.
bool fnc_park_thread(int32_t tid, int64_t timeoutNs, fnc_mcontext64* ctx, uint64_t* frames = nullptr,
                     int32_t* frameCount = nullptr);
void fnc_park_release(int32_t tid);
// Offers the thread an alternate signal stack (size bytes at stack) through the dump signal: the
// thread takes it when it has none that large. 1 when taken, 0 when the thread has one, -1 when it
// did not answer within timeoutNs or blocks the signal (then it is not asked); the stack is then
// not in use. One offer at a time; not for use inside a signal handler.
int fnc_park_offer_stack(int32_t tid, void* stack, size_t size, int64_t timeoutNs);

// The tid currently parked in the slot, or 0.
int32_t fnc_park_parked_tid();

// The process's threads from the kernel's task list, the main thread first; returns how many were
// written (at most max), or -1 when the list cannot be read.
int fnc_list_threads(int32_t* tids, int max);
// The thread's name (at most 15 characters on Linux) into buffer; false when it cannot be read.
bool fnc_read_thread_name(int32_t tid, char* buffer, size_t size);
