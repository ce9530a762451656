/*
 * Brings windows to the front and notes each request in process-wide state that lasts until
 * reset(). Both entry points record even where the platform cannot raise, which is what lets
 * offscreen tests assert the call.
 */
#include "frameworks/AGCommon/UI/AGWindowActivity.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "platform/app/qt/WindowBuffer.h"

namespace {

QStringList& windows() {
  static QStringList* w = new QStringList();
  return *w;
}
int activations = 0;

bool canRaise() { return QGuiApplication::platformName() != QLatin1String("offscreen"); }

}  // namespace

void agMakeKeyAndFront(QWidget* window) {
  if (!window) return;
  // A child widget is accepted too: its top-level window is the one shown and recorded.
  window = window->window();
  if (window->isMinimized()) window->showNormal();
  // The clamp applies only to a window not yet visible and runs before show(), so one already on
  // screen keeps its position.
  if (!window->isVisible()) agClampToAvailableScreen(window);
  window->show();
  // Its first paint then finds the buffer it fills in place.
  platform::app::prepareWindowBufferWhenExposed(window);
  if (canRaise()) window->raise();
  window->activateWindow();
  AGWindowActivity::recordKeyAndFront(window->objectName());
}

void agActivateApplication() {
  QWidget* active = QApplication::activeWindow();
  // The active window is left out of this loop and raised after it, so it ends up above the
  // others.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w != active && canRaise()) w->raise();
  if (active && canRaise()) active->raise();
  AGWindowActivity::recordActivation();
}

QStringList AGWindowActivity::keyAndFrontWindows() { return windows(); }
int AGWindowActivity::applicationActivations() { return activations; }
void AGWindowActivity::reset() {
  windows().clear();
  activations = 0;
}
void AGWindowActivity::recordKeyAndFront(const QString& windowName) { windows().push_back(windowName); }
void AGWindowActivity::recordActivation() { ++activations; }
