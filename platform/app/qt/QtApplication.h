// The application object of the GUI: a QApplication whose event deliveries go through the
// application's event-dispatch hook (EventDispatch.h) and whose event loop is what
// observeMainLoop() watches (MainLoopActivity.h): "after waiting" when the GUI thread's event
// dispatcher wakes up, "before waiting" when it is about to block.
//
// Construct it instead of a QApplication, on the GUI thread; destroying it puts the main run loop
// back as the watched loop.
#pragma once

#include <QApplication>

namespace platform::app {

class QtApplication : public QApplication {
 public:
  QtApplication(int& argc, char** argv);
  ~QtApplication() override;

  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace platform::app
