// The application's event-dispatch hook: one pair of functions called around every event that the
// main thread's event loop delivers (the GUI bridge's application object does it for each event
// it dispatches; see qt/QtApplication.h).
//
// dispatchEvent(deliver) calls the hook's begin(), deliver(), then end() (also when deliver
// throws). Nested deliveries (an event sent while another one is being handled) are part of the
// outer one: only the outermost calls the hook. Without a hook, deliver() runs alone.
//
// The hook is set once per process (installEventDispatchHook refuses a second one) and stays for
// the life of the process, so a dispatch never races with its removal.
//
// Thread-safety: installEventDispatchHook and dispatchEvent may be called from any thread; the
// nesting is counted per thread.
#pragma once

#include <functional>

namespace platform::app {

struct EventDispatchHook {
  void (*begin)() = nullptr;
  void (*end)() = nullptr;
};

// false (and nothing changes) when a hook is already in place or one of the functions is missing.
bool installEventDispatchHook(EventDispatchHook hook);
bool hasEventDispatchHook();

void dispatchEvent(const std::function<void()>& deliver);

}  // namespace platform::app
