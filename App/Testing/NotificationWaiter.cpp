/*
 * Registers with the default notification center, stores the names of delivered notifications in a
 * State shared with the callback, and lets threads count or await them.
 */
#include "App/Testing/NotificationWaiter.h"

#include <algorithm>

NotificationWaiter::NotificationWaiter(const std::string& name) : state_(std::make_shared<State>()) {
  platform::notify::DistributedNotificationCenter::ObserverOptions options;
  options.queue = platform::dispatch::Queue::serial("notification-waiter");
  // The callback holds State weakly: one that outlives the waiter finds nothing to lock and
  // returns.
  std::weak_ptr<State> weak = state_;
  auto token = platform::notify::DistributedNotificationCenter::defaultCenter().addObserver(
      name,
      [weak](const platform::notify::DistributedNotification& n) {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard lock(s->mu);
        s->names.push_back(n.name);
        s->cv.notify_all();
      },
      options);
  // A failed registration leaves token_ at 0, which ok() reports and the destructor takes as
  // nothing to remove.
  if (token) token_ = token.value();
}

NotificationWaiter::~NotificationWaiter() {
  if (token_) platform::notify::DistributedNotificationCenter::defaultCenter().removeObserver(token_);
}

bool NotificationWaiter::waitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    // Whole names are compared, so "AppUpgrading" would not match "AppUpgradingNotification".
    return size_t(std::count(state_->names.begin(), state_->names.end(), name)) >= count;
  });
}

size_t NotificationWaiter::count(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  return size_t(std::count(state_->names.begin(), state_->names.end(), name));
}

std::vector<std::string> NotificationWaiter::names() const {
  std::lock_guard lock(state_->mu);
  return state_->names;
}
