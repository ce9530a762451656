// Small views of the shared framework:
//   AGAvatarView          a round avatar image: initWithFrame:type: (1 guardian, 2 child), the default
//                         avatar of a type until an image is set
//   AGTrackableImageView  an image view reporting hover in and out through two blocks
//   AGDashlineView        a dashed line along its length (horizontal when wider than high)
//   AGCenterTextFiedCell  a text vertically centred in its frame (initTextCell:, setCenterType:
//                         0 centres both ways, 1 centres vertically and aligns left)
//   YRScrollView          a scroll area with the product's thin scroller (YRScroller)
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>

#include <functional>

class AGAvatarView : public QWidget {
  Q_OBJECT
 public:
  enum Type { Guardian = 1, Child = 2 };
  AGAvatarView(const QRect& frame, int type, QWidget* parent = nullptr);

  static QPixmap defaultAvatarWithType(int type, QSize size = QSize(64, 64));
  QLabel* imageView() const { return image_; }
  int type() const { return type_; }
  // A round crop of image; a null image brings the default avatar back.
  void setImage(const QPixmap& image);
  bool showsDefault() const { return default_; }

 private:
  QLabel* image_;
  int type_;
  bool default_ = true;
};

class AGTrackableImageView : public QLabel {
  Q_OBJECT
 public:
  explicit AGTrackableImageView(QWidget* parent = nullptr);
  void setHoverInBlock(std::function<void()> block) { in_ = std::move(block); }
  void setHoverOutBlock(std::function<void()> block) { out_ = std::move(block); }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::function<void()> in_, out_;
};

class AGDashlineView : public QWidget {
  Q_OBJECT
 public:
  explicit AGDashlineView(QWidget* parent = nullptr);
  void setLineColor(const QColor& color);
  void setDashPattern(double dash, double gap);
  QColor lineColor() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  double dash_ = 3, gap_ = 3;
};

class AGCenterTextFiedCell : public QLabel {
  Q_OBJECT
 public:
  explicit AGCenterTextFiedCell(const QString& text = {}, QWidget* parent = nullptr);  // initTextCell:
  void setCenterType(int type);
  int centerType() const { return centerType_; }

 private:
  int centerType_ = 0;
};

class YRScroller : public QScrollBar {
  Q_OBJECT
 public:
  explicit YRScroller(QWidget* parent = nullptr);
};

class YRScrollView : public QScrollArea {
  Q_OBJECT
 public:
  explicit YRScrollView(QWidget* parent = nullptr);
};
