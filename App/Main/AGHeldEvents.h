// Usage events held back until the start has finished: before open() each event is kept, in the
// order it came; open() hands the kept ones to the sink in that order, and every later event goes
// to the sink at once. Reporting an event to the channel writes its database and sends a request,
// work the first window does not wait for.
//
// Thread-safety: every member may be called from any thread; the sink is called under the
// holder's lock (one event at a time, in order), on the thread that reports or opens.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class AGHeldEvents {
 public:
  explicit AGHeldEvents(std::function<void(int64_t)> sink) : sink_(std::move(sink)) {}

  void report(int64_t eventId) {
    std::lock_guard lock(mutex_);
    if (open_) sink_(eventId);
    else held_.push_back(eventId);
  }
  void open() {
    std::lock_guard lock(mutex_);
    if (open_) return;
    open_ = true;
    for (int64_t id : held_) sink_(id);
    held_.clear();
  }

 private:
  std::function<void(int64_t)> sink_;
  std::mutex mutex_;
  bool open_ = false;
  std::vector<int64_t> held_;
};
