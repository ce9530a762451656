// Posts the application lifecycle notifications (platform/app/Lifecycle.h) from the Qt
// application's state: active when one of its windows has the focus, inactive otherwise, and
// "will terminate" when the event loop is about to quit. The launch notifications are posted by the
// application's start-up around its delegate's callbacks. Installing it also reports the windows
// and pages that come on screen (QtPageViews.h).
#pragma once

class QGuiApplication;

namespace platform::app {

class QtLifecycle {
 public:
  // Connects to app's signals (once per application object).
  static void install(QGuiApplication& app);
};

}  // namespace platform::app
