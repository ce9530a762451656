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
#pragma once

namespace platform::app {

class QtMainQueue {
 public:
  static void install();
  static void uninstall();
  static bool isInstalled();
};

}  // namespace platform::app
