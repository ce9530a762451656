// The main page's header (510 by 70): the child's avatar and name, the guardian's avatar and line
// ("%@在关注这台设备" with the nick name cut to 12 characters, or "家长在关注这台设备"), the link
// "进入家长管理" and the letter icon, whose hover shows the hint "%@，你有一封家长给你的信" (the child's
// name cut to 8 characters) to its left.
//
// Without a child's name the name line reads "这台设备还没有设置使用人哦" at the header's left edge and
// the child's avatar is hidden. Avatars show their default pictures until the remote image came
// (AGRemoteImage; a bad address or a failed load keeps the default).
//
// It follows the distributed kAGPCMBindInfoDidUpdateNotification itself (updateBingInfo): the hint
// is dropped, so the next hover builds it with the new child's name.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>

#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/UI/AGPopover.h"
#include "frameworks/AGCommon/UI/AGSmallViews.h"
#include "frameworks/AGCommon/UI/ClickableLabel.h"
#include "platform/notify/NotificationCenter.h"

class AGPCMMainHeaderView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 510, kHeight = 70;

  explicit AGPCMMainHeaderView(const QRect& frame, QWidget* parent = nullptr);
  ~AGPCMMainHeaderView() override;

  void updateWithInfo(const std::optional<AGPCMBindInfo>& info);
  // The hint bubble, built on first use.
  AGPopoverView* popoverView();
  void updateBingInfo();
  void familyControlLabelClicked();
  void letterImageViewClicked();

  void setFamilyControlClickedBlock(std::function<void()> block) { familyControlClickedBlock_ = std::move(block); }
  void setLetterClickedBlock(std::function<void()> block) { letterClickedBlock_ = std::move(block); }

  const std::optional<AGPCMBindInfo>& info() const { return info_; }
  AGAvatarView* childAvatarView() const { return childAvatarView_; }
  QLabel* childNameLabel() const { return childNameLabel_; }
  AGAvatarView* parentsAvatarView() const { return parentsAvatarView_; }
  QLabel* familyNameLabel() const { return familyNameLabel_; }
  ClickableLabel* parentsControlLabel() const { return parentsControlLabel_; }
  AGTrackableImageView* letterImageView() const { return letterImageView_; }
  // The bubble while it exists (null before the first hover and after a bind-info change).
  AGPopoverView* existingPopoverView() const { return popoverView_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutGuardianLine();

  std::optional<AGPCMBindInfo> info_;
  AGAvatarView* childAvatarView_ = nullptr;
  QLabel* childNameLabel_ = nullptr;
  AGAvatarView* parentsAvatarView_ = nullptr;
  QLabel* familyNameLabel_ = nullptr;
  ClickableLabel* parentsControlLabel_ = nullptr;
  AGTrackableImageView* letterImageView_ = nullptr;
  QPointer<AGPopoverView> popoverView_;
  std::function<void()> familyControlClickedBlock_;
  std::function<void()> letterClickedBlock_;
  platform::notify::ObserverToken bindInfoObserver_ = 0;
};
