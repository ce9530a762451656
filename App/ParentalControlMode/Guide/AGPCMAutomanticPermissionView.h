// The Automation-only permission page of systems before 11.0: 435 by 342 (435 by 389 once it shows
// its success), a title saying that Linux has no Automation permission to grant, the Automation
// picture and the button "下一步".
//
// The page's step starts at 4, so the first click does the (empty) Automation step; nextStep adds one and,
// once the step is above 3, shows the success state ("青少年守护开启成功", the button "好的", the
// success picture), whose next click (step 5) ends the guide. The page's size follows its state
// (sizeDidChange is called after a change).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QSize>
#include <QWidget>

#include "App/ParentalControlMode/Guide/AGPCMPermissionProtocol.h"

class AGButton;

class AGPCMAutomanticPermissionView : public QWidget, public AGPCMPermissionProtocol {
  Q_OBJECT
 public:
  static constexpr QSize kSize{435, 342};
  static constexpr QSize kSuccessSize{435, 389};

  explicit AGPCMAutomanticPermissionView(QWidget* parent = nullptr);

  void nextStep() override;
  void setDidClickEnableButton(std::function<void(uint64_t)> block) override { didClickEnableButton_ = std::move(block); }
  const std::function<void(uint64_t)>& didClickEnableButton() const override { return didClickEnableButton_; }
  void setSizeDidChange(std::function<void(QSize)> block) { sizeDidChange_ = std::move(block); }

  int64_t currentStep() const { return currentStep_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* imageView() const { return imageView_; }
  AGButton* enableButton() const { return enableButton_; }
  bool isShowingSuccess() const { return success_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  QLabel* titleLabel_;
  QLabel* imageView_;
  AGButton* enableButton_;
  int64_t currentStep_ = 4;
  bool success_ = false;
  std::function<void(uint64_t)> didClickEnableButton_;
  std::function<void(QSize)> sizeDidChange_;
};
