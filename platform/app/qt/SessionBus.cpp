#include "platform/app/qt/SessionBus.h"

#include <QDBusConnection>
#include <QGuiApplication>

#include <thread>

namespace platform::app {

namespace {

// Joined before the first menu bar, so never inside Qt while the process ends. Never destroyed:
// a start that ends before its menu bar is made does not end on a thread left unjoined.
std::thread* gConnecting = nullptr;

bool menuBarsAskTheSessionBus() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
}

}  // namespace

void connectSessionBusAhead() {
  if (gConnecting || !qApp || !menuBarsAskTheSessionBus()) return;
  // Made once for the process, or its failure kept: later asks take this one.
  gConnecting = new std::thread([] { (void)QDBusConnection::sessionBus().isConnected(); });
}

void waitForSessionBusAhead() {
  if (gConnecting && gConnecting->joinable()) gConnecting->join();
}

}  // namespace platform::app
