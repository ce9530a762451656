#include "platform/memory/FreeMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/clock/Clock.h"

namespace platform::memory {

void limitArenas(int n) {
  if (n > 0) ::mallopt(M_ARENA_MAX, n);
}

void returnFreeMemory() { ::malloc_trim(0); }

bool returnLargeBlocks(size_t bytes) {
  // Setting either bound also ends the allocator's raising of them.
  const int b = int(std::min<size_t>(bytes, size_t(1) << 30));
  return ::mallopt(M_MMAP_THRESHOLD, b) == 1 && ::mallopt(M_TRIM_THRESHOLD, b) == 1;
}

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

// The allocator's own free room at a heap's top (its default).
constexpr int kUsualTopRoom = 128 << 10;
// Pieces taken to make the heap grow: below the size that gets a mapping of its own.
constexpr size_t kGrowPiece = 32 << 10;

}  // namespace

bool makePresent(const void* address, size_t bytes) {
  if (!address || bytes == 0) return false;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(address) + bytes + page - 1) & ~(page - 1);
  return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
}

bool populateHeapAhead(size_t bytes) {
  if (bytes == 0 || ::mallopt(M_TOP_PAD, int(std::min<size_t>(bytes, size_t(1) << 30))) != 1) return false;
  // The heap grows by the room asked for once its top cannot serve a piece; what the pieces take
  // goes back to the top when they are freed, and the room is kept as long as the pad is.
  char* const before = static_cast<char*>(::sbrk(0));
  std::vector<void*> pieces;
  pieces.reserve(64);
  char* after = before;
  while (after == before && pieces.size() < 64) {
    void* piece = ::malloc(kGrowPiece);
    if (!piece) break;
    pieces.push_back(piece);
    after = static_cast<char*>(::sbrk(0));
  }
  for (void* piece : pieces) ::free(piece);
  if (after == before) return false;
  // The frees may have handed back a little of what was grown.
  after = static_cast<char*>(::sbrk(0));
  if (after <= before || after == reinterpret_cast<char*>(-1)) return false;
  // The room grown; what the old top had left is faulted in as it is reached.
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(before) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(after) & ~(page - 1);
  return to > from && makePresent(reinterpret_cast<const void*>(from), to - from);
}

void endHeapAhead() { ::mallopt(M_TOP_PAD, kUsualTopRoom); }

struct FreeMemoryReturner::State {
  State(std::chrono::milliseconds q, std::function<void()> r, dispatch::Queue on)
      : quiet(q), release(std::move(r)), queue(std::move(on)) {}
  const std::chrono::milliseconds quiet;
  const std::function<void()> release;
  const dispatch::Queue queue;
  std::mutex mutex;
  std::vector<FreeMemoryReturner::Step> steps;
  clock::TimePoint lastWork{};
  bool pending = false;  // a check is scheduled
  bool cancelled = false;
};

FreeMemoryReturner::FreeMemoryReturner(std::chrono::milliseconds quiet, std::function<void()> release,
                                       dispatch::Queue queue)
    : state_(std::make_shared<State>(quiet, std::move(release), std::move(queue))) {}

FreeMemoryReturner::~FreeMemoryReturner() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
}

void FreeMemoryReturner::releaseFirst(Step step) {
  if (!step) return;
  std::lock_guard lock(state_->mutex);
  state_->steps.push_back(std::move(step));
}

void FreeMemoryReturner::noteWork() {
  std::lock_guard lock(state_->mutex);
  state_->lastWork = clock::now();
  scheduleLocked(state_);
}

// A check a quiet spell after the last work, unless one is scheduled already.
void FreeMemoryReturner::scheduleLocked(const std::shared_ptr<State>& state) {
  if (state->pending || state->cancelled) return;
  state->pending = true;
  state->queue.afterDeadline(state->lastWork + state->quiet, [state] { check(state); });
}

// Released when the last work is quiet old, else checked again when it will be.
void FreeMemoryReturner::check(const std::shared_ptr<State>& state) {
  std::vector<Step> steps;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) {
      state->pending = false;
      return;
    }
    const clock::TimePoint due = state->lastWork + state->quiet;
    if (clock::now() < due) {
      state->queue.afterDeadline(due, [state] { check(state); });
      return;
    }
    state->pending = false;
    steps = state->steps;
  }
  std::optional<clock::TimePoint> later;
  for (auto& step : steps)
    if (auto until = step()) later = later ? std::max(*later, *until) : *until;
  state->release();
  if (!later || *later <= clock::now()) return;
  std::lock_guard lock(state->mutex);
  state->lastWork = std::max(state->lastWork, *later);
  scheduleLocked(state);
}

}  // namespace platform::memory
