/*
 * Routes a request to watch the main loop either to the installed watcher or, without one, to an
 * observer on the main run loop.
 */
#include "platform/app/MainLoopActivity.h"

#include <mutex>

namespace platform::app {

namespace {
std::mutex lock;
MainLoopObserve& installedObserve() {
  static auto* observe = new MainLoopObserve();  // lives for the process
  return *observe;
}
}  // namespace

void setMainLoopObserve(MainLoopObserve observe) {
  std::lock_guard g(lock);
  installedObserve() = std::move(observe);
}

std::function<void()> observeMainLoop(MainLoopActivityHandler handler) {
  MainLoopObserve observe;
  {
    std::lock_guard g(lock);
    // Works on a copy so that the watcher runs outside the lock and may itself call
    // setMainLoopObserve().
    observe = installedObserve();
  }
  if (observe) return observe(std::move(handler));
  auto observer = runloop::RunLoop::main().addObserver(
      runloop::kRunLoopAllActivities, true, 0,
      [handler = std::move(handler)](const runloop::Observer&, runloop::RunLoopActivity a) { handler(a); });
  // The closure holds its own copy of the observer handle, so the caller needs to keep nothing
  // else to end the observation.
  return [observer] { observer.invalidate(); };
}

}  // namespace platform::app
