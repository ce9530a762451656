/*
 * Paints a push button by hand and does its own mouse handling. The mouse handlers set two flags
 * and ask for a repaint; state() turns these and the enabled flag into one state, by which
 * paintEvent() picks the colours. The look is held in fields and painted either as a gradient or
 * as a fill with an outline. A derived button sets those fields in its own setDefault() and must
 * call resetDefaults() from its constructor, since the base constructor has already put the base
 * look there.
 */
#include "App/AntiVirus/AGVirusOptionTitleButton.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGVirusOptionTitleButton::AGVirusOptionTitleButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  setMouseTracking(false);
  AGVirusOptionTitleButton::setDefault();
}

void AGVirusOptionTitleButton::resetDefaults() {
  // Everything unset (NO, 0, nil), then the class's own defaults.
  isGradient = false;
  isBorder = false;
  radius = 0;
  lineWidth = 0;
  angle = 0;
  title_x = title_y = 0;
  titleNormalColor = titleHoverColor = titleDownColor = titleDisableColor = std::nullopt;
  normalColor = hoverColor = downColor = disableColor = fillColor = std::nullopt;
  normalColorArray.clear();
  hoverColorArray.clear();
  downColorArray.clear();
  disableColorArray.clear();
  setDefault();
}

void AGVirusOptionTitleButton::setDefault() {
  isGradient = true;
  isBorder = true;
  radius = 2.0;
  lineWidth = 1.0;
  angle = 0;
  title_x = title_y = 0;
  titleNormalColor = colorWithHex(0x94979B);
  titleHoverColor = colorWithHex(0xAFAFAF);
  titleDownColor = colorWithHex(0x7E7E7E);
  titleDisableColor = colorWithHex(0x7E7E7E);
  // These single colours and fillColor show when isGradient is off; the gradient is painted from
  // the arrays below.
  normalColor = colorWithHex(0xE5E5E5);
  hoverColor = colorWithHex(0xF3F3F3);
  downColor = colorWithHex(0xD4D4D4);
  disableColor = colorWithHex(0x858585);
  fillColor = QColor(Qt::white);
  normalColorArray = {colorWithHex(0x64DFA7), colorWithHex(0x00D899)};
  hoverColorArray = {colorWithHex(0x69E8AE), colorWithHex(0x00E9A5)};
  downColorArray = {colorWithHex(0x61CE9C), colorWithHex(0x00D093)};
  disableColorArray = {colorWithHex(0xD7F7EC), colorWithHex(0xD7F7EC)};
}

void AGVirusOptionTitleButton::setEnabled(bool enabled) {
  QAbstractButton::setEnabled(enabled);
  update();
}

// The order of the tests decides: a button disabled while pressed shows as disabled, and a pressed
// one under the cursor as pressed.
AGVirusOptionTitleButton::State AGVirusOptionTitleButton::state() const {
  if (!isEnabled()) return State::Disabled;
  if (mouseDown_) return State::Pressed;
  if (mouseEnter_) return State::Hover;
  return State::Normal;
}

bool AGVirusOptionTitleButton::isMouseEnter() const {
  // The flag is checked against the cursor's present position, so one kept from earlier gives
  // false once the cursor is elsewhere.
  return mouseEnter_ && rect().contains(mapFromGlobal(QCursor::pos()));
}

std::vector<QColor> AGVirusOptionTitleButton::currentColorArray() const {
  const std::vector<QColor>* colors = &normalColorArray;
  switch (state()) {
    case State::Disabled: colors = &disableColorArray; break;
    case State::Pressed: colors = &downColorArray; break;
    case State::Hover: colors = &hoverColorArray; break;
    case State::Normal: break;
  }
  // A state with no colours of its own looks like the normal one; if that is empty too,
  // paintEvent() fills nothing.
  return colors->empty() ? normalColorArray : *colors;
}

namespace {

// With neither colour set the result is an invalid QColor, which paintEvent() takes as no outline.
QColor pick(const std::optional<QColor>& state, const std::optional<QColor>& normal) {
  if (state) return *state;
  return normal ? *normal : QColor();
}

}  // namespace

QColor AGVirusOptionTitleButton::currentBorderColor() const {
  switch (state()) {
    case State::Disabled: return pick(disableColor, normalColor);
    case State::Pressed: return pick(downColor, normalColor);
    case State::Hover: return pick(hoverColor, normalColor);
    case State::Normal: break;
  }
  return pick(normalColor, normalColor);
}

QColor AGVirusOptionTitleButton::currentTitleColor() const {
  switch (state()) {
    case State::Disabled: return pick(titleDisableColor, titleNormalColor);
    case State::Pressed: return pick(titleDownColor, titleNormalColor);
    case State::Hover: return pick(titleHoverColor, titleNormalColor);
    case State::Normal: break;
  }
  return pick(titleNormalColor, titleNormalColor);
}

