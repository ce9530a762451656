/*
 * Keeps the daemon's reachability as a state and retries in the background while it is down.
 * Reports pass through changeTo, which posts each change and numbers a new outage. The delayed
 * retry carries that number, and a failed one schedules the next while the outage lasts.
 */
#include "App/Xpc/AGDaemonLink.h"

#include "frameworks/AGCommon/AGInstalled.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"

using platform::dispatch::Queue;

namespace {

const char* stateName(AGDaemonLink::State state) {
  switch (state) {
    case AGDaemonLink::State::Unknown: return "unknown";
    case AGDaemonLink::State::Reachable: return "reachable";
    case AGDaemonLink::State::Unreachable: return "unreachable";
  }
  return "?";
}

}  // namespace

AGDaemonLink& AGDaemonLink::shared() { return AGInstalled<AGDaemonLink>::get(); }

AGDaemonLink::~AGDaemonLink() = default;

AGDaemonLink::State AGDaemonLink::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

uint64_t AGDaemonLink::retries() const {
  std::lock_guard lock(mu_);
  return retries_;
}

void AGDaemonLink::reportUnreachable(const std::string& reason) { changeTo(State::Unreachable, reason); }
void AGDaemonLink::reportReachable() { changeTo(State::Reachable, "the daemon answered"); }

void AGDaemonLink::changeTo(State state, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // A repeated report ends here, so ten undelivered messages in a row make one outage and one
    // post.
    if (state_ == state) return;
    state_ = state;
    if (state == State::Unreachable) {
      ++outage_;
      helperAsked_ = false;
      scheduleRetryLocked();
    }
  }
  AG_LOG("daemon link %s: %@", stateName(state), reason);
  // The pages follow it on the main queue.
  Queue::main().async([state] {
    platform::notify::NotificationCenter::defaultCenter().post(std::string(kAGDaemonLinkDidChangeNotification),
                                                               platform::Value(int64_t(state)));
  });
}

void AGDaemonLink::setTester(std::function<bool()> tester) {
  std::lock_guard lock(mu_);
  tester_ = std::move(tester);
  if (state_ == State::Unreachable) scheduleRetryLocked();
}

void AGDaemonLink::setHelperPoke(std::function<void()> poke) {
  std::lock_guard lock(mu_);
  helperPoke_ = std::move(poke);
}

void AGDaemonLink::setRetryInterval(platform::clock::Duration interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
}

void AGDaemonLink::scheduleRetryLocked() {
  // At most one retry is pending; setTester calls this again for an outage that began without a
  // tester.
  if (retryScheduled_ || !tester_) return;
  retryScheduled_ = true;
  std::weak_ptr<AGDaemonLink> weak = weak_from_this();
  uint64_t outage = outage_;
  Queue::global().after(interval_, [weak, outage] {
    if (auto self = weak.lock()) self->retry(outage);
  });
}

void AGDaemonLink::retry(uint64_t outage) {
  std::function<bool()> tester;
  std::function<void()> poke;
  {
    std::lock_guard lock(mu_);
    retryScheduled_ = false;
    // With the 5 s interval, say outage 1 schedules a retry at 0 s, the link returns at 2 s and
    // fails at 3 s as outage 2. The pending retry blocks a new one, so at 5 s it finds 1 != 2 and
    // schedules outage 2's for 10 s.
    if (state_ != State::Unreachable || outage != outage_) {
      // Back, or a newer outage has its own retry.
      if (state_ == State::Unreachable) scheduleRetryLocked();
      return;
    }
    tester = tester_;
    if (!helperAsked_) {
      helperAsked_ = true;
      poke = helperPoke_;
    }
  }
  // Both run unlocked, as a tester that reports to this link would lock mu_ again.
  if (poke) poke();
  bool answered = tester && tester();
  {
    std::lock_guard lock(mu_);
    ++retries_;  // counted once it is over, before its outcome is told (and the next one scheduled)
    // Another report may have restored the link meanwhile; then no retry follows.
    if (!answered && state_ == State::Unreachable) scheduleRetryLocked();
  }
  if (answered) reportReachable();
}
