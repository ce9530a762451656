// The batching of one stream: turns raw changes, in the order the kernel reported them, into the
// batches a stream delivers (EventStream.h): ids, rename halves paired by cookie, events of one
// path merged, and the moment the batch is due.
//
// Pairing: a rename's old half (cookie c) is held until the next change arrives; when that is the
// new half with cookie c the two get ids k and k + 1, otherwise the old half goes out alone. The id
// after any rename event is never used, so no later rename can pass for its second half. take() sends a held half out alone: the caller reads everything the kernel
// has queued before it takes a batch, and the kernel queues both halves of a rename together.
//
// Thread-safety: none; one stream's batcher is used by one thread.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/fsevents/EventStream.h"

namespace platform::fsevents {

class EventBatcher {
 public:
  // A batch is due early when it holds this many events.
  static constexpr size_t kMaxBatch = 8192;
  // How long the first change after a quiet period waits for the ones that come with it: a file
  // created and closed at once then comes as one event (Created|Modified), not as two batches a
  // latency apart.
  static constexpr clock::Duration kSettle = std::chrono::milliseconds(20);

  EventBatcher(clock::Duration latency, bool noDefer, clock::Duration settle = kSettle)
      : latency_(latency), noDefer_(noDefer), settle_(std::min(settle, latency)) {}

  // One change at time now. flags: EventFlags; cookie: the rename's cookie (0 for other changes).
  void add(const std::string& path, uint32_t flags, uint32_t cookie, clock::TimePoint now);
  bool empty() const { return batch_.empty() && !heldOld_; }
  // When the pending events are due; none when nothing pends.
  std::optional<clock::TimePoint> dueTime() const;
  // The pending events, in order.
  std::vector<Event> take();
  // Some of them were delivered at now (a batch that came to nothing does not end a quiet period).
  void markDelivered(clock::TimePoint now) { lastDelivery_ = now; }

 private:
  void append(Event e, bool mergeable);
  void releaseHeldOld();

  struct Held {
    std::string path;
    uint32_t flags = 0;
    uint32_t cookie = 0;
  };

  clock::Duration latency_;
  bool noDefer_;
  clock::Duration settle_;
  std::vector<Event> batch_;
  std::unordered_map<std::string, size_t> indexOfPath_;  // mergeable event of each path in batch_
  std::optional<Held> heldOld_;
  std::optional<clock::TimePoint> firstPending_;
  std::optional<clock::TimePoint> lastDelivery_;
};

}  // namespace platform::fsevents
