/*
 * Wraps event deliveries in a process-wide pair of functions, using a per-thread depth so that
 * nested deliveries do not call them again.
 */
#include "platform/app/EventDispatch.h"

#include <atomic>

namespace platform::app {

namespace {
std::atomic<bool> installing{false};
std::atomic<const EventDispatchHook*> installedHook{nullptr};
thread_local int depth = 0;
}  // namespace

bool installEventDispatchHook(EventDispatchHook hook) {
  if (!hook.begin || !hook.end) return false;
  // The first caller to flip this flag wins; it is never reset, so later installs are refused.
  if (installing.exchange(true)) return false;
  installedHook.store(new EventDispatchHook(hook), std::memory_order_release);  // kept for the process
  return true;
}

bool hasEventDispatchHook() { return installedHook.load(std::memory_order_acquire) != nullptr; }

void dispatchEvent(const std::function<void()>& deliver) {
  const EventDispatchHook* hook = installedHook.load(std::memory_order_acquire);
  // Depth is counted without a hook too, so one installed in mid-delivery is not called for events
  // nested in that delivery.
  if (!hook || depth > 0) {
    ++depth;
    struct Leave {
      ~Leave() { --depth; }
    } leave;
    deliver();
    return;
  }
  ++depth;
  hook->begin();
  struct End {
    const EventDispatchHook* hook;
    ~End() {
      hook->end();
      --depth;
    }
  } end{hook};
  deliver();
}

}  // namespace platform::app
