/*
 * Shows a title and a detail beside a picture, and keeps the strings it was given so they can be
 * read back. Each setter stores its value and updates its view. The frames come from relayout,
 * which runs on a resize and after a new detail, whose height depends on its text.
 */
#include "App/ParentalControlMode/Guide/AGPCMIntroductionView.h"

#include "App/ParentalControlMode/AGPCMImages.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPCMIntroductionView::AGPCMIntroductionView(const QString& title, const QString& detail, const QString& imageName,
                                             QWidget* parent)
    : QWidget(parent) {
  AGPCMRegisterImages();
  setObjectName("AGPCMIntroductionView");
  // A child widget does not paint its palette's window colour by itself; without this the white
  // set below would not show.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName("titleLabel");
  titleLabel_->setFont(agSystemFont(18, QFont::Bold));
  titleLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  AGAssets::applyTextColor(titleLabel_, "color_blue");
  detailLabel_ = new QLabel(this);
  detailLabel_->setObjectName("detailLabel");
  detailLabel_->setFont(agSystemFont(13));
  detailLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Chinese text breaks between any two characters.
  detailLabel_->setWordWrap(true);
  AGAssets::applyTextColor(detailLabel_, "color_black");
  imageView_ = new QLabel(this);
  imageView_->setObjectName("imageView");
  imageView_->setScaledContents(true);
  // The setters come after all three labels are made, because setDetail runs relayout, which
  // places every one of them.
  setTitle(title);
  setDetail(detail);
  setImageName(imageName);
}

void AGPCMIntroductionView::setTitle(const QString& title) {
  title_ = title;
  titleLabel_->setText(title);
}

void AGPCMIntroductionView::setDetail(const QString& detail) {
  detail_ = detail;
  detailLabel_->setText(detail);
  relayout();
}

void AGPCMIntroductionView::setImageName(const QString& imageName) {
  imageName_ = imageName;
  imageView_->setPixmap(AGAssets::image(imageName, QSize(100, 100)));
  AGAssets::recordAsset(imageView_, "image", imageName);
}

void AGPCMIntroductionView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void AGPCMIntroductionView::relayout() {
  // The picture is placed first and the text gets what is left. In a tile 270 wide it starts at
  // 160, right is 150 and the text is 130 wide.
  AGFrame(imageView_).size(100, 100).right(width() - 10).centerY(height() / 2);
  int right = agLeft(imageView_) - 10;
  AGFrame(titleLabel_).left(20).top(26).width(std::max(0, right - 20)).height(27);
  int textWidth = std::max(0, right - 20);
  // The detail is as high as its wrapped text but ends at the tile's bottom at the latest. At
  // height 120 the title ends at 53, which leaves 60; longer text is cut off.
  AGFrame(detailLabel_)
      .left(20)
      .top(agBottom(titleLabel_) + 7)
      .width(textWidth)
      .height(std::min(detailLabel_->heightForWidth(textWidth), std::max(0, height() - agBottom(titleLabel_) - 7)));
}
