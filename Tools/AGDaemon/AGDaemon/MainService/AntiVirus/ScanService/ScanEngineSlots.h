// The engine processes that the daemon's scan tasks run together, counted against the cores they
// share: a task asks for the engines it would like and is given those that are free, but always
// one, so that every task has its own engine and none waits for another to end. What a task was
// given goes back when its engines have been stopped.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>

class ScanEngineSlots {
 public:
  explicit ScanEngineSlots(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  // How many engines a task that would like `wanted` may start (at least one).
  size_t take(size_t wanted) {
    std::lock_guard lock(mutex_);
    const size_t free = inUse_ < capacity_ ? capacity_ - inUse_ : 0;
    const size_t given = std::max<size_t>(std::min(wanted, free), 1);
    inUse_ += given;
    return given;
  }
  void give(size_t count) {
    std::lock_guard lock(mutex_);
    inUse_ -= std::min(count, inUse_);
  }
  size_t inUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  size_t inUse_ = 0;
};
