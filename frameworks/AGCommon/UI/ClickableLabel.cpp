/*
 * Turns a left press and a left release inside the label into clicked(), and pointer enter and
 * leave into hoverChanged().
 */
#include "frameworks/AGCommon/UI/ClickableLabel.h"

#include <QMouseEvent>

ClickableLabel::ClickableLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setCursor(Qt::PointingHandCursor);
}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  // Accepting the press keeps it from the parent and makes the label the receiver of the matching
  // release.
  event->accept();
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Qt sends the release to the pressed widget even when the pointer has moved away, so the
  // position must be checked.
  bool inside = rect().contains(event->position().toPoint());
  bool was = pressed_;
  pressed_ = false;
  event->accept();
  if (was && inside && event->button() == Qt::LeftButton) emit clicked();
}

void ClickableLabel::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  emit hoverChanged(true);
  QLabel::enterEvent(event);
}

void ClickableLabel::leaveEvent(QEvent* event) {
  hovered_ = false;
  emit hoverChanged(false);
  QLabel::leaveEvent(event);
}
