/*
 * Gives GUI tests their means to show a window, let the event loop run until a condition holds,
 * and capture or compare what was drawn. The capture helpers accept a null widget and return an
 * empty result.
 */
#include "platform/app/testing/GuiTest.h"
#include "aegiron_build_paths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <cstdlib>

namespace platform::app::testing {

std::string screenshotFolder() {
  // A variable set to an empty string counts as unset.
  if (const char* dir = std::getenv("AEGIRON_SCREENSHOT_DIR"); dir && *dir) return dir;
  return std::string(AEGIRON_BINARY_DIR) + "/screenshots";
}

QImage grabImage(QWidget* widget) {
  if (!widget) return {};
  QImage image = widget->grab().toImage();
  image.setDevicePixelRatio(1.0);
  return image;
}

std::string grabToPng(QWidget* widget, const std::string& name) {
  if (!widget) return {};
  QString folder = QString::fromStdString(screenshotFolder());
  // A folder that can't be made isn't reported here; the save below then fails and the result is
  // empty.
  QDir().mkpath(folder);
  QString path = folder + "/" + QString::fromStdString(name) + ".png";
  return widget->grab().save(path, "PNG") ? path.toStdString() : std::string();
}

bool showAndWait(QWidget* window) {
  if (!window) return false;
  window->show();
  return QTest::qWaitForWindowExposed(window);
}

void processEvents() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    // Tests once more, so a condition met during the last round of events still counts. A timeout
    // of 0 processes no events.
    if (deadline.hasExpired()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

// The bound is inclusive and alpha counts too: with tolerance 8, red 31 matches 39 but not 40.
bool closeTo(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

}  // namespace platform::app::testing
