/*
 * Passes the window's closing on to the delegate under the class name; without a delegate nothing
 * is reported.
 */
#include "frameworks/JXUICommon/JXBaseWindowController.h"

JXBaseWindowController::JXBaseWindowController(const QString& className, QSize size, QWidget* parentWindow)
    : AGBaseWindowController(className, size, parentWindow), className_(className) {}

void JXBaseWindowController::windowWillClose() {
  if (jxDelegate_) jxDelegate_->windowWillDismiss(className_);
}
