// The I/O thread of the XPC layer: one epoll loop that watches every listening and connected
// socket of the process and calls each one's handler when it becomes readable or hangs up.
// Handlers run on the loop's thread and must not block; they hand work to dispatch queues.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::xpc {

class IoLoop {
 public:
  using Handler = std::function<void()>;

  static IoLoop& shared();

  // Watches fd (non-blocking) for input and hang-up; handler runs on the loop thread.
  void add(int fd, Handler handler);
  // Stops watching fd. When this returns the handler is not running and will not run again, unless
  // remove() was called from the handler itself (then it simply is not called again).
  void remove(int fd);

  struct Impl;

 private:
  IoLoop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::xpc
