/*
 * Shows who uses the device and who looks after it, and forwards clicks on the link and the letter
 * icon to stored blocks. updateWithInfo is the way new data gets in: it stores the information,
 * refills the labels and avatars, and lays out the guardian line again. The hint bubble is built
 * from the stored information at the first hover and kept for later ones. A bind-information
 * notification discards that bubble, while the texts change when the owner calls updateWithInfo.
 */
#include "App/ParentalControlMode/Main/AGPCMMainHeaderView.h"

#include <QMouseEvent>

#include "App/ParentalControlMode/Main/AGPCMMainImages.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGRemoteImage.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace {

// The limit is applied to the UTF-8 text before it is converted to a QString.
QString cut(const std::string& text, size_t count) { return QString::fromStdString(stringWithLimitCharacterCount(text, count)); }

}  // namespace

AGPCMMainHeaderView::AGPCMMainHeaderView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  AGPCMRegisterMainImages();
  setObjectName("AGPCMMainHeaderView");
  setGeometry(frame);

  childAvatarView_ = new AGAvatarView(QRect(0, 0, 70, 70), AGAvatarView::Child, this);
  childAvatarView_->setObjectName("childAvatarView");
  childNameLabel_ = new QLabel(QStringLiteral("未绑定家庭成员"), this);
  childNameLabel_->setObjectName("childNameLabel");
  childNameLabel_->setFont(agSystemFont(24));
  AGAssets::applyTextColor(childNameLabel_, "color_black");
  // The name starts at 85: the avatar's 70 and a gap of 15.
  AGFrame(childNameLabel_).sizeToFit().top(5).left(agRight(childAvatarView_) + 15);

  parentsAvatarView_ = new AGAvatarView(QRect(0, 0, 20, 20), AGAvatarView::Guardian, this);
  parentsAvatarView_->setObjectName("parentsAvatarView");
  familyNameLabel_ = new QLabel(QStringLiteral("家庭"), this);
  familyNameLabel_->setObjectName("familyNameLabel");
  familyNameLabel_->setFont(agSystemFont(13));
  AGAssets::applyTextColor(familyNameLabel_, "color_gray");
  parentsControlLabel_ = new ClickableLabel(QStringLiteral("进入家长管理"), this);
  parentsControlLabel_->setObjectName("parentsControlLabel");
  parentsControlLabel_->setFont(agSystemFont(13));
  parentsControlLabel_->setCursor(Qt::PointingHandCursor);
  AGAssets::applyTextColor(parentsControlLabel_, "color_blue");
  connect(parentsControlLabel_, &ClickableLabel::clicked, this, [this] { familyControlLabelClicked(); });
  // Needs the child's name label in place, as the whole line hangs from its left and bottom edges.
  layoutGuardianLine();

  letterImageView_ = new AGTrackableImageView(this);
  letterImageView_->setObjectName("letterImageView");
  letterImageView_->setScaledContents(true);
  letterImageView_->setPixmap(AGAssets::image("icon_pcm_letter", QSize(30, 30)));
  AGAssets::recordAsset(letterImageView_, "image", "icon_pcm_letter");
  letterImageView_->setCursor(Qt::PointingHandCursor);
  AGFrame(letterImageView_).size(30, 30).right(width()).centerY(height() / 2);
  // The icon's clicks are picked up in eventFilter; hovering comes through the two blocks below.
  letterImageView_->installEventFilter(this);
  letterImageView_->setHoverInBlock([this] {
    // popoverView() builds the bubble if there is none, and raise() puts it above the header's
    // other children.
    AGPopoverView* bubble = popoverView();
    bubble->show();
    bubble->raise();
  });
  letterImageView_->setHoverOutBlock([this] {
    // Tests the member rather than calling popoverView(), so leaving the icon does not build a
    // bubble just to hide it.
    if (popoverView_) popoverView_->hide();
  });

  auto observer = platform::notify::DistributedNotificationCenter::defaultCenter().addObserver(
      kAGPCMBindInfoDidUpdateNotification, [this](const platform::notify::DistributedNotification&) { updateBingInfo(); });
  // On failure the token stays 0, which the destructor takes to mean that there is nothing to
  // remove.
  if (observer) bindInfoObserver_ = observer.value();
  else AG_LOG("the header cannot follow the bind information: %@", observer.error());
}

AGPCMMainHeaderView::~AGPCMMainHeaderView() {
  // The observer captures this, so it must not outlive the header.
  if (bindInfoObserver_) platform::notify::DistributedNotificationCenter::defaultCenter().removeObserver(bindInfoObserver_);
}

