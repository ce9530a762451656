/*
 * Paints one step's disc and lays either its number or a check mark over it. The status only
 * switches which of the two labels is visible; the disc looks the same throughout.
 */
#include "App/ParentalControlMode/Guide/AGPCMStepIndexView.h"

#include <QPainter>

#include "App/ParentalControlMode/AGPCMImages.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPCMStepIndexView::AGPCMStepIndexView(uint64_t index, QWidget* parent) : QWidget(parent), index_(index) {
  AGPCMRegisterImages();
  setObjectName(QStringLiteral("stepIndexView%1").arg(index));
  AGAssets::recordAsset(this, "background", "color_blue");
  titleLabel_ = new QLabel(QString::number(index), this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(12));
  titleLabel_->setAlignment(Qt::AlignCenter);
  AGAssets::applyTextColor(titleLabel_, "color_white");
  imageView_ = new QLabel(this);
  imageView_->setObjectName("imageView");
  imageView_->setPixmap(AGAssets::image("icon_check_white", QSize(11, 11)));
  AGAssets::recordAsset(imageView_, "image", "icon_check_white");
  resize(kSize, kSize);
  // Must come after both labels exist, since setStatus uses them both.
  setStatus(Current);
}

// Any value other than Done shows the number, so exactly one label is switched on each time.
void AGPCMStepIndexView::setStatus(uint64_t status) {
  status_ = status;
  // The current and the later steps look alike.
  bool done = status == Done;
  titleLabel_->setVisible(!done);
  imageView_->setVisible(done);
}

void AGPCMStepIndexView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The label fills the bubble, so its centre alignment puts the number in the middle.
  AGFrame(titleLabel_).size(width(), height()).left(0).top(0);
  AGFrame(imageView_).size(11, 11).centerX(width() / 2).centerY(height() / 2);
}

void AGPCMStepIndexView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // An outline would reach beyond the radius and be cut off at the widget's edge.
  p.setPen(Qt::NoPen);
  p.setBrush(AGAssets::color("color_blue"));
  // A circle of radius 12 (half of the bubble's side), clipped to it.
  double r = std::min(width(), height()) / 2.0;
  p.drawEllipse(QPointF(width() / 2.0, height() / 2.0), r, r);
}
