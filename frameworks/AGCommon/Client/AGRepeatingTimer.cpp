/*
 * Repeats a handler by queuing one deadline at a time: a tick runs the handler, then queues its
 * successor. next_ moves only by whole intervals, so a slow handler causes no drift. mu_ is never
 * held while the handler runs, so the handler may call invalidate().
 */
#include "frameworks/AGCommon/Client/AGRepeatingTimer.h"

std::shared_ptr<AGRepeatingTimer> AGRepeatingTimer::scheduledTimer(platform::clock::Duration interval,
                                                                   platform::dispatch::Queue queue,
                                                                   std::function<void()> handler) {
  auto timer = std::make_shared<AGRepeatingTimer>(interval, std::move(queue), std::move(handler));
  // Cannot move into the constructor, where weak_from_this() is still empty.
  timer->scheduleNext();
  return timer;
}

// A zero or negative interval becomes one second; with it, the catch-up loop in scheduleNext()
// would never end.
AGRepeatingTimer::AGRepeatingTimer(platform::clock::Duration interval, platform::dispatch::Queue queue,
                                   std::function<void()> handler)
    : interval_(interval > platform::clock::Duration::zero() ? interval : platform::clock::seconds(1)),
      queue_(std::move(queue)),
      handler_(std::move(handler)),
      next_(platform::clock::now()) {}

AGRepeatingTimer::~AGRepeatingTimer() = default;

void AGRepeatingTimer::scheduleNext() {
  platform::clock::TimePoint deadline;
  {
    std::lock_guard lock(mu_);
    if (!valid_) return;
    auto now = platform::clock::now();
    // With an interval of 10, next_ at 20 and the time at 47, this steps through 30 and 40 to 50.
    next_ += interval_;
    while (next_ <= now) next_ += interval_;
    deadline = next_;
  }
  std::weak_ptr<AGRepeatingTimer> weak = weak_from_this();
  queue_.afterDeadline(deadline, [weak] {
    auto self = weak.lock();
    if (!self || !self->isValid()) return;
    self->handler_();
    self->scheduleNext();
  });
}

void AGRepeatingTimer::fire() {
  if (isValid()) handler_();
}

void AGRepeatingTimer::invalidate() {
  std::lock_guard lock(mu_);
  valid_ = false;
}

bool AGRepeatingTimer::isValid() const {
  std::lock_guard lock(mu_);
  return valid_;
}
