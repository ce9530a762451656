/*
 * Owns one fixed-size window and watches it through an event filter, which is how closes from code
 * and from the user reach the same path. The first Close event of a showing runs willClose(),
 * which calls the subclass hook, emits the signal and then tells the delegate; showing the window
 * again re-arms it.
 */
#include "frameworks/AGCommon/UI/AGBaseWindowController.h"

#include <QCloseEvent>
#include <QPointer>

#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"

AGBaseWindowController::AGBaseWindowController(const QString& windowName, QSize size, QWidget* parentWindow)
    // Over a parent window: its transient, which the window manager keeps above it.
    : window_(new QWidget(parentWindow, parentWindow ? Qt::Dialog : Qt::Window)) {
  window_->setObjectName(windowName);
  window_->setFixedSize(size);
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  window_->installEventFilter(this);
}

AGBaseWindowController::~AGBaseWindowController() {
  if (window_) {
    window_->removeEventFilter(this);
    window_->hide();
    // Deferred because the controller may be destroyed while the window is still handling its
    // Close event.
    window_->deleteLater();
  }
}

void AGBaseWindowController::setWindowCenterPositon(QPoint center) { agCenterWindowOn(window_, center); }

void AGBaseWindowController::showWindow() {
  closing_ = false;
  agMakeKeyAndFront(window_);
}

void AGBaseWindowController::showModal(Qt::WindowModality modality) {
  if (!window_) return;
  closing_ = false;
  // Set before showing, since Qt does not apply a modality change to a visible window.
  window_->setWindowModality(modality);
  agMakeKeyAndFront(window_);
}

void AGBaseWindowController::close() {
  if (window_ && window_->isVisible()) window_->close();
}

bool AGBaseWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close) {
    // Told once per showing, after the close is certain to happen.
    QPointer<AGBaseWindowController> self(this);
    if (!closing_) {
      closing_ = true;
      willClose();
    }
    return self ? QObject::eventFilter(watched, event) : false;
  }
  return QObject::eventFilter(watched, event);
}

void AGBaseWindowController::willClose() {
  QPointer<AGBaseWindowController> self(this);
  windowWillClose();
  // Each step may destroy this controller, so members are touched again only after a check.
  if (!self) return;
  emit windowClosing();
  if (!self) return;
  if (delegate_) delegate_->windowWillClose(this);
}
