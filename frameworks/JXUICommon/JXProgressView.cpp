/*
 * Paints a rounded bar from a stored value, colours and border; the setters store their part and
 * schedule a repaint.
 */
#include "frameworks/JXUICommon/JXProgressView.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "frameworks/AGCommon/UI/AGAssets.h"

JXProgressView::JXProgressView(QWidget* parent)
    : QWidget(parent), fill_(AGAssets::color("color_blue")), track_(AGAssets::color("color_light_gray")) {}

void JXProgressView::setValue(double value) {
  value_ = std::clamp(value, 0.0, 1.0);
  update();
}

void JXProgressView::setFillColor(const QColor& color) {
  fill_ = color;
  update();
}

void JXProgressView::setTrackColor(const QColor& color) {
  track_ = color;
  update();
}

void JXProgressView::setBorder(const QColor& color, double width) {
  border_ = color;
  borderWidth_ = width;
  update();
}

void JXProgressView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  double radius = height() / 2.0;
  QRectF r(rect());
  QPainterPath track;
  track.addRoundedRect(r, radius, radius);
  p.fillPath(track, track_);
  if (value_ > 0) {
    QPainterPath fill;
    // The fill is never narrower than the bar is high, which keeps its ends round: at 200 by 10, a
    // value of 0.01 gives 10 and not 2.
    fill.addRoundedRect(QRectF(0, 0, std::max(height() * 1.0, r.width() * value_), r.height()), radius, radius);
    p.save();
    // Keeps the fill within the track's rounded ends. The restore lifts the clip again, or the
    // border's outer half would be cut off.
    p.setClipPath(track);
    p.fillPath(fill, fill_);
    p.restore();
  }
  if (borderWidth_ > 0 && border_.isValid()) {
    p.setPen(QPen(border_, borderWidth_));
    p.drawPath(track);
  }
}
