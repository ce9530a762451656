/*
 * Records the thread of each pass under one mutex, so that closing can tell the caller's own
 * passes from those of other threads. Entering adds a record while the gate is open, leaving
 * removes one record of the calling thread and wakes waiters, and closing waits until no foreign
 * record is left.
 */
#include "platform/dispatch/CallGate.h"

#include <algorithm>

#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

bool CallGate::enter() {
  std::lock_guard lock(mu_);
  if (!open_) return false;
  if (inPlaceCount_ < kInPlace)
    inPlace_[inPlaceCount_++] = std::this_thread::get_id();
  else
    overflow_.push_back(std::this_thread::get_id());
  return true;
}

void CallGate::exit() {
  {
    std::lock_guard lock(mu_);
    auto self = std::this_thread::get_id();
    auto inPlaceEnd = inPlace_ + inPlaceCount_;
    if (auto it = std::find(inPlace_, inPlaceEnd, self); it != inPlaceEnd) {
      // The place is refilled from the overflow, so that the passes in place stay in front.
      if (!overflow_.empty()) {
        *it = overflow_.back();
        overflow_.pop_back();
      } else {
        *it = inPlace_[--inPlaceCount_];
      }
    } else if (auto more = std::find(overflow_.begin(), overflow_.end(), self); more != overflow_.end()) {
      overflow_.erase(more);
    }
  }
  cv_.notify_all();
}

bool CallGate::close() {
  std::unique_lock lock(mu_);
  open_ = false;
  auto self = std::this_thread::get_id();
  auto other = [&](std::thread::id t) { return t != self; };
  auto othersRunning = [&] {
    return std::any_of(inPlace_, inPlace_ + inPlaceCount_, other) || std::any_of(overflow_.begin(), overflow_.end(), other);
  };
  if (othersRunning()) {
    detail::BlockingScope blocking;
    cv_.wait(lock, [&] { return !othersRunning(); });
  }
  // Looking at the array alone is enough: exit() refills it from overflow_, so overflow_ is empty
  // whenever the array is.
  return inPlaceCount_ == 0;
}

bool CallGate::isOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace platform::dispatch
