// One numbered bubble of the permission guide's step row: a 24 by 24 "color_blue" disc with its
// number (white, 12) while the step is the current one or a later one, and the white check
// "icon_check_white" (11 by 11) once it is done.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <cstdint>

class AGPCMStepIndexView : public QWidget {
  Q_OBJECT
 public:
  enum Status : uint64_t { Current = 0, Later = 1, Done = 2 };
  static constexpr int kSize = 24;

  explicit AGPCMStepIndexView(uint64_t index, QWidget* parent = nullptr);  // initWithStepIndex:

  uint64_t index() const { return index_; }
  uint64_t status() const { return status_; }
  void setStatus(uint64_t status);
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* imageView() const { return imageView_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  uint64_t index_;
  uint64_t status_ = Current;
  QLabel* titleLabel_;
  QLabel* imageView_;
};
