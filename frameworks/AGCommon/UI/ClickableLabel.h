// A text field that reports clicks (the platform's click gesture recogniser on a label) and,
// optionally, hover in and out.
#pragma once

#include <QLabel>

class ClickableLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ClickableLabel(const QString& text = {}, QWidget* parent = nullptr);
  bool isHovered() const { return hovered_; }

 signals:
  void clicked();
  void hoverChanged(bool inside);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool pressed_ = false;
  bool hovered_ = false;
};
