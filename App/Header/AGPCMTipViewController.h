// The tip shown under the parental-control item while the mode is off: 260 by 140, a background
// picture, a title, a line of text and the button "立即了解" (openButtonDidClick).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>

class AGButton;

class AGPCMTipViewController : public QWidget {
  Q_OBJECT
 public:
  explicit AGPCMTipViewController(QWidget* parent = nullptr);
  void setOpenButtonDidClick(std::function<void()> block) { openButtonDidClick_ = std::move(block); }
  void openButtonClicked();

  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }
  AGButton* openButton() const { return button_; }

 private:
  std::function<void()> openButtonDidClick_;
  QLabel* title_;
  QLabel* detail_;
  AGButton* button_;
};
