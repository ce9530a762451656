/*
 * Runs one detached thread that sleeps in epoll_wait and calls the handler registered for each
 * ready descriptor. Registration and the loop share the handler map and the running mark under mu,
 * but handlers run with mu released, so they can add or remove descriptors themselves.
 */
#include "platform/xpc/IoLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform::xpc {

struct IoLoop::Impl {
  int epfd = -1;
  int wakefd = -1;
  std::mutex mu;
  std::condition_variable idle;
  std::unordered_map<int, std::shared_ptr<Handler>> handlers;
  int running = -1;  // fd whose handler runs now
  std::thread::id loopThread;

  void loop() {
    loopThread = std::this_thread::get_id();
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epfd, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("xpc: epoll_wait");
        return;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wakefd) {
          uint64_t v;
          (void)!::read(wakefd, &v, sizeof v);
          continue;
        }
        std::shared_ptr<Handler> h;
        {
          std::lock_guard lock(mu);
          auto it = handlers.find(fd);
          // An event fetched in this batch may be for a descriptor removed since; it finds no
          // entry and is dropped.
          if (it == handlers.end()) continue;
          // The shared copy keeps the function alive if the handler removes itself and so erases
          // its map entry while running.
          h = it->second;
          running = fd;
        }
        (*h)();
        {
          std::lock_guard lock(mu);
          running = -1;
        }
        idle.notify_all();
      }
    }
  }
};

IoLoop& IoLoop::shared() {
  static IoLoop* loop = new IoLoop();  // lives for the whole process
  return *loop;
}

IoLoop::IoLoop() : impl_(std::make_unique<Impl>()) {
  impl_->epfd = epoll_create1(EPOLL_CLOEXEC);
  impl_->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl_->wakefd;
  epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->wakefd, &ev);
  std::thread([impl = impl_.get()] { impl->loop(); }).detach();
}

void IoLoop::add(int fd, Handler handler) {
  {
    std::lock_guard lock(impl_->mu);
    // Stored before epoll knows the descriptor, so that the first event finds its handler.
    impl_->handlers[fd] = std::make_shared<Handler>(std::move(handler));
  }
  epoll_event ev{};
  // Level-triggered: a handler that leaves bytes unread is called again.
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  // ADD fails when the descriptor is already watched; MOD then renews the watch, and the new
  // handler has already replaced the old.
  if (epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, fd, &ev);
}

void IoLoop::remove(int fd) {
  epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
  std::unique_lock lock(impl_->mu);
  impl_->handlers.erase(fd);
  // Only the loop thread clears the running mark, so waiting for it here would deadlock.
  if (std::this_thread::get_id() == impl_->loopThread) return;
  impl_->idle.wait(lock, [&] { return impl_->running != fd; });
}

}  // namespace platform::xpc
