/*
 * Counts work in a State that copies of a Group share. Entering and leaving change the count under
 * one mutex; the leave that brings it to zero wakes blocked waiters and posts the stored notify
 * blocks. A block run through the group is entered before it is posted, so a wait right after the
 * call already sees it.
 */
#include "platform/dispatch/Group.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

struct Group::State {
  std::mutex mutex;
  std::condition_variable cv;
  long count = 0;
  std::vector<std::pair<Queue, Block>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() const {
  std::lock_guard g(state_->mutex);
  ++state_->count;
}

void Group::leave() const {
  std::vector<std::pair<Queue, Block>> ready;
  {
    std::lock_guard g(state_->mutex);
    if (state_->count == 0) throw DispatchError("dispatch: group left more often than entered");
    if (--state_->count > 0) return;
    // Emptied under the lock but posted after it is released, so no queue is called with the
    // group's mutex held.
    ready.swap(state_->notifications);
    state_->cv.notify_all();
  }
  for (auto& [queue, block] : ready) queue.async(std::move(block));
}

void Group::async(const Queue& queue, Block block) const {
  enter();
  queue.async([group = *this, block = std::move(block)] {
    // Leaving from a destructor gives the count back even when the block throws.
    struct Leave {
      const Group& group;
      ~Leave() { group.leave(); }
    } leave{group};
    block();
  });
}

void Group::notify(const Queue& queue, Block block) const {
  {
    std::lock_guard g(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue.async(std::move(block));
}

void Group::wait() const { waitUntil(clock::TimePoint::max()); }

bool Group::waitFor(Duration timeout) const { return waitUntil(clock::now() + timeout); }

bool Group::waitUntil(TimePoint deadline) const {
  std::unique_lock l(state_->mutex);
  // A zero count wins over a deadline that has already passed.
  if (state_->count == 0) return true;
  detail::BlockingScope blocking;
  return clock::waitUntil(l, state_->cv, deadline, [&] { return state_->count == 0; });
}

}  // namespace platform::dispatch
