/*
 * Shows a small logo with a caption to its right, and lays both out again whenever the caption or
 * the size changes.
 */
#include "App/ParentalControlMode/Guide/AGPCMProductView.h"

#include "App/ParentalControlMode/AGPCMImages.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPCMProductView::AGPCMProductView(QWidget* parent) : QWidget(parent) {
  AGPCMRegisterImages();
  setObjectName("productView");
  // Mouse events go to whatever lies beneath, as if the mark were not there.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  imageView_ = new QLabel(this);
  imageView_->setObjectName("imageView");
  imageView_->setPixmap(AGAssets::image("icon_small_logo", QSize(16, 16)));
  AGAssets::recordAsset(imageView_, "image", "icon_small_logo");
  titleLabel_ = new QLabel(QStringLiteral("Aegiron - 青少年守护"), this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(13));
  AGAssets::applyTextColor(titleLabel_, "color_black");
  resize(200, 18);
  // Called directly because Qt holds back the resize event of a widget that is not yet shown.
  relayout();
}

void AGPCMProductView::setTitle(const QString& title) {
  titleLabel_->setText(title);
  relayout();
}

void AGPCMProductView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

// At a width of 200 the caption starts at 16 + 5 = 21 and is 179 wide; below 21 its width stays 0
// instead of going negative.
void AGPCMProductView::relayout() {
  AGFrame(imageView_).size(16, 16).left(0).centerY(height() / 2);
  int left = agRight(imageView_) + 5;
  AGFrame(titleLabel_).sizeToFit().left(left).width(std::max(0, width() - left)).centerY(height() / 2);
}
