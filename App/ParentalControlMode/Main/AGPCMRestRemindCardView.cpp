/*
 * Builds the labels once, then on each reported interval rewrites the state and count texts and
 * places all the labels again, because their widths follow their texts. A click on the link runs
 * the block the owner stored; the card opens nothing itself and, with no block set, the click does
 * nothing.
 */
#include "App/ParentalControlMode/Main/AGPCMRestRemindCardView.h"

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPCMRestRemindCardView::AGPCMRestRemindCardView(const QRect& frame, QWidget* parent) : AGPCMBaseCardView(frame, parent) {
  setObjectName("AGPCMRestRemindCardView");
  setBackgroundImage("bg_rest_remind");
  setIconImage("icon_rest_remind");
  setTitle(QStringLiteral("休息提醒"));
  setupViews();
}

void AGPCMRestRemindCardView::setupViews() {
  // Until the monitor tells, the reminder's state is not known.
  detailLabel_ = new QLabel(QStringLiteral("状态未知"), this);
  detailLabel_->setObjectName("detailLabel");
  detailLabel_->setFont(agSystemFont(14));
  AGAssets::applyTextColor(detailLabel_, "color_gray");
  countLabel_ = new QLabel(this);
  countLabel_->setObjectName("countLabel");
  countLabel_->setFont(agSystemFont(12));
  AGAssets::applyTextColor(countLabel_, "color_gray");
  countLabel_->hide();
  setttingLabel_ = new ClickableLabel(QStringLiteral("设置"), this);
  setttingLabel_->setObjectName("setttingLabel");
  setttingLabel_->setFont(agSystemFont(13));
  setttingLabel_->setCursor(Qt::PointingHandCursor);
  AGAssets::applyTextColor(setttingLabel_, "color_blue");
  connect(setttingLabel_, &ClickableLabel::clicked, this, [this] { setttingLabelClicked(); });
  layoutLabels();
}

void AGPCMRestRemindCardView::layoutLabels() {
  AGFrame(detailLabel_).sizeToFit().left(20).bottom(height() - 20);
  // The detail label must be placed first: the count label takes its bottom edge from it.
  AGFrame(countLabel_).width(countLabel_->sizeHint().width()).height(42).right(width() - 20).bottom(agBottom(detailLabel_));
  AGFrame(setttingLabel_).sizeToFit().right(width() - 20).centerY(agCenterY(iconImageView()));
}

void AGPCMRestRemindCardView::updateWithTimeInterval(int64_t seconds) {
  // The gray of the unknown state gives way to black here for both on and off, and nothing in this
  // class sets it back.
  AGAssets::applyTextColor(detailLabel_, "color_black");
  if (seconds <= 0) {
    detailLabel_->setText(QStringLiteral("已关闭"));
    countLabel_->hide();
  } else {
    detailLabel_->setText(QStringLiteral("已开启"));
    AGPCMSetAttributedText(countLabel_, restRemindTimeIntervalStringWithSecond(seconds));
    countLabel_->show();
  }
  layoutLabels();
}

AttrText AGPCMRestRemindCardView::restRemindTimeIntervalStringWithSecond(int64_t seconds) {
  return AGPCMAttributedParts(agpcm::restRemindTimeIntervalParts(seconds));
}

void AGPCMRestRemindCardView::setttingLabelClicked() {
  if (setttingClickedBlock_) {
    // Running a local copy keeps the callable alive if the block replaces setttingClickedBlock_
    // while it runs.
    auto block = setttingClickedBlock_;
    block();
  }
}
