// The main page's way out (145 by 45): the caption "退出青少年守护" with the product's mark, 125 by 45
// at the left, and the arrow "icon_pcm_exit" (15 by 15) right after it; a click anywhere on it runs
// exitClickedBlock.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>

class AGPCMProductView;

class AGPCMExitEntranceView : public QWidget {
  Q_OBJECT
 public:
  explicit AGPCMExitEntranceView(const QRect& frame, QWidget* parent = nullptr);

  void exitImageViewClicked();
  void setExitClickedBlock(std::function<void()> block) { exitClickedBlock_ = std::move(block); }
  AGPCMProductView* productView() const { return productView_; }
  QLabel* exitImageView() const { return exitImageView_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  AGPCMProductView* productView_ = nullptr;
  QLabel* exitImageView_ = nullptr;
  std::function<void()> exitClickedBlock_;
};
