// One item of the main window's navigation strip: an icon (30 by 30, 20 from the left) and a
// 13 px "color_black" title 7 right of it, both centred vertically. Selected: "color_blue" at
// opacity 0.08 behind it and the selected image; hovered while not selected: "color_blue" at 0.04;
// otherwise clear with the normal image. A click on an item that is not selected selects it and
// sends selectNav: with its type to the delegate; a click on the selected item does nothing.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include <cstdint>

class AGNavViewDelegate {
 public:
  virtual ~AGNavViewDelegate() = default;
  virtual void selectNav(uint64_t navType) = 0;
};

class AGNavView : public QWidget {
  Q_OBJECT
 public:
  enum : uint64_t { kAntivirus = 0, kTools = 1 };
  static constexpr double kSelectedOpacity = 0.08;
  static constexpr double kHoverOpacity = 0.04;

  explicit AGNavView(QWidget* parent = nullptr);

  void setTitle(const QString& title, const QString& normalImage, const QString& selectedImage, uint64_t navType);
  void setSelected();
  void deSelectNav();
  void clickNav();
  bool isSelected() const { return isSelected_; }
  uint64_t navType() const { return navType_; }
  // The opacity of "color_blue" behind the item now (0: clear).
  double backgroundOpacity() const;
  void setDelegate(AGNavViewDelegate* delegate) { delegate_ = delegate; }
  QLabel* iconImageView() const { return icon_; }
  QLabel* titleTextField() const { return title_; }
  int hoverType = 0;  // kept, nothing reads it

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void relayout();
  void showImage(const QString& name);
  QLabel* icon_;
  QLabel* title_;
  QString normalImage_, selectedImage_;
  uint64_t navType_ = 0;
  bool isSelected_ = false;
  bool hovered_ = false;
  AGNavViewDelegate* delegate_ = nullptr;
};
