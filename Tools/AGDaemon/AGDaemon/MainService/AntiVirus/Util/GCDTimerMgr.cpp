#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/GCDTimerMgr.h"

#include <cmath>

using platform::dispatch::DispatchTimer;

GCDTimerMgr& GCDTimerMgr::getInstance() {
  static GCDTimerMgr* instance = new GCDTimerMgr();
  return *instance;
}

GCDTimerMgr::GCDTimerMgr(platform::dispatch::Queue queue) : queue_(std::move(queue)) {}

GCDTimerMgr::~GCDTimerMgr() {
  std::map<uint64_t, std::shared_ptr<DispatchTimer>> timers;
  {
    std::lock_guard lock(mu_);
    timers.swap(timers_);
  }
  for (auto& [id, timer] : timers) timer->cancel();
}

uint64_t GCDTimerMgr::addTimerWithInerval(double seconds, std::function<void()> block) {
  // The interval in nanoseconds as an unsigned 64-bit count; what cannot be one makes no timer.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds * 1e9 >= 9.2e18 || !block) return kInvalidTimer;
  auto interval = platform::clock::seconds(seconds);
  if (interval.count() <= 0) return kInvalidTimer;
  auto timer = std::make_shared<DispatchTimer>(queue_, interval, interval / 100, std::move(block));
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    timers_.emplace(id, timer);
  }
  timer->start();
  return id;
}

void GCDTimerMgr::removeTimer(uint64_t timerId) {
  std::shared_ptr<DispatchTimer> timer;
  {
    std::lock_guard lock(mu_);
    auto it = timers_.find(timerId);
    if (it == timers_.end()) return;
    timer = std::move(it->second);
    timers_.erase(it);
  }
  // Outside the lock: cancel waits for a running block, which may itself call the registry.
  timer->cancel();
}

size_t GCDTimerMgr::timerCount() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}
