/*
 * Implements small widgets that mostly stand alone; only YRScrollView uses another of them,
 * installing a YRScroller as its vertical bar. The avatar and the text cell push their state into
 * a label at once, while the dashed line keeps its settings in fields and reads them when it
 * paints. Default pictures and colours come from AGAssets.
 */
#include "frameworks/AGCommon/UI/AGSmallViews.h"

#include <QPainter>
#include <QPainterPath>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"

AGAvatarView::AGAvatarView(const QRect& frame, int type, QWidget* parent) : QWidget(parent), type_(type) {
  setGeometry(frame);
  image_ = new QLabel(this);
  image_->setObjectName("avatarImage");
  image_->setGeometry(rect());
  image_->setScaledContents(true);
  // Needs image_ to exist already; the null pixmap selects the default picture.
  setImage({});
}

// Any type other than Child gets the parent picture.
QPixmap AGAvatarView::defaultAvatarWithType(int type, QSize size) {
  return AGAssets::image(type == Child ? "icon_avatar_child" : "icon_avatar_parent", size);
}

void AGAvatarView::setImage(const QPixmap& image) {
  // An avatar without an area yet is drawn at 64 x 64, as a pixmap of zero size could not be
  // painted on.
  QSize s = size().isEmpty() ? QSize(64, 64) : size();
  default_ = image.isNull();
  if (default_) {
    image_->setPixmap(defaultAvatarWithType(type_, s));
    AGAssets::recordAsset(image_, "image", type_ == Child ? "icon_avatar_child" : "icon_avatar_parent");
    return;
  }
  QPixmap round(s);
  // A new pixmap's contents are undefined, so the corners outside the ellipse have to be cleared.
  round.fill(Qt::transparent);
  QPainter p(&round);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addEllipse(QRectF(0, 0, s.width(), s.height()));
  p.setClipPath(clip);
  p.drawPixmap(round.rect(), image.scaled(s, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
  image_->setPixmap(round);
  AGAssets::recordAsset(image_, "image", QString());
}

AGTrackableImageView::AGTrackableImageView(QWidget* parent) : QLabel(parent) { setMouseTracking(true); }

void AGTrackableImageView::enterEvent(QEnterEvent* event) {
  if (in_) in_();
  QLabel::enterEvent(event);
}

void AGTrackableImageView::leaveEvent(QEvent* event) {
  if (out_) out_();
  QLabel::leaveEvent(event);
}

AGDashlineView::AGDashlineView(QWidget* parent) : QWidget(parent), color_(AGAssets::color("color_border")) {}

void AGDashlineView::setLineColor(const QColor& color) {
  color_ = color;
  update();
}

void AGDashlineView::setDashPattern(double dash, double gap) {
  dash_ = dash;
  gap_ = gap;
  update();
}

void AGDashlineView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The shorter side is the pen's thickness and the line runs through the middle of the longer
  // one. The minimum of 1 also keeps the divisions below from dividing by zero.
  QPen pen(color_, width() >= height() ? std::max(1, height()) : std::max(1, width()));
  pen.setDashPattern({dash_ / pen.widthF(), gap_ / pen.widthF()});
  p.setPen(pen);
  if (width() >= height()) p.drawLine(QPointF(0, height() / 2.0), QPointF(width(), height() / 2.0));
  else p.drawLine(QPointF(width() / 2.0, 0), QPointF(width() / 2.0, height()));
}

AGCenterTextFiedCell::AGCenterTextFiedCell(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setCenterType(0);
}

void AGCenterTextFiedCell::setCenterType(int type) {
  centerType_ = type;
  setAlignment(type == 1 ? (Qt::AlignLeft | Qt::AlignVCenter) : Qt::AlignCenter);
}

YRScroller::YRScroller(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {
  // The arrow buttons shrink to nothing and the track is transparent, leaving only the handle,
  // whose minimum height keeps it large enough to grab in long content.
  setStyleSheet(
      "QScrollBar:vertical{background:transparent;width:6px;margin:0}"
      "QScrollBar::handle:vertical{background:rgba(0,0,0,60);border-radius:3px;min-height:24px}"
      "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0}"
      "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent}");
}

YRScrollView::YRScrollView(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll area takes ownership of the new bar and deletes the one it replaces.
  setVerticalScrollBar(new YRScroller(this));
  setWidgetResizable(true);
}