// Places the line from left to right, each part from the edge of the one before. It has to run
// again after a change to the child's name label or the family text, because either moves the
// parts that follow.
void AGPCMMainHeaderView::layoutGuardianLine() {
  AGFrame(parentsAvatarView_).size(20, 20).left(agLeft(childNameLabel_)).top(agBottom(childNameLabel_) + 10);
  AGFrame(familyNameLabel_).sizeToFit().left(agRight(parentsAvatarView_) + 5).centerY(agCenterY(parentsAvatarView_));
  AGFrame(parentsControlLabel_).size(80, 16).left(agRight(familyNameLabel_) + 10).centerY(agCenterY(parentsAvatarView_));
}

void AGPCMMainHeaderView::updateWithInfo(const std::optional<AGPCMBindInfo>& info) {
  info_ = info;
  // Missing information becomes an empty record, so the code below treats it like a record with
  // empty names and addresses.
  AGPCMBindInfo shown = info.value_or(AGPCMBindInfo{});
  agSetRemoteImage(childAvatarView_, QString::fromStdString(shown.childAvatarURLString));
  if (!shown.childName.empty()) {
    childNameLabel_->setText(QString::fromStdString(shown.childName));
    AGFrame(childNameLabel_).sizeToFit().top(5).left(agRight(childAvatarView_) + 15);
    childAvatarView_->show();
  } else {
    childNameLabel_->setText(QStringLiteral("这台设备还没有设置使用人哦"));
    // With the avatar hidden the name moves from 85 to 0, and layoutGuardianLine below takes the
    // guardian's line along with it.
    AGFrame(childNameLabel_).sizeToFit().top(5).left(0);
    childAvatarView_->hide();
  }
  agSetRemoteImage(parentsAvatarView_, QString::fromStdString(shown.avatarURLString));
  if (!shown.nickName.empty())
    familyNameLabel_->setText(QStringLiteral("%1在关注这台设备").arg(cut(shown.nickName, 12)));
  else
    familyNameLabel_->setText(QStringLiteral("家长在关注这台设备"));
  layoutGuardianLine();
}

AGPopoverView* AGPCMMainHeaderView::popoverView() {
  if (popoverView_) return popoverView_;
  // Uses the information last given to updateWithInfo; the name stays in the bubble until the
  // bubble is dropped.
  std::string childName = info_ ? info_->childName : std::string();
  QString text = childName.empty() ? QStringLiteral("你有一封家长给你的信")
                                   : QStringLiteral("%1，你有一封家长给你的信").arg(cut(childName, 8));
  auto* label = new QLabel(text);
  label->setObjectName("popoverLabel");
  label->setFont(agSystemFont(12));
  AGAssets::setTextColor(label, Qt::white);
  auto* bubble = new AGPopoverView(label, this);
  bubble->setObjectName("popoverView");
  bubble->setTriangleWidth(3);
  bubble->setTriangleHeight(6);
  bubble->setPosition(AGPopoverView::Right);
  bubble->setBackgroundColor(colorWithHex(0x000000, 0.6));
  QSize textSize = agSizeWithFont(text, label->font());
  // The text gets 8 on each side, and the width also makes room for the triangle: a text of 100 by
  // 15 gives 119 by 31. In a header 510 wide the icon starts at 480, so the bubble ends at 473.
  AGFrame(bubble)
      .size(textSize.width() + 16 + bubble->triangleWidth(), textSize.height() + 16)
      .centerY(height() / 2)
      .right(agLeft(letterImageView_) - 7);
  bubble->hide();
  popoverView_ = bubble;
  return bubble;
}

void AGPCMMainHeaderView::updateBingInfo() {
  if (popoverView_) {
    popoverView_->hide();
    // Deletion waits for the event loop, but the pointer is cleared at once, so a hover in between
    // builds a new bubble.
    popoverView_->deleteLater();
    popoverView_ = nullptr;
  }
}

void AGPCMMainHeaderView::familyControlLabelClicked() {
  if (familyControlClickedBlock_) {
    // A copy is called, so the block may set another one while it runs.
    auto block = familyControlClickedBlock_;
    block();
  }
}

void AGPCMMainHeaderView::letterImageViewClicked() {
  if (letterClickedBlock_) {
    auto block = letterClickedBlock_;
    block();
  }
}

bool AGPCMMainHeaderView::eventFilter(QObject* watched, QEvent* event) {
  // Returning true ends the press here, so neither the icon nor the header handles it.
  if (watched == letterImageView_ && event->type() == QEvent::MouseButtonPress) return true;  // the release is ours
  // Only a left release inside the icon counts as a click. Dragging off before letting go, or
  // using another button, falls through to the default handling.
  if (watched == letterImageView_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && letterImageView_->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
    letterImageViewClicked();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}
