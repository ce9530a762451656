// The rest-reminder card: "已关闭" while the interval is 0 or less, else "已开启" with the interval
// ("%ld分钟提醒一次" from 60 to 3599 s, "%ld小时提醒一次" otherwise, whole hours; an interval under a
// minute in seconds, "%ld秒提醒一次"); "状态未知" in "color_gray" before the monitor told. Its "设置"
// runs setttingClickedBlock.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>

#include <functional>

#include "App/ParentalControlMode/Main/AGPCMBaseCardView.h"
#include "frameworks/AGCommon/UI/ClickableLabel.h"

class AGPCMRestRemindCardView : public AGPCMBaseCardView {
  Q_OBJECT
 public:
  AGPCMRestRemindCardView(const QRect& frame, QWidget* parent = nullptr);

  void updateWithTimeInterval(int64_t seconds);
  static AttrText restRemindTimeIntervalStringWithSecond(int64_t seconds);
  void setttingLabelClicked();
  void setSetttingClickedBlock(std::function<void()> block) { setttingClickedBlock_ = std::move(block); }

  QLabel* detailLabel() const { return detailLabel_; }
  QLabel* countLabel() const { return countLabel_; }
  ClickableLabel* setttingLabel() const { return setttingLabel_; }

 private:
  void setupViews();
  void layoutLabels();
  QLabel* detailLabel_ = nullptr;
  QLabel* countLabel_ = nullptr;
  ClickableLabel* setttingLabel_ = nullptr;
  std::function<void()> setttingClickedBlock_;
};
