// Holding every other thread of the process still for a moment, and letting them go again.
//
// Linux has no call that suspends another thread, so the threads are parked with signals:
// suspendOtherThreads() lists the threads of the process (the task folder of /proc/self), sends
// each one but the caller the suspend signal (SIGRTMIN + 6) and waits until each has answered that
// it is parked; a parked thread waits in sigsuspend() inside the signal handler until
// resumeOtherThreads() sends the resume signal (SIGRTMIN + 7). Rounds are numbered: a suspend
// signal that reaches a thread after its round ended (the thread had the signal blocked) returns at
// once, so a thread can never stay parked after the resume.
//
// What the caller must keep to:
// - Between the two calls the calling thread may only do what takes no lock and allocates nothing
//   (a parked thread may hold the allocator's lock or any other): sleepNanoseconds() is fine.
// - A thread that blocks the suspend signal (for example one that reads its signals through a
//   signalfd) is not parked: the suspend waits at most kAckTimeout for the answers and counts only
//   the parked threads.
// - A parked thread's interrupted system call is restarted where the kernel allows it (SA_RESTART);
//   calls the kernel never restarts after a handler (poll, epoll_wait, nanosleep, sem_timedwait and
//   their kin) return EINTR, which their callers must take as "try again".
//
// Thread-safety: one round at a time in the process; a second suspendOtherThreads() while a round
// is in progress parks nothing and answers none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace thread_parking {

inline constexpr std::chrono::milliseconds kAckTimeout{50};

// Parks every other thread; answers how many were parked, none when a round is already running.
// taskFolder: where the threads are listed ("/proc/self/task").
std::optional<size_t> suspendOtherThreads(const std::string& taskFolder = "/proc/self/task");
// Ends the round (no effect without one).
void resumeOtherThreads();

// The signal numbers in use.
int suspendSignal();
int resumeSignal();

}  // namespace thread_parking
