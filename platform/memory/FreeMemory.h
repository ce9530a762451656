// Giving the allocator's free memory back to the system.
//
// A daemon's heap grows with its busiest moment: what a batch of work allocated and freed stays
// with the allocator (in the arena of each thread that did the work) unless it is given back.
// FreeMemoryReturner gives it back once the work has gone quiet, so that the daemon's resident
// memory after the work returns to near what it was before.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/Queue.h"

namespace platform::memory {

// Bounds the allocator's arenas to at most n (several threads then share an arena instead of each
// keeping freed memory of its own). Call once at process start, before the threads.
void limitArenas(int n);
// Returns the allocator's free memory to the system now (all arenas).
void returnFreeMemory();

// Runs a release (returnFreeMemory by default) on queue (the global queue by default) once quiet
// has passed since the last noteWork() (by the current clock), once for each quiet spell however
// much work came before it. The destructor cancels a release not yet run.
class FreeMemoryReturner {
 public:
  explicit FreeMemoryReturner(std::chrono::milliseconds quiet = std::chrono::seconds(2),
                              std::function<void()> release = returnFreeMemory,
                              dispatch::Queue queue = dispatch::Queue::global());
  ~FreeMemoryReturner();
  FreeMemoryReturner(const FreeMemoryReturner&) = delete;
  FreeMemoryReturner& operator=(const FreeMemoryReturner&) = delete;

  // Work that may have grown the heap has just ended.
  void noteWork();

 private:
  struct State;
  static void check(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::memory
