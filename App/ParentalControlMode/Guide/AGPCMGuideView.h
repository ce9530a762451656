// The introduction page of the parental-control mode (880 by 540; its background is the
// controller's): the picture "icon_pcm_guide", the title and detail, the button "扫码开启", the
// agreement box with its text and three links, the product's mark at the top right and a row of
// three feature tiles at the bottom.
//
// Clicking the button calls didClickEnableButton with whether the agreement box is ticked. A link
// of the agreement text opens its address (the agreement settings, AGPCMAgreementLinks) through the
// desktop (AppWorkspace::shared).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>

class AGButton;
class AGPCMIntroductionView;
class AGPCMProductView;
class VXCheckboxButton;

class AGPCMGuideView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 880, kHeight = 540;

  explicit AGPCMGuideView(QWidget* parent = nullptr);

  void setDidClickEnableButton(std::function<void(bool agreed)> block) { didClickEnableButton_ = std::move(block); }

  QLabel* iconImageView() const { return iconImageView_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* detailLabel() const { return detailLabel_; }
  AGButton* enableButton() const { return enableButton_; }
  VXCheckboxButton* checkbox() const { return checkbox_; }
  QLabel* privacyLabel() const { return privacyLabel_; }
  AGPCMProductView* productView() const { return productView_; }
  QWidget* functionStackView() const { return functionStackView_; }
  AGPCMIntroductionView* functionView(int index) const;

 private:
  void enableButtonClicked();
  void openLink(const QString& address);

  QLabel* iconImageView_;
  QLabel* titleLabel_;
  QLabel* detailLabel_;
  AGButton* enableButton_;
  VXCheckboxButton* checkbox_;
  QLabel* privacyLabel_;
  AGPCMProductView* productView_;
  QWidget* functionStackView_;
  AGPCMIntroductionView* functionViews_[3] = {};
  std::function<void(bool)> didClickEnableButton_;
};
