#include "platform/fsevents/EventBatcher.h"

#include <atomic>

namespace platform::fsevents {

EventId nextEventId(uint64_t count) {
  // Id 1 is never given: a consumer that remembers "no rename yet" as id 0 must not take the
  // process's first event for the second half of a rename.
  static std::atomic<EventId> next{2};
  return next.fetch_add(count);
}

void EventBatcher::append(Event e, bool mergeable) {
  if (mergeable) {
    auto it = indexOfPath_.find(e.path);
    if (it != indexOfPath_.end()) {
      Event& earlier = batch_[it->second];
      earlier.flags |= e.flags;  // keeps its place and id, so ids still grow along the batch
      return;
    }
    indexOfPath_.emplace(e.path, batch_.size());
  } else {
    // A rename half starts anew for its path: later changes of it come after the rename.
    indexOfPath_.erase(e.path);
  }
  batch_.push_back(std::move(e));
}

void EventBatcher::releaseHeldOld() {
  if (!heldOld_) return;
  Held h = std::move(*heldOld_);
  heldOld_.reset();
  append(Event{std::move(h.path), h.flags, nextEventId(2)}, false);
}

void EventBatcher::add(const std::string& path, uint32_t flags, uint32_t cookie, clock::TimePoint now) {
  if (!firstPending_) firstPending_ = now;
  bool renamed = (flags & kEventFlagItemRenamed) != 0;
  if (heldOld_) {
    if (renamed && cookie != 0 && cookie == heldOld_->cookie) {
      EventId k = nextEventId(3);  // k + 2 stays unused: no rename that follows looks like a new half
      Held h = std::move(*heldOld_);
      heldOld_.reset();
      append(Event{std::move(h.path), h.flags, k}, false);
      append(Event{path, flags, k + 1}, false);
      return;
    }
    releaseHeldOld();
  }
  if (renamed && cookie != 0) {
    // Possibly the old half of a pair: wait for the next change to know.
    heldOld_ = Held{path, flags, cookie};
    return;
  }
  if (renamed) {
    append(Event{path, flags, nextEventId(2)}, false);
    return;
  }
  append(Event{path, flags, nextEventId()}, true);
}

std::optional<clock::TimePoint> EventBatcher::dueTime() const {
  if (empty() || !firstPending_) return std::nullopt;
  if (batch_.size() >= kMaxBatch) return *firstPending_;
  if (!lastDelivery_) return noDefer_ ? *firstPending_ + settle_ : *firstPending_ + latency_;
  if (noDefer_) {
    // Quiet for a whole latency before the first pending change: at once (after the settle).
    if (*firstPending_ - *lastDelivery_ >= latency_) return *firstPending_ + settle_;
    return *lastDelivery_ + latency_;
  }
  return *firstPending_ + latency_;
}

std::vector<Event> EventBatcher::take() {
  releaseHeldOld();
  std::vector<Event> out;
  out.swap(batch_);
  indexOfPath_.clear();
  firstPending_.reset();
  return out;
}

}  // namespace platform::fsevents
