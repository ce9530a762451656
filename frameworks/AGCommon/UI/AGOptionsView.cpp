/*
 * Keeps a header button, an arrow over its right end and a column of options in one widget whose
 * height follows the open state. Clicks on the arrow or an option change shown_ through
 * showOptions and hideOptions, and relayout() then derives every position, the visibility of the
 * options and the widget's own size from it.
 */
#include "frameworks/AGCommon/UI/AGOptionsView.h"

#include <QPainter>
#include <QPushButton>

#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

namespace {

constexpr int kArrowWidth = 28;
constexpr int kGap = 4;

class ArrowButton : public QPushButton {
 public:
  ArrowButton(QColor color, QWidget* parent) : QPushButton(parent), color_(color) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
  }
  bool open = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color_, 1.5));
    QPointF c = QRectF(rect()).center();
    double s = open ? -1 : 1;
    // The middle point sits lower when closed, so the chevron points down; s = -1 flips it upwards
    // when open.
    p.drawPolyline(QPolygonF({c + QPointF(-4, -2 * s), c + QPointF(0, 2 * s), c + QPointF(4, -2 * s)}));
  }

 private:
  QColor color_;
};

}  // namespace

AGOptionsView::AGOptionsView(QWidget* parent) : QWidget(parent) {}

void AGOptionsView::addHeaderButton(AGButton* header, const std::vector<AGButton*>& optionButtons) {
  header_ = header;
  options_ = optionButtons;
  header_->setParent(this);
  header_->show();
  // Taken once and kept as the size of the header and of each option, whatever sizes the options
  // had.
  if (headerSize_.isEmpty()) headerSize_ = header_->size().isEmpty() ? QSize(160, 44) : header_->size();
  auto* arrow = new ArrowButton(header_->titleColor(AGButton::Normal), this);
  arrow->setObjectName("optionsArrow");
  arrow_ = arrow;
  arrow_->setVisible(!options_.empty());
  QObject::connect(arrow, &QPushButton::clicked, this, [this] { shown_ ? hideOptions() : showOptions(); });
  for (AGButton* option : options_) {
    option->setParent(this);
    option->hide();
    QObject::connect(option, &QPushButton::clicked, this, [this] { hideOptions(); });
  }
  relayout();
}

void AGOptionsView::showOptions() {
  if (options_.empty()) return;
  shown_ = true;
  relayout();
  // The grown view would otherwise be covered by siblings stacked above it.
  raise();
}

void AGOptionsView::hideOptions() {
  shown_ = false;
  relayout();
}

void AGOptionsView::relayout() {
  if (!header_) return;
  int w = headerSize_.width(), h = headerSize_.height();
  AGFrame(header_).left(0).top(0).size(w, h);
  if (arrow_) {
    // Lies over the last 28 pixels of the header, so clicks there miss the header's own action;
    // raise() keeps it on top.
    AGFrame(arrow_).size(kArrowWidth, h).right(w).top(0);
    static_cast<ArrowButton*>(arrow_)->open = shown_;
    arrow_->raise();
    arrow_->update();
  }
  int y = h + kGap;
  for (AGButton* option : options_) {
    option->setVisible(shown_);
    if (shown_) {
      AGFrame(option).left(0).top(y).size(w, h);
      y += h + kGap;
    }
  }
  // The gap after the last option is dropped: with a height of 44, two options sit at 48 and 96
  // and the view is 140 high.
  resize(w, shown_ ? y - kGap : h);
}
