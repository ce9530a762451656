// The antivirus page's custom-drawn push button: a gradient (at an angle) or a flat fill with a
// border, in four states (normal, hover, pressed, disabled), and a title placed at (title_x,
// title_y), centred on the first drawing when those are 0 and kept afterwards.
//
// A state's colours are used when set, the normal ones otherwise. Pressing and releasing are the
// button's own: a press marks it pressed, the release clears it and sends clicked() only when the
// pointer is still inside; while disabled, presses, releases, entries and exits are ignored (so a
// button disabled under the pointer keeps its hover mark until the pointer leaves after it is
// enabled again).
//
// AGVirusOptionSimpleTitleButton: the blue variant (its own defaults, none of the base's).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>

#include <optional>
#include <vector>

class AGVirusOptionTitleButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class State { Normal, Hover, Pressed, Disabled };

  explicit AGVirusOptionTitleButton(QWidget* parent = nullptr);

  bool isGradient = true;
  bool isBorder = true;  // kept, not consulted by the drawing
  double radius = 2.0;
  double lineWidth = 1.0;
  double angle = 0;  // degrees
  double title_x = 0, title_y = 0;
  std::optional<QColor> titleNormalColor, titleHoverColor, titleDownColor, titleDisableColor;
  std::optional<QColor> normalColor, hoverColor, downColor, disableColor, fillColor;
  std::vector<QColor> normalColorArray, hoverColorArray, downColorArray, disableColorArray;

  void setEnabled(bool enabled);
  State state() const;
  // YES when the mouse-entered mark is set and the pointer is in the view (nothing calls it).
  bool isMouseEnter() const;
  // The colours the current state draws with.
  std::vector<QColor> currentColorArray() const;
  QColor currentBorderColor() const;
  QColor currentTitleColor() const;

  QSize sizeHint() const override;

 protected:
  // The defaults of this class (a subclass replaces them entirely).
  virtual void setDefault();
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Unsets every property, then applies setDefault() (a subclass's constructor calls it, so its
  // defaults replace the base's entirely).
  void resetDefaults();

 private:
  bool mouseEnter_ = false;
  bool mouseDown_ = false;
};

class AGVirusOptionSimpleTitleButton : public AGVirusOptionTitleButton {
  Q_OBJECT
 public:
  explicit AGVirusOptionSimpleTitleButton(QWidget* parent = nullptr);

 protected:
  void setDefault() override;
};
