#include "platform/app/qt/QtLifecycle.h"

#include <QGuiApplication>

#include "platform/app/Lifecycle.h"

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
}

}  // namespace platform::app
