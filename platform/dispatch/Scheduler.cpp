#include "platform/dispatch/Scheduler.h"

#include "platform/dispatch/ThreadHook.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::dispatch::detail {
namespace {

class Scheduler {
 public:
  Scheduler() {
    subscription_ = clock::onTimeChange([this] { fireDue(); });
    std::thread([this] { run(); }).detach();
  }

  uint64_t add(clock::TimePoint deadline, std::function<void()> fire) {
    std::lock_guard g(mutex_);
    uint64_t id = ++nextId_;
    auto key = std::make_pair(deadline, id);
    bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(fire));
    deadlines_.emplace(id, deadline);
    if (earliest) {
      ++generation_;
      cv_.notify_all();
    }
    return id;
  }

  void cancel(uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard g(mutex_);
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return;
    auto e = entries_.find(std::make_pair(it->second, id));
    if (e != entries_.end()) {
      dropped = std::move(e->second);
      entries_.erase(e);
    }
    deadlines_.erase(it);
  }

  // Hands on every due entry, in order. One caller at a time, so two threads (ours and one that
  // advances a virtual clock) never interleave their entries out of order.
  void fireDue() {
    std::lock_guard firing(fireMutex_);
    for (;;) {
      std::vector<std::function<void()>> due;
      {
        std::lock_guard g(mutex_);
        auto now = clock::now();
        while (!entries_.empty() && entries_.begin()->first.first <= now) {
          auto node = entries_.extract(entries_.begin());
          deadlines_.erase(node.key().second);
          due.push_back(std::move(node.mapped()));
        }
      }
      if (due.empty()) return;
      // Entries added by these (a timer's next tick) that are already due go in the next round.
      for (auto& fire : due) fire();
    }
  }

 private:
  void run() {
    runThreadStartHook();
    std::unique_lock l(mutex_);
    for (;;) {
      auto deadline = entries_.empty() ? clock::TimePoint::max() : entries_.begin()->first.first;
      uint64_t generation = generation_;
      clock::waitUntil(l, cv_, deadline, [&] { return generation_ != generation; });
      l.unlock();
      fireDue();
      l.lock();
    }
  }

  std::mutex fireMutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<clock::TimePoint, uint64_t>, std::function<void()>> entries_;
  std::unordered_map<uint64_t, clock::TimePoint> deadlines_;
  uint64_t nextId_ = 0;
  uint64_t generation_ = 0;
  clock::TimeChangeSubscription subscription_;
};

Scheduler& scheduler() {
  static Scheduler* s = new Scheduler;  // never destroyed: its thread runs until the process ends
  return *s;
}

}  // namespace

uint64_t scheduleAt(clock::TimePoint deadline, std::function<void()> fire) {
  return scheduler().add(deadline, std::move(fire));
}

void cancelScheduled(uint64_t id) { scheduler().cancel(id); }

void startScheduler() { (void)scheduler(); }

}  // namespace platform::dispatch::detail
