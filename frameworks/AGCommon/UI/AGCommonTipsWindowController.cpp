/*
 * Hosts a content widget in a window sized from it; on closing it runs the caller's block, then
 * schedules its own deletion if asked to.
 */
#include "frameworks/AGCommon/UI/AGCommonTipsWindowController.h"

#include <QPointer>

namespace {

QSize sizeOf(QWidget* content) {
  if (!content) return QSize(320, 200);
  QSize s = content->size();
  // Qt gives a parentless widget that was never resized 640 by 480, so that size counts as unset.
  if (s.isEmpty() || s == QSize(640, 480)) s = content->sizeHint();
  return s.isEmpty() ? QSize(320, 200) : s;
}

}  // namespace

AGCommonTipsWindowController::AGCommonTipsWindowController(QWidget* displayedViewController, QWidget* parentWindow)
    : AGBaseWindowController("AGCommonTipsWindow", sizeOf(displayedViewController), parentWindow),
      content_(displayedViewController) {
  if (content_) {
    QSize s = window()->size();
    content_->setParent(window());
    content_->setGeometry(0, 0, s.width(), s.height());
    content_->show();
  }
}

void AGCommonTipsWindowController::windowWillClose() {
  // The block may delete this controller, so the flag is read only while the guard is set.
  QPointer<AGCommonTipsWindowController> self(this);
  if (willClose_) {
    auto block = willClose_;
    block();
  }
  if (self && releasedWhenClosed_) deleteLater();
}
