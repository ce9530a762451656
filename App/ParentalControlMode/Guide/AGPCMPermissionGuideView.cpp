/*
 * Places a title band above a picture and loads the picture to fit. The constructor sets the text
 * but only records the picture's name, as the size is not known until relayout runs from a resize
 * event.
 */
#include "App/ParentalControlMode/Guide/AGPCMPermissionGuideView.h"

#include "App/ParentalControlMode/AGPCMImages.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPCMPermissionGuideView::AGPCMPermissionGuideView(const AttrText& title, const QString& imageName, QWidget* parent)
    : QWidget(parent), title_(title), imageName_(imageName) {
  AGPCMRegisterImages();
  setObjectName("AGPCMPermissionGuideView");
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(12));
  titleLabel_->setTextFormat(Qt::RichText);
  titleLabel_->setText(title_.toHtml());
  titleLabel_->setWordWrap(true);
  titleLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  AGAssets::applyTextColor(titleLabel_, "color_black");
  imageView_ = new QLabel(this);
  imageView_->setObjectName("imageView");
  imageView_->setScaledContents(true);
  AGAssets::recordAsset(imageView_, "image", imageName_);
}

void AGPCMPermissionGuideView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void AGPCMPermissionGuideView::relayout() {
  AGFrame(titleLabel_).left(0).top(0).width(width()).height(kTitleHeight);
  // Held at 0 when the view is lower than the band and the gap together. At height 225 the picture
  // gets 225 - 45 - 20 = 160.
  int imageHeight = std::max(0, height() - kTitleHeight - kImageGap);
  AGFrame(imageView_).left(0).top(kTitleHeight + kImageGap).size(width(), imageHeight);
  // The picture is fetched again at every layout, in the size just set above, and an empty size is
  // skipped.
  if (imageHeight > 0 && width() > 0) imageView_->setPixmap(AGAssets::image(imageName_, imageView_->size()));
}
