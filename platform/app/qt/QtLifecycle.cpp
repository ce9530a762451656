#include "platform/app/qt/QtLifecycle.h"

#include <QGuiApplication>

#include "platform/app/Lifecycle.h"
#include "platform/app/qt/QtPageViews.h"

namespace platform::app {

void QtLifecycle::install(QGuiApplication& app) {
  if (app.property("ag_lifecycle").toBool()) return;
  app.setProperty("ag_lifecycle", true);
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &app, [](Qt::ApplicationState state) {
    postLifecycleNotification(state == Qt::ApplicationActive ? LifecycleEvent::BecomeActive
                                                             : LifecycleEvent::ResignActive);
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                   [] { postLifecycleNotification(LifecycleEvent::WillTerminate); });
  // The windows and pages the user sees are part of what the application goes through.
  QtPageViews::install(app);
}

}  // namespace platform::app
