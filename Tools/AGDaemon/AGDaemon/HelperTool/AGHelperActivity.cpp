/*
 * Keeps a count of running calls and the time of the last event under one mutex; each change wakes
 * waitUntilIdle, which then works out its deadline again.
 */
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperActivity.h"

#include <algorithm>

void AGHelperActivity::touch() {
  std::lock_guard lock(mu_);
  last_ = platform::clock::now();
  cv_.notify_all();
}

void AGHelperActivity::callBegan() {
  std::lock_guard lock(mu_);
  ++busy_;
  last_ = platform::clock::now();
  cv_.notify_all();
}

void AGHelperActivity::callEnded() {
  std::lock_guard lock(mu_);
  if (busy_ > 0) --busy_;
  last_ = platform::clock::now();
  cv_.notify_all();
}

void AGHelperActivity::waitUntilIdle(platform::clock::Duration grace, platform::clock::Duration maxStay) {
  std::unique_lock lock(mu_);
  const auto latest = started_ + maxStay;
  for (;;) {
    const auto now = platform::clock::now();
    if (now >= latest || (busy_ == 0 && now >= last_ + grace)) return;
    // With last_ at 2 s after the start, a 1 s grace and a 10 s stay, this is 3 s when idle and 10
    // s during a call.
    const auto until = busy_ > 0 ? latest : std::min(latest, last_ + grace);
    // Comparing with these copies ends the wait on a real change only, not on a spurious wakeup.
    const auto seen = last_;
    const int seenBusy = busy_;
    platform::clock::waitUntil(lock, cv_, until, [&] { return last_ != seen || busy_ != seenBusy; });
  }
}
