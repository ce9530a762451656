// The in-process notification centre.
//
// post() calls the matching observers synchronously on the posting thread, in the order they were
// added, and returns after the last one. An observer added for an empty name sees every
// notification. An observer may add or remove observers (itself included) while a post is running:
// one removed during a post is not called afterwards in that post (or any later one); one added
// during a post is first called by the next post.
//
// Thread-safety: every member may be called from any thread; posts from several threads may run
// at once. After removeObserver() returns, the observer is not running (unless the caller is that
// observer) and is not called again: removing it waits for a call running on another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/value/Value.h"

namespace platform::notify {

struct Notification {
  std::string name;
  Value object;
  Dictionary userInfo;
};

using ObserverToken = uint64_t;  // 0 is never a valid token

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process-wide centre.
  static NotificationCenter& defaultCenter();

  ObserverToken addObserver(std::string name, Handler handler);
  void removeObserver(ObserverToken token);
  void post(const Notification& notification);
  void post(std::string name, Value object = {}, Dictionary userInfo = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::notify
