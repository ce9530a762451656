/*
 * Draws and drives a check box with numbered states, a bordered text button and a plain label.
 * Mouse enter and leave events set the button's hovered_ flag and request a repaint; paintEvent
 * then asks currentTitleColor() and currentBorderColor(), so what is drawn follows from that flag,
 * the enabled state and the three stored colours. Those start from AGAssets and can be replaced at
 * run time.
 */
#include "frameworks/JXUICommon/VXControls.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

VXCheckboxButton::VXCheckboxButton(const QString& title, QWidget* parent) : QCheckBox(title, parent) {
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
}

void VXCheckboxButton::setAllowsMixedState(bool allows) { setTristate(allows); }

int VXCheckboxButton::state() const {
  switch (checkState()) {
    case Qt::Checked: return On;
    case Qt::PartiallyChecked: return Mixed;
    default: return Off;
  }
}

void VXCheckboxButton::setState(int state) {
  // Mixed falls back to on here because setCheckState(Qt::PartiallyChecked) would itself switch
  // the box to tristate.
  if (state == Mixed && !isTristate()) state = On;
  setCheckState(state == On ? Qt::Checked : state == Mixed ? Qt::PartiallyChecked : Qt::Unchecked);
}

// Replaces Qt's tristate cycle of off, mixed, on, so a click cannot land on mixed.
void VXCheckboxButton::nextCheckState() { setCheckState(checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked); }

VXBorderButton::VXBorderButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent),
      title_(AGAssets::color("color_black")),
      border_(AGAssets::color("color_border")),
      hover_(AGAssets::color("color_blue")) {
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setFont(agSystemFont(13));
}

void VXBorderButton::setTitleColor(const QColor& color) {
  title_ = color;
  update();
}
void VXBorderButton::setBorderColor(const QColor& color) {
  border_ = color;
  update();
}
void VXBorderButton::setHoverColor(const QColor& color) {
  hover_ = color;
  update();
}

QColor VXBorderButton::currentTitleColor() const {
  // Disabled is tested before hover, so a disabled button stays grey under the mouse.
  if (!isEnabled()) return QColor(0xAA, 0xAA, 0xAA);
  return hovered_ ? hover_ : title_;
}

QColor VXBorderButton::currentBorderColor() const {
  if (!isEnabled()) return QColor(0xDD, 0xDD, 0xDD);
  return hovered_ ? hover_ : border_;
}

void VXBorderButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QPushButton::enterEvent(event);
}

void VXBorderButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QPushButton::leaveEvent(event);
}

void VXBorderButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half-pixel inset puts the 1-pixel pen on pixel centres: the border stays sharp and is not
  // cut at the widget's edge.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  p.fillPath(path, isDown() ? QColor(0, 0, 0, 12) : QColor(255, 255, 255));
  p.setPen(QPen(currentBorderColor(), 1));
  p.drawPath(path);
  p.setPen(currentTitleColor());
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

QLabel* VXViewHelper::createNormalLabel(const QString& text, const QColor& fontColor, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setAutoFillBackground(false);
  AGAssets::setTextColor(label, fontColor);
  return label;
}
