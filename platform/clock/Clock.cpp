#include "platform/clock/Clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <map>
#include <utility>
#include <variant>

namespace platform::clock {
namespace {

struct Waiter {
  std::mutex* mutex;
  std::condition_variable* cv;
};
using Record = std::variant<Waiter, std::function<void()>>;

// Everyone who must hear about a change of time: timed waiters and subscribers.
struct Registry {
  std::mutex mutex;
  std::map<uint64_t, Record> records;
  uint64_t nextId = 0;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may wait during exit
  return *r;
}

struct CurrentClock {
  std::mutex mutex;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  // Whether clock is the system's: then the time is read without the lock (the common case, and
  // one that hot paths such as log records meet on every call).
  std::atomic<bool> system{true};
};

CurrentClock& currentClock() {
  static CurrentClock* c = new CurrentClock;
  return *c;
}

uint64_t addRecord(Record record) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  uint64_t id = ++r.nextId;
  r.records.emplace(id, std::move(record));
  return id;
}

void removeRecord(uint64_t id) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.records.erase(id);
}

// Wakes every waiter and calls every subscriber. The registry lock is held throughout, so a
// record removed before this started is never touched, and one being removed waits for us.
void timeChanged() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  for (auto& [id, record] : r.records) {
    if (auto* w = std::get_if<Waiter>(&record)) {
      std::lock_guard wl(*w->mutex);  // the waiter is either before its check or inside wait()
      w->cv->notify_all();
    } else {
      std::get<std::function<void()>>(record)();
    }
  }
}

}  // namespace

VirtualClock::VirtualClock() : VirtualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

VirtualClock::VirtualClock(TimePoint start, WallTime wallStart)
    : mono_(std::chrono::duration_cast<Duration>(start.time_since_epoch()).count()),
      wall_(std::chrono::duration_cast<Duration>(wallStart.time_since_epoch()).count()) {}

TimePoint VirtualClock::now() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Duration(mono_.load())));
}

WallTime VirtualClock::wallNow() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(Duration(wall_.load())));
}

void VirtualClock::advance(Duration d) {
  if (d.count() > 0) {
    mono_.fetch_add(d.count());
    wall_.fetch_add(d.count());
  }
  timeChanged();
}

void VirtualClock::setWallTime(WallTime t) {
  wall_.store(std::chrono::duration_cast<Duration>(t.time_since_epoch()).count());
  timeChanged();
}

std::shared_ptr<Clock> current() {
  auto& c = currentClock();
  std::lock_guard g(c.mutex);
  return c.clock;
}

TimePoint now() {
  if (currentClock().system.load(std::memory_order_acquire)) return std::chrono::steady_clock::now();
  return current()->now();
}
WallTime wallNow() {
  if (currentClock().system.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  return current()->wallNow();
}

void setCurrent(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  std::shared_ptr<Clock> old;
  {
    auto& c = currentClock();
    std::lock_guard g(c.mutex);
    c.system.store(dynamic_cast<SystemClock*>(clock.get()) != nullptr, std::memory_order_release);
    old = std::exchange(c.clock, std::move(clock));
  }
  timeChanged();
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) : previous_(current()) { setCurrent(std::move(clock)); }
ScopedClock::~ScopedClock() { setCurrent(std::move(previous_)); }

bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
               const std::function<bool()>& pred) {
  if (pred()) return true;
  // Register without holding the caller's lock: timeChanged() takes the registry lock first and
  // then each waiter's lock, so we must never hold ours while waiting for the registry.
  lock.unlock();
  uint64_t id = addRecord(Waiter{lock.mutex(), &cv});
  lock.lock();
  while (!pred()) {
    auto clock = current();
    if (clock->now() >= deadline) break;
    if (clock->isVirtual() || deadline == TimePoint::max())
      cv.wait(lock);
    else
      cv.wait_until(lock, deadline);
  }
  lock.unlock();
  removeRecord(id);
  lock.lock();
  return pred();
}

bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
             const std::function<bool()>& pred) {
  return waitUntil(lock, cv, now() + timeout, pred);
}

int pollUntil(int fd, short events, TimePoint deadline) {
  // A change of time wakes the poll through an eventfd of our own.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return -1;
  auto subscription = onTimeChange([wake] {
    uint64_t one = 1;
    ssize_t n = write(wake, &one, sizeof one);
    (void)n;
  });
  int result;
  for (;;) {
    auto clock = current();
    auto t = clock->now();
    int timeout = -1;
    if (deadline != TimePoint::max() && !clock->isVirtual()) {
      timeout = deadline <= t ? 0
                              : int(std::min<int64_t>(
                                    std::chrono::ceil<std::chrono::milliseconds>(deadline - t).count(), 3600 * 1000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = poll(fds, 2, deadline <= t ? 0 : timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    if (fds[0].revents) {
      result = fds[0].revents;
      break;
    }
    if (fds[1].revents) {
      uint64_t count;
      while (read(wake, &count, sizeof count) > 0) {
      }
    }
    if (current()->now() >= deadline) {
      result = 0;
      break;
    }
  }
  int saved = errno;
  subscription.reset();
  close(wake);
  errno = saved;
  return result;
}

TimeChangeSubscription& TimeChangeSubscription::operator=(TimeChangeSubscription&& o) noexcept {
  if (this != &o) {
    reset();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void TimeChangeSubscription::reset() {
  if (id_) removeRecord(std::exchange(id_, 0));
}

TimeChangeSubscription onTimeChange(std::function<void()> fn) {
  return TimeChangeSubscription(addRecord(std::move(fn)));
}

}  // namespace platform::clock
