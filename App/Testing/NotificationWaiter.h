// Collects the distributed notifications of the current root (tests), on a queue of its own, and
// waits for one by name. Works from any thread, the GUI thread included (it does not need the main
// queue).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notify/DistributedNotificationCenter.h"

class NotificationWaiter {
 public:
  // name: the notification to collect; empty collects every one.
  explicit NotificationWaiter(const std::string& name = {});
  ~NotificationWaiter();
  NotificationWaiter(const NotificationWaiter&) = delete;
  NotificationWaiter& operator=(const NotificationWaiter&) = delete;

  bool ok() const { return token_ != 0; }
  // Waits until count notifications named name were collected.
  bool waitFor(const std::string& name, size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t count(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
  };
  std::shared_ptr<State> state_;
  platform::notify::ObserverToken token_ = 0;
};
