// Watching the activity of the main thread's event loop, whichever loop runs it: the main run
// loop (platform/runloop) in the daemon, the helper and the tests, the GUI's event loop in the
// application (its bridge installs how it is watched; see qt/QtApplication.h).
//
// The handler gets run-loop activities: "after waiting" when the loop woke up and works,
// "before waiting" when it is about to sleep; the main run loop also reports its other
// activities. It runs on the main thread. observeMainLoop() returns what ends the observation
// (callable from any thread, more than once).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>

#include "platform/runloop/RunLoop.h"

namespace platform::app {

using MainLoopActivityHandler = std::function<void(runloop::RunLoopActivity)>;
using MainLoopObserve = std::function<std::function<void()>(MainLoopActivityHandler)>;

// The GUI bridge's way to watch its loop; null puts the main run loop back.
void setMainLoopObserve(MainLoopObserve observe);

std::function<void()> observeMainLoop(MainLoopActivityHandler handler);

}  // namespace platform::app
