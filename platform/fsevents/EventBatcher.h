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

  EventBatcher(clock::Duration latency, bool noDefer) : latency_(latency), noDefer_(noDefer) {}

  // One change at time now. flags: EventFlags; cookie: the rename's cookie (0 for other changes).
  void add(const std::string& path, uint32_t flags, uint32_t cookie, clock::TimePoint now);
  bool empty() const { return batch_.empty() && !heldOld_; }
  // When the pending events are due; none when nothing pends.
  std::optional<clock::TimePoint> dueTime() const;
  // The pending events, in order; the delivery time is now.
  std::vector<Event> take(clock::TimePoint now);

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
  std::vector<Event> batch_;
  std::unordered_map<std::string, size_t> indexOfPath_;  // mergeable event of each path in batch_
  std::optional<Held> heldOld_;
  std::optional<clock::TimePoint> firstPending_;
  std::optional<clock::TimePoint> lastDelivery_;
};

}  // namespace platform::fsevents
