// The four-step permission page (systems from 11.0 on), 880 by 540: a title and a note, the row of
// four steps, four illustrated instructions (the filter, then three steps of other systems' settings
// that Linux has not, each saying why it is done), the button "立即开启", the button
// "跳过，后续开启权限" and the product's mark.
//
// nextStep, by the step row's current step:
//   1     the row jumps to 4 (steps 2 and 3 have nothing to do here);
//   3     the enable button reads "前往授权", then the row moves on;
//   4+    the success state: the success picture shows; the skip button, the step row, the note and
//         the instructions hide; the title reads "青少年守护开启成功" and the button "好的"; both are
//         placed for that state; then the row moves on (to 5);
//   0, 2  nothing.
// The enable button passes the row's current step to didClickEnableButton; the skip button calls
// didClickSkipButton.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include "App/ParentalControlMode/Guide/AGPCMPermissionProtocol.h"

class AGButton;
class AGPCMPermissionGuideView;
class AGPCMProductView;
class AGPCMStepView;

class AGPCMPermissionView : public QWidget, public AGPCMPermissionProtocol {
  Q_OBJECT
 public:
  static constexpr int kWidth = 880, kHeight = 540;

  explicit AGPCMPermissionView(QWidget* parent = nullptr);

  void nextStep() override;
  void setDidClickEnableButton(std::function<void(uint64_t)> block) override { didClickEnableButton_ = std::move(block); }
  const std::function<void(uint64_t)>& didClickEnableButton() const override { return didClickEnableButton_; }
  bool respondsToDidClickSkipButton() const override { return true; }
  void setDidClickSkipButton(std::function<void()> block) override { didClickSkipButton_ = std::move(block); }

  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* detailLabel() const { return detailLabel_; }
  QWidget* guideStackView() const { return guideStackView_; }
  AGPCMPermissionGuideView* guideView(int index) const;
  AGPCMStepView* stepView() const { return stepView_; }
  AGButton* enableButton() const { return enableButton_; }
  AGButton* skipButton() const { return skipButton_; }
  QLabel* successImageView() const { return successImageView_; }
  AGPCMProductView* productView() const { return productView_; }
  bool isShowingSuccess() const { return success_; }

 private:
  void layoutForStep();
  void showSuccess();

  QLabel* titleLabel_;
  QLabel* detailLabel_;
  QWidget* guideStackView_;
  AGPCMPermissionGuideView* guideViews_[4] = {};
  AGPCMStepView* stepView_;
  AGButton* enableButton_;
  AGButton* skipButton_;
  QLabel* successImageView_;
  AGPCMProductView* productView_;
  bool success_ = false;
  std::function<void(uint64_t)> didClickEnableButton_;
  std::function<void()> didClickSkipButton_;
};
