/*
 * Draws a ring of spokes and makes it seem to turn by repainting alone. While animating, a
 * main-queue timer moves phase_ on by one spoke and requests an update, and paintEvent fades each
 * spoke by its distance behind phase_. The timer's existence is the animating state, so a stopped
 * ring keeps its last phase.
 */
#include "frameworks/AGCommon/UI/AGProgressIndicator.h"

#include <QPainter>

#include <cmath>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "platform/dispatch/DispatchTimer.h"

namespace {

constexpr int kSpokes = 12;
constexpr double kTurnSeconds = 1.0;  // one full turn

}  // namespace

AGProgressIndicator::AGProgressIndicator(QWidget* parent) : QWidget(parent), color_(AGAssets::color("color_gray")) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  resize(sizeHint());
}

AGProgressIndicator::~AGProgressIndicator() = default;

void AGProgressIndicator::startAnimation() {
  if (timer_) return;
  timer_ = std::make_unique<platform::dispatch::DispatchTimer>(
      platform::dispatch::Queue::main(), platform::clock::seconds(kTurnSeconds / kSpokes), platform::clock::seconds(0.01),
      [this] {
        phase_ = (phase_ + 1) % kSpokes;
        update();
      });
  timer_->start();
}

void AGProgressIndicator::stopAnimation() {
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
  update();
}

void AGProgressIndicator::setColor(const QColor& color) {
  color_ = color;
  update();
}

void AGProgressIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  double side = std::min(width(), height());
  double outer = side / 2, inner = outer * 0.45;
  QPen pen(color_, std::max(1.5, side / 12));
  pen.setCapStyle(Qt::RoundCap);
  p.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < kSpokes; ++i) {
    // The spoke at the phase is the brightest; the ones behind it fade.
    int behind = (phase_ - i + kSpokes) % kSpokes;
    QColor c = color_;
    // Opacity falls evenly from 1.0 to 0.25, so the last spoke stays visible. With phase_ 2, spoke
    // 3 has behind = (2 - 3 + 12) % 12 = 11 and is the faintest.
    c.setAlphaF(1.0 - 0.75 * behind / double(kSpokes - 1));
    pen.setColor(c);
    p.setPen(pen);
    // The quarter turn taken off puts spoke 0 at the top.
    double a = 2 * M_PI * i / kSpokes - M_PI / 2;
    p.drawLine(QPointF(std::cos(a) * inner, std::sin(a) * inner),
               QPointF(std::cos(a) * (outer - pen.widthF() / 2), std::sin(a) * (outer - pen.widthF() / 2)));
  }
}
