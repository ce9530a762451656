/*
 * Keeps a count under a mutex and lets waiters sleep on a condition variable through the platform
 * clock. wait() and waitFor() both end in waitUntil(), which takes one unit or gives up at the
 * deadline.
 */
#include "platform/dispatch/Semaphore.h"

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  long count;
};

Semaphore::Semaphore(long initialValue) : state_(std::make_shared<State>()) { state_->count = initialValue; }

void Semaphore::signal() const {
  std::lock_guard g(state_->mutex);
  ++state_->count;
  state_->cv.notify_one();
}

void Semaphore::wait() const { waitUntil(clock::TimePoint::max()); }

bool Semaphore::waitFor(clock::Duration timeout) const { return waitUntil(clock::now() + timeout); }

bool Semaphore::waitUntil(clock::TimePoint deadline) const {
  std::unique_lock l(state_->mutex);
  if (state_->count <= 0) {
    // The pool lock must not be taken under ours: leave it for the blocking mark.
    l.unlock();
    detail::BlockingScope blocking;
    l.lock();
    // Another waiter may take the unit while the mutex is open, so the count is tested again here.
    if (!clock::waitUntil(l, state_->cv, deadline, [&] { return state_->count > 0; })) return false;
  }
  --state_->count;
  return true;
}

}  // namespace platform::dispatch
