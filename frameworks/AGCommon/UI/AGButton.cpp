/*
 * Draws push buttons entirely by hand, from per-state colours chosen by a numeric style. The
 * constructor fills three colour arrays (fill, border, title) and records the matching asset
 * names; mouse events and setters change the state or colours and request a repaint, and
 * paintEvent() picks the entry for currentState(). The gradient subclass reuses the state, title
 * colours and corner radius but paints its own background.
 */
#include "frameworks/AGCommon/UI/AGButton.h"

#include <QEnterEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGButton* AGButton::buttonWithStyle(int style, QWidget* parent) { return new AGButton(style, parent); }

AGButton::AGButton(int style, QWidget* parent) : QPushButton(parent), style_(style) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setFont(agSystemFont(14));
  const QColor blue = AGAssets::color("color_blue");
  const QColor white = AGAssets::color("color_white");
  const QColor clear(0, 0, 0, 0);
  const QColor disabledFill = colorWithHex(0xC9CDD4);
  switch (style) {
    case 1:
      // Each list holds one colour per State and is indexed by the enum's value, so its order must
      // follow the enum.
      fill_ = {white, colorWithHex(0xF0F6FF), colorWithHex(0xE1ECFF), white};
      border_ = {blue, blue, blue.darker(115), disabledFill};
      title_ = {blue, blue, blue.darker(115), disabledFill};
      AGAssets::recordAsset(this, "fill", "color_white");
      AGAssets::recordAsset(this, "title", "color_blue");
      break;
    case 3:
    case 100:
      // Fully transparent colours make paintEvent() skip the background and the outline, leaving
      // only the title.
      fill_ = {clear, clear, clear, clear};
      border_ = {clear, clear, clear, clear};
      title_ = {blue, blue.lighter(115), blue.darker(115), disabledFill};
      underlineOnHover_ = style == 100;
      AGAssets::recordAsset(this, "fill", QString());
      AGAssets::recordAsset(this, "title", "color_blue");
      break;
    case 104:
      radius_ = 15;
      [[fallthrough]];
    default:
      fill_ = {blue, blue.lighter(112), blue.darker(112), disabledFill};
      border_ = {clear, clear, clear, clear};
      title_ = {white, white, white, white};
      AGAssets::recordAsset(this, "fill", "color_blue");
      AGAssets::recordAsset(this, "title", "color_white");
      break;
  }
}

void AGButton::setTitleColor(const QColor& color, State state) {
  title_[state] = color;
  update();
}

void AGButton::setTitleColor(const QColor& color) {
  title_.fill(color);
  update();
}

void AGButton::setFillColor(const QColor& color, State state) {
  fill_[state] = color;
  update();
}

void AGButton::setBorderColor(const QColor& color, State state) {
  border_[state] = color;
  update();
}

AGButton::State AGButton::currentState() const {
  // The order sets the priority: a disabled button under the pointer shows as Disabled, and one
  // held down shows as Pressed although it is hovered too.
  if (!isEnabled()) return Disabled;
  if (isDown()) return Pressed;
  if (hovered_) return Hover;
  return Normal;
}

QSize AGButton::sizeHint() const {
  QSize title = agSizeWithFont(text(), font());
  // A 60 by 17 title gives 84 by 29; a 15 high title would give 27 and is raised to 28.
  return QSize(title.width() + 24, std::max(title.height() + 12, 28));
}

void AGButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QPushButton::enterEvent(event);
}

void AGButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QPushButton::leaveEvent(event);
}

void AGButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  State s = currentState();
  // The half-pixel inset puts the 1 pixel outline's centre in the middle of the edge pixels, so it
  // is drawn sharp and not cut off at the widget's border.
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, radius_, radius_);
  if (fill_[s].alpha() > 0) p.fillPath(path, fill_[s]);
  if (border_[s].alpha() > 0) {
    p.setPen(QPen(border_[s], 1));
    p.drawPath(path);
  }
  QFont f = font();
  if (underlineOnHover_ && s == Hover) f.setUnderline(true);
  p.setFont(f);
  p.setPen(title_[s]);
  p.drawText(rect(), Qt::AlignCenter, text());
}

AGGreenGradientTitleButton::AGGreenGradientTitleButton(QWidget* parent) : AGButton(0, parent) {
  // Replaces the "color_blue" that the base constructor recorded for style 0; the recorded title
  // stays "color_white".
  AGAssets::recordAsset(this, "fill", "color_green");
}

void AGGreenGradientTitleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  State s = currentState();
  QLinearGradient g(rect().topLeft(), rect().topRight());
  // These stops are used instead of fill_ and border_, so setFillColor() and setBorderColor() do
  // not change this button's look, while setTitleColor() does.
  QColor a = colorWithHex(0x2FD98A), b = colorWithHex(0x15B86A);
  if (s == Hover) a = a.lighter(108), b = b.lighter(108);
  if (s == Pressed) a = a.darker(110), b = b.darker(110);
  // Equal stops turn the gradient into a flat grey, the same one the base class uses for disabled
  // fills.
  if (s == Disabled) a = b = colorWithHex(0xC9CDD4);
  g.setColorAt(0, a);
  g.setColorAt(1, b);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.fillPath(path, g);
  p.setFont(font());
  p.setPen(title_[s]);
  p.drawText(rect(), Qt::AlignCenter, text());
}
