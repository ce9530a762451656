// The driver of the main queue: whatever event loop owns the main thread (our run loop in the
// daemon, the helper and the tests; the GUI's event loop in the application).
//
// The driver is told when the main queue gets work (mainQueueHasWork(), from any thread) and then
// calls drainMainQueue() on its own thread. One driver is installed at a time, by the program's
// composition root: setMainQueueDriver() installs (replacing any other), installMainQueueDriverIfNone()
// installs only when none is (so a run loop started for other work never takes the queue from the
// GUI's event loop). Blocks posted while no driver is installed wait for the next one.
#pragma once

namespace platform::dispatch {

class MainQueueDriver {
 public:
  virtual ~MainQueueDriver() = default;
  // Called from any thread, possibly with dispatch locks held: must only wake the driver's thread.
  virtual void mainQueueHasWork() = 0;
};

// Installs driver (null uninstalls) and returns the previous one. The caller keeps ownership and
// must uninstall it before destroying it. A driver installed while blocks wait is told at once.
MainQueueDriver* setMainQueueDriver(MainQueueDriver* driver);
// Installs driver when no driver is installed; true when driver is the installed one afterwards.
bool installMainQueueDriverIfNone(MainQueueDriver* driver);
// The installed driver (null when none).
MainQueueDriver* mainQueueDriver();

// Runs the main-queue blocks that are pending when the call starts, in order, on the calling thread
// (which becomes the main thread). Blocks added meanwhile wait for the next call (the driver is
// told about them). Returns the number of blocks run. Calls from inside a main-queue block return
// 0 (no nested draining).
size_t drainMainQueue();

// True when main-queue blocks are waiting.
bool mainQueueHasPending();

}  // namespace platform::dispatch
