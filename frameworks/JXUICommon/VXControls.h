// Controls of the shared UI framework:
//   VXCheckboxButton  a check box with off, on and, when allowsMixed, the mixed state; a click moves
//                     off or mixed to on and on to off (the platform's order); "switch type" is the
//                     plain box with an optional title
//   VXBorderButton    a text button with a border; title and border take the hover colour under the
//                     mouse
//   VXViewHelper      createNormalLabel: a plain, non-editable label in a colour
//
// Thread-safety: GUI thread only.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QPushButton>

class VXCheckboxButton : public QCheckBox {
  Q_OBJECT
 public:
  enum State { Off = 0, On = 1, Mixed = -1 };

  explicit VXCheckboxButton(const QString& title = {}, QWidget* parent = nullptr);
  void setAllowsMixedState(bool allows);
  bool allowsMixedState() const { return isTristate(); }
  // The state as the platform numbers it (off 0, on 1, mixed -1).
  int state() const;
  void setState(int state);

 protected:
  void nextCheckState() override;
};

class VXBorderButton : public QPushButton {
  Q_OBJECT
 public:
  explicit VXBorderButton(const QString& title = {}, QWidget* parent = nullptr);
  void setTitleColor(const QColor& color);
  void setBorderColor(const QColor& color);
  void setHoverColor(const QColor& color);
  QColor currentTitleColor() const;
  QColor currentBorderColor() const;
  bool isHovered() const { return hovered_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QColor title_, border_, hover_;
  bool hovered_ = false;
};

class VXViewHelper {
 public:
  static QLabel* createNormalLabel(const QString& text, const QColor& fontColor, QWidget* parent = nullptr);
};
