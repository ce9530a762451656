#include "platform/dispatch/CallGate.h"

#include <algorithm>

#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

bool CallGate::enter() {
  std::lock_guard lock(mu_);
  if (!open_) return false;
  running_.push_back(std::this_thread::get_id());
  return true;
}

void CallGate::exit() {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(running_.begin(), running_.end(), std::this_thread::get_id());
    if (it != running_.end()) running_.erase(it);
  }
  cv_.notify_all();
}

bool CallGate::close() {
  std::unique_lock lock(mu_);
  open_ = false;
  auto self = std::this_thread::get_id();
  auto othersRunning = [&] {
    return std::any_of(running_.begin(), running_.end(), [&](std::thread::id t) { return t != self; });
  };
  if (othersRunning()) {
    detail::BlockingScope blocking;
    cv_.wait(lock, [&] { return !othersRunning(); });
  }
  return running_.empty();
}

bool CallGate::isOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace platform::dispatch
