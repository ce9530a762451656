// The product's buttons.
//
// AGButton draws its own background, border and title for each state (normal, hover, pressed,
// disabled). The numbered styles:
//   0    primary: "color_blue" fill, white title, rounded 4       (scan options, "立即开启")
//   1    secondary: white fill, "color_blue" border and title      (clean options)
//   3    text: no fill or border, "color_blue" title              ("跳过，后续开启权限")
//   100  link: no fill, "color_blue" title, underlined on hover    ("使用家长密码进行验证 >")
//   104  small primary: "color_blue" fill, white title, rounded 15 ("立即了解")
// Any other number gives style 0. The title colour can be set per state (setTitleColor).
// The recorded assets (AGAssets::recordAsset) are "fill" and "title" for the normal state.
//
// AGGreenGradientTitleButton: a green gradient fill with a white title.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QColor>
#include <QPushButton>

#include <array>

class AGButton : public QPushButton {
  Q_OBJECT
 public:
  enum State { Normal = 0, Hover = 1, Pressed = 2, Disabled = 3 };

  static AGButton* buttonWithStyle(int style, QWidget* parent = nullptr);
  explicit AGButton(int style, QWidget* parent = nullptr);  // initWithButtonStyle:

  int buttonStyle() const { return style_; }
  void setTitleColor(const QColor& color, State state);
  // The same colour in every state.
  void setTitleColor(const QColor& color);
  QColor titleColor(State state) const { return title_[state]; }
  QColor fillColor(State state) const { return fill_[state]; }
  void setFillColor(const QColor& color, State state);
  void setBorderColor(const QColor& color, State state);
  void setCornerRadius(double radius) { radius_ = radius; update(); }
  State currentState() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

  std::array<QColor, 4> fill_, border_, title_;
  double radius_ = 4;
  bool underlineOnHover_ = false;
  bool hovered_ = false;

 private:
  int style_;
};

class AGGreenGradientTitleButton : public AGButton {
  Q_OBJECT
 public:
  explicit AGGreenGradientTitleButton(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
