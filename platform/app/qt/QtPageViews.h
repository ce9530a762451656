// Reports to PageView.h every window of the application that is shown and every page a stacked
// container (QStackedWidget) brings to the front: an event filter on the application object sees
// each widget's show event. Installed with the lifecycle bridge (QtLifecycle::install), so the
// application needs nothing more.
//
// The class chain is the widget's C++ class (demangled) followed by the classes of its meta-object
// chain; the title is the window title when it is not empty.
#pragma once

class QCoreApplication;

namespace platform::app {

class QtPageViews {
 public:
  // Filters app's events (once per application object).
  static void install(QCoreApplication& app);
};

}  // namespace platform::app
