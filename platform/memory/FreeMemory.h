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
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"

namespace platform::memory {

// Bounds the allocator's arenas to at most n (several threads then share an arena instead of each
// keeping freed memory of its own). Call once at process start, before the threads.
void limitArenas(int n);
// Returns the allocator's free memory to the system now (all arenas).
void returnFreeMemory();

// Blocks of at least this many bytes get mappings of their own, returned to the system when freed.
inline constexpr size_t kOwnMappingBytes = size_t(128) << 10;
// Makes every block of at least bytes a mapping of its own and has a heap give back its free top
// once that is more than bytes, for good. (By default the allocator raises both bounds to the size
// of the largest block freed: after one large message, the buffers of the next ones are carved out
// of the heaps, and what the work frees around the small blocks that outlive it stays resident.)
// Call once at process start, before the threads. False when the allocator refused.
bool returnLargeBlocks(size_t bytes = kOwnMappingBytes);

// Makes the pages of [address, address + bytes) present and writable in one call (private memory
// is filled with zeros, shared memory keeps what it holds), where the system allows it; what is
// present already costs next to nothing. False when the system refused.
bool makePresent(const void* address, size_t bytes);

// Grows the main heap by about bytes at once and makes its pages present in one call, where the
// system allows it: a start that is about to fill that much of its heap then takes no page fault
// for each new page (several microseconds each where faults are dear) for what one call does in
// about a microsecond a page. The heap keeps that much free room at its top until
// endHeapAhead(); then its free top goes back to the system with the next returnFreeMemory().
// Call on the main thread at process start. False when nothing was made present.
bool populateHeapAhead(size_t bytes);
// Ends what populateHeapAhead() began: the heap keeps the allocator's usual free room again.
void endHeapAhead();

// Runs a release (returnFreeMemory by default) on queue (the global queue by default) once quiet
// has passed since the last noteWork() (by the current clock), once for each quiet spell however
// much work came before it; the steps added with releaseFirst() run before it, in the order they
// were added (a store lets go of its caches, so that the release finds that memory free). The
// destructor cancels a release not yet run.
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
  // A step of every later release, run before it. A step that holds memory it can let go of only
  // later answers when: the release then runs again a quiet spell after that time (as if work
  // went on until then).
  using Step = std::function<std::optional<clock::TimePoint>()>;
  void releaseFirst(Step step);

 private:
  struct State;
  static void check(const std::shared_ptr<State>& state);
  static void scheduleLocked(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::memory
