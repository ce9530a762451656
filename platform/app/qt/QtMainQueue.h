// The main queue driven by the Qt event loop: the application's driver of platform/dispatch's
// main queue.
//
// install() (on the GUI thread, once a QCoreApplication exists) makes the GUI thread the main
// thread: every block given to dispatch::Queue::main() from any thread then runs on the GUI thread,
// in order, from the event loop (one queued event per batch of waiting blocks). A Queue::main().sync()
// from another thread blocks that thread until the GUI thread has run the block; from the GUI
// thread itself it runs inline. uninstall() hands the main queue back (blocks posted afterwards
// wait for the next driver). Destroying the QCoreApplication uninstalls it.
//
// Blocks run from the event loop, so they also run while a test processes events
// (QCoreApplication::processEvents, QTRY_VERIFY).
//
// install() also has the Qt event loop drive the main run loop (platform/runloop), whose
// descriptors and timers the URL loading system and the sockets rely on: a socket notifier on the
// run loop's poll descriptor and a single-shot timer for its next timer run one turn of it each
// time either fires, so a transfer started on the GUI thread progresses while only Qt's loop runs.
#pragma once

namespace platform::app {

class QtMainQueue {
 public:
  static void install();
  static void uninstall();
  static bool isInstalled();
};

}  // namespace platform::app