QSize AGVirusOptionTitleButton::sizeHint() const {
  QSize t = agSizeWithFont(text(), font());
  // Leaves 16 pixels on each side and a height of at least 36: a 60 x 17 text gives 92 x 36, as 17
  // + 16 is only 33.
  return QSize(t.width() + 32, std::max(t.height() + 16, 36));
}

void AGVirusOptionTitleButton::enterEvent(QEnterEvent* event) {
  if (isEnabled()) {
    mouseEnter_ = true;
    update();
  }
  event->accept();
}

void AGVirusOptionTitleButton::leaveEvent(QEvent* event) {
  if (isEnabled()) {
    mouseEnter_ = false;
    update();
  }
  event->accept();
}

void AGVirusOptionTitleButton::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (!isEnabled() || event->button() != Qt::LeftButton) return;
  mouseDown_ = true;
  update();
}

// The base class's handler is not called, so the click is emitted by hand: the press must have
// begun on this button and the release must fall inside it. The flag is cleared first, so a slot
// finds the button released, and no member is touched after the signal.
void AGVirusOptionTitleButton::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (!isEnabled() || event->button() != Qt::LeftButton) return;
  bool wasDown = mouseDown_;
  mouseDown_ = false;
  update();
  if (wasDown && rect().contains(event->position().toPoint())) emit clicked();
}

void AGVirusOptionTitleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r(rect());
  if (isGradient) {
    std::vector<QColor> colors = currentColorArray();
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    // The gradient runs through the centre at the angle (0: left to right, 90: bottom to top).
    double a = angle * M_PI / 180.0;
    QPointF c = r.center();
    // Half the box's extent along the gradient's direction, so the end colours meet its edges: a
    // 100 x 36 button gets 50 at angle 0 and 18 at 90. The sine is negated below because y grows
    // downwards.
    double half = (std::abs(std::cos(a)) * r.width() + std::abs(std::sin(a)) * r.height()) / 2;
    QPointF d(std::cos(a) * half, -std::sin(a) * half);
    QLinearGradient g(c - d, c + d);
    // Colours are spaced evenly, three of them at 0, 0.5 and 1; a single one goes at 0, which
    // avoids dividing by 0.
    for (size_t i = 0; i < colors.size(); ++i)
      g.setColorAt(colors.size() == 1 ? 0.0 : double(i) / double(colors.size() - 1), colors[i]);
    // A QGradient without stops runs from black to white, hence the check.
    if (!colors.empty()) p.fillPath(path, g);
  } else {
    QPainterPath path;
    // The pen is centred on the path, so the path is inset by half the line width to keep the
    // outline inside the button.
    path.addRoundedRect(QRectF(lineWidth / 2, lineWidth / 2, r.width() - lineWidth, r.height() - lineWidth), radius, radius);
    if (fillColor) p.fillPath(path, *fillColor);
    QColor border = currentBorderColor();
    if (border.isValid() && lineWidth > 0) {
      p.setPen(QPen(border, lineWidth));
      p.drawPath(path);
    }
  }
  QFontMetricsF metrics(font());
  QRectF title = metrics.boundingRect(QRectF(QPointF(0, 0), QSizeF(size())), Qt::TextWordWrap, text());
  // 0 stands for unset and means centred: a title 60 wide in a button of 100 starts at 20.
  if (title_x == 0) title_x = (width() - title.width()) * 0.5;
  if (title_y == 0) title_y = (height() - title.height()) * 0.5;
  p.setFont(font());
  p.setPen(currentTitleColor());
  p.drawText(QRectF(title_x, title_y, title.width() + 1, title.height()), Qt::AlignLeft | Qt::AlignTop, text());
}

AGVirusOptionSimpleTitleButton::AGVirusOptionSimpleTitleButton(QWidget* parent) : AGVirusOptionTitleButton(parent) {
  resetDefaults();
}

void AGVirusOptionSimpleTitleButton::setDefault() {
  // Replaces the base's defaults: what is not set here stays unset (resetDefaults).
  isGradient = true;
  radius = 1.0;
  title_x = 16.0;
  // The hover and pressed title colours stay unset, so pick() falls back to this one.
  titleNormalColor = QColor(Qt::white);
  titleDisableColor = QColor(Qt::white);
  QColor blue = AGAssets::color("color_blue");
  // Each pair holds the same colour twice, so the gradient comes out flat.
  normalColorArray = {blue, blue};
  hoverColorArray = {blendWithColor(blue, Qt::white, 0.15), blendWithColor(blue, Qt::white, 0.15)};
  downColorArray = {blendWithColor(blue, Qt::black, 0.1), blendWithColor(blue, Qt::black, 0.1)};
  disableColorArray = {blendWithColor(blue, Qt::white, 0.75), blendWithColor(blue, Qt::white, 0.75)};
  // pixelSize() is -1 for a font sized in points, hence the fallback to 13.
  setFont(NSFontHelper::getLightSystemFont(font().pixelSize() > 0 ? font().pixelSize() : 13));
}
