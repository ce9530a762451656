// A spinning, indeterminate progress indicator: twelve spokes whose brightness turns round while it
// animates (startAnimation / stopAnimation). It draws while it is shown, animating or not; the
// turning runs on the main queue's clock (platform::clock), so a test's virtual clock holds it.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>

#include <memory>

namespace platform::dispatch {
class DispatchTimer;
}

class AGProgressIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit AGProgressIndicator(QWidget* parent = nullptr);
  ~AGProgressIndicator() override;

  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return timer_ != nullptr; }
  void setColor(const QColor& color);
  QSize sizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::unique_ptr<platform::dispatch::DispatchTimer> timer_;
  QColor color_;
  int phase_ = 0;
};
