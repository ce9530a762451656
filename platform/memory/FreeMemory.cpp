#include "platform/memory/FreeMemory.h"

#include <malloc.h>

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

struct FreeMemoryReturner::State {
  State(std::chrono::milliseconds q, std::function<void()> r, dispatch::Queue on)
      : quiet(q), release(std::move(r)), queue(std::move(on)) {}
  const std::chrono::milliseconds quiet;
  const std::function<void()> release;
  const dispatch::Queue queue;
  std::mutex mutex;
  std::vector<std::function<void()>> steps;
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

void FreeMemoryReturner::releaseFirst(std::function<void()> step) {
  if (!step) return;
  std::lock_guard lock(state_->mutex);
  state_->steps.push_back(std::move(step));
}

void FreeMemoryReturner::noteWork() {
  clock::TimePoint due;
  {
    std::lock_guard lock(state_->mutex);
    state_->lastWork = clock::now();
    if (state_->pending || state_->cancelled) return;
    state_->pending = true;
    due = state_->lastWork + state_->quiet;
  }
  auto state = state_;
  state->queue.afterDeadline(due, [state] { check(state); });
}

// Released when the last work is quiet old, else checked again when it will be.
void FreeMemoryReturner::check(const std::shared_ptr<State>& state) {
  std::vector<std::function<void()>> steps;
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
  for (auto& step : steps) step();
  state->release();
}

}  // namespace platform::memory
