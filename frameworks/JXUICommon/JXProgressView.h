// A horizontal progress bar: a value from 0 to 1 (clamped) filled from the left in the fill colour,
// over a track with an optional border.
#pragma once

#include <QColor>
#include <QWidget>

class JXProgressView : public QWidget {
  Q_OBJECT
 public:
  explicit JXProgressView(QWidget* parent = nullptr);

  void setValue(double value);
  double value() const { return value_; }
  void setFillColor(const QColor& color);
  QColor fillColor() const { return fill_; }
  void setTrackColor(const QColor& color);
  void setBorder(const QColor& color, double width);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_ = 0;
  QColor fill_, track_, border_;
  double borderWidth_ = 0;
};
