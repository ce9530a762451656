#include "platform/dispatch/ThreadHook.h"

#include <atomic>

namespace platform::dispatch {

namespace {
std::atomic<ThreadStartHook> gHook{nullptr};
}

void setThreadStartHook(ThreadStartHook hook) { gHook.store(hook, std::memory_order_release); }

ThreadStartHook threadStartHook() { return gHook.load(std::memory_order_acquire); }

void runThreadStartHook() {
  if (ThreadStartHook h = threadStartHook()) h();
}

}  // namespace platform::dispatch
