// The product's mark on the parental-control pages: the small logo ("icon_small_logo", 16 by 16, at
// the left edge, centred vertically) and the caption "Aegiron - 青少年守护" (13, "color_black") 5 to
// its right, reaching the view's right edge. Pages place it 200 by 18 at their top right.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

class AGPCMProductView : public QWidget {
  Q_OBJECT
 public:
  explicit AGPCMProductView(QWidget* parent = nullptr);

  QString title() const { return titleLabel_->text(); }
  void setTitle(const QString& title);
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* imageView() const { return imageView_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  QLabel* imageView_;
  QLabel* titleLabel_;
};
