// Helpers of the GUI tests (GoogleTest binaries whose main creates the QApplication offscreen,
// testing/GuiTestMain.cpp, built by ag_gui_tests()).
//
//   grabToPng(window, "toast-success")   // <build>/screenshots/toast-success.png, for people to look at
//   ASSERT_TRUE(waitUntil([&] { return toast->isVisible(); }));   // processes events until true
//   auto* button = findNamed<QPushButton>(window, "positiveButton");
//
// Screenshots are artefacts, never assertions. waitUntil polls the event loop (which also runs
// the main queue's blocks) against a deadline; it never sleeps a fixed time.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>
#include <string>

class QWidget;

namespace platform::app::testing {

// The folder screenshots go to: AEGIRON_SCREENSHOT_DIR, else "<build>/screenshots".
std::string screenshotFolder();
// Grabs the widget (QWidget::grab) and writes it as <folder>/<name>.png; returns the path (empty when
// writing failed).
std::string grabToPng(QWidget* widget, const std::string& name);
// The widget as an image at one device pixel per logical pixel.
QImage grabImage(QWidget* widget);

// Processes events until pred() holds or timeoutMs passed; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
// Shows a top-level widget and waits until it is exposed (pointer events then reach it).
bool showAndWait(QWidget* window);
// Processes the events (and main-queue blocks) that are waiting now.
void processEvents();

// The descendant of parent with that object name and type (null when none).
template <class T>
T* findNamed(QObject* parent, const char* name) {
  return parent ? parent->findChild<T*>(QString::fromUtf8(name)) : nullptr;
}

// Whether two colours are within tolerance on each channel.
bool closeTo(const QColor& a, const QColor& b, int tolerance = 8);

}  // namespace platform::app::testing
