// Bringing windows to the front, and a record of it.
//
// agMakeKeyAndFront shows a top-level window, raises it and gives it the focus ("key and front");
// a window that was hidden is first kept inside the available screen (agClampToAvailableScreen).
// Window managers may refuse raising, and the offscreen platform cannot raise at all, so tests
// assert visibility plus the recorded call: AGWindowActivity keeps the object names of the windows
// brought to the front, newest last, and of the application's activations.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

void agMakeKeyAndFront(QWidget* window);
// Activates the application, ignoring other applications: its visible windows come to the front,
// the active one (or the first) last.
void agActivateApplication();

class AGWindowActivity {
 public:
  static QStringList keyAndFrontWindows();
  static int applicationActivations();
  static void reset();
  static void recordKeyAndFront(const QString& windowName);
  static void recordActivation();
};
