// The risky-site card: whether the network filter can be used, whether the child authorised it,
// and how many risky sites it blocked ("999+" above 999). Without authorisation it offers
// "点击授权>", which runs toEnabledClickedBlock.
//
//   supported, enabled       "已拦截" and the count
//   supported, not enabled   "需授权后使用" and the link
//   not supported            "暂不支持macOS 10.15" in "color_gray"
//   before the monitor told  "状态未知" in "color_gray"
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>

#include <functional>

#include "App/ParentalControlMode/Main/AGPCMBaseCardView.h"
#include "App/ParentalControlMode/Manager/AGPCMFilterModel.h"
#include "frameworks/AGCommon/UI/ClickableLabel.h"

class AGPCMUrlFilterCardView : public AGPCMBaseCardView {
  Q_OBJECT
 public:
  AGPCMUrlFilterCardView(const QRect& frame, QWidget* parent = nullptr);

  void updateWithFilterModel(const AGPCMFilterModel& model);
  static AttrText filterCountStringWithTimes(uint64_t count);
  void toEnabledLabelClicked();
  void setToEnabledClickedBlock(std::function<void()> block) { toEnabledClickedBlock_ = std::move(block); }

  QLabel* detailLabel() const { return detailLabel_; }
  QLabel* countLabel() const { return countLabel_; }
  ClickableLabel* toEnabledLabel() const { return toEnabledLabel_; }

 private:
  void setupViews();
  void setDetail(const QString& text, const char* colour);
  void layoutLabels();
  QLabel* detailLabel_ = nullptr;
  QLabel* countLabel_ = nullptr;
  ClickableLabel* toEnabledLabel_ = nullptr;
  std::function<void()> toEnabledClickedBlock_;
};
