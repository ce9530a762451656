/*
 * Shows content in a frameless window beside an anchor, with an arrow pointing at it, and also
 * offers a plain widget that paints a similar box and triangle. When AGPopover is shown, it
 * computes the ideal place, moves it to stay within the anchor's window and screen, turns that
 * shift into an arrow position and lets shape() lay out content, outline and mask for that side. A
 * transient popover then filters the application's events until it closes. AGPopoverView keeps no
 * window: its setters change the geometry or colour, and painting derives the shape from them.
 */
#include "frameworks/AGCommon/UI/AGPopover.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QRegion>
#include <QScreen>

#include <algorithm>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"

namespace {

// The popover's outline, drawn over the content so the edge shows whatever the content paints.
class EdgeView : public QWidget {
 public:
  // This view covers the whole popover window from above, so it must let clicks through to the
  // content and leave its own background unpainted.
  explicit EdgeView(QWidget* parent) : QWidget(parent) {
    setObjectName("popoverEdgeView");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }
  QColor color;
  QPolygonF outline;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(QPen(color, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPolygon(outline);
  }
};

// The screen the anchor's window is on (not the one under the popover's centre, which may be
// another screen or none).
QRect anchorScreen(const QWidget* view) {
  const QWidget* window = view->window();
  // No screen is found when the window's centre lies outside all of them; the window's own screen
  // is tried next, then the primary one.
  QScreen* screen = QGuiApplication::screenAt(window->frameGeometry().center());
  if (!screen) screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

}  // namespace

AGPopover::AGPopover(QWidget* content, QObject* parent) : QObject(parent), content_(content) {
  // The window has no parent widget, so the destructor has to dispose of it; the content becomes
  // its child and goes with it.
  window_ = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window_->setObjectName("AGPopoverWindow");
  window_->setAttribute(Qt::WA_TranslucentBackground, false);
  window_->setAutoFillBackground(true);
  contentSize_ = content_ && !content_->size().isEmpty() ? content_->size() : QSize(200, 100);
  window_->setFixedSize(contentSize_.width(), contentSize_.height() + kArrowHeight);
  if (content_) {
    content_->setParent(window_);
    content_->setGeometry(0, kArrowHeight, contentSize_.width(), contentSize_.height());
  }
}

AGPopover::~AGPopover() {
  if (filtering_) qApp->removeEventFilter(this);
  if (window_) {
    window_->hide();
    // Deferred to the event loop, so an event handler of the window or its content that is still
    // running can finish first.
    window_->deleteLater();
  }
}

QWidget* AGPopover::backgroundView() {
  if (!backgroundView_) {
    // Made on first request and left without a parent until popoverWillOpen() moves it into the
    // window, so it can be styled or filled beforehand.
    backgroundView_ = new QWidget();
    backgroundView_->setObjectName("popoverBackgroundView");
    backgroundView_->setAutoFillBackground(true);
  }
  return backgroundView_;
}

void AGPopover::setBackgroundColor(const QColor& color) {
  background_ = color;
  QWidget* b = backgroundView();
  QPalette p = b->palette();
  // The view fills itself from the Window role, so changing the palette is enough to recolour it.
  p.setColor(QPalette::Window, color);
  b->setPalette(p);
}

void AGPopover::setEdgeColor(const QColor& color) {
  edge_ = color;
  // Created hidden; shape() gives it an outline and shows it, so a first edge colour set while the
  // popover is open appears at the next showing.
  if (!edgeView_) edgeView_ = new EdgeView(window_);
  static_cast<EdgeView*>(edgeView_.data())->color = color;
  edgeView_->update();
}

void AGPopover::popoverWillOpen() {
  // Moves the background in on the first opening only; later openings find it there, and shape()
  // keeps its size right.
  if (!backgroundView_ || backgroundView_->parentWidget() == window_) return;
  backgroundView_->setParent(window_);
  // One pixel in on each side, leaving room for the outline.
  backgroundView_->setGeometry(window_->rect().adjusted(1, 1, -1, -1));
  backgroundView_->show();
  // Newly added children are stacked on top, so without this the background would hide the
  // content.
  backgroundView_->lower();
}

// Fits the window to one side of the anchor. The edge names the side the popover is on, so the
// arrow sits on the opposite side of the window; arrowAt is the tip's position along that side, in
// window coordinates. The window is longer than the content by the arrow's height in the direction
// of the anchor.
void AGPopover::shape(Edge edge, int arrowAt) {
  // The content beside the arrow, the arrow's tip on the window's edge that faces the anchor.
  bool vertical = edge == Edge::Top || edge == Edge::Bottom;
  QSize window = vertical ? QSize(contentSize_.width(), contentSize_.height() + kArrowHeight)
                          : QSize(contentSize_.width() + kArrowHeight, contentSize_.height());
  window_->setFixedSize(window);
  QRect content;
  QPolygon arrow;
  int half = kArrowWidth / 2;
  switch (edge) {
    case Edge::Bottom:  // below the anchor: the arrow on top
      // The content moves down to free the strip the arrow occupies. For Right it moves sideways
      // instead, while Top and Left leave it at the origin because their strip comes after it.
      content = QRect(0, kArrowHeight, contentSize_.width(), contentSize_.height());
      arrow << QPoint(arrowAt - half, kArrowHeight) << QPoint(arrowAt, 0) << QPoint(arrowAt + half, kArrowHeight);
      break;
    case Edge::Top:
      content = QRect(0, 0, contentSize_.width(), contentSize_.height());
      arrow << QPoint(arrowAt - half, content.height()) << QPoint(arrowAt, window.height())
            << QPoint(arrowAt + half, content.height());
      break;
    case Edge::Right:  // right of the anchor: the arrow on the left
      content = QRect(kArrowHeight, 0, contentSize_.width(), contentSize_.height());
      arrow << QPoint(kArrowHeight, arrowAt - half) << QPoint(0, arrowAt) << QPoint(kArrowHeight, arrowAt + half);
      break;
    case Edge::Left:
      content = QRect(0, 0, contentSize_.width(), contentSize_.height());
      arrow << QPoint(content.width(), arrowAt - half) << QPoint(window.width(), arrowAt)
            << QPoint(content.width(), arrowAt + half);
      break;
  }
  if (content_) content_->setGeometry(content);
  if (edgeView_) {
    // Along the content's sides and round the arrow, half a pixel in so the line is whole.
    QRectF c = QRectF(content).adjusted(0.5, 0.5, -0.5, -0.5);
    // Each outline runs clockwise from the content's top-left corner, so the arrow's three points
    // must come in the order that side is walked: left to right on top, right to left at the
    // bottom. A wrong order would make the line cross itself.
    QPolygonF outline;
    switch (edge) {
      case Edge::Bottom:
        outline << c.topLeft() << QPointF(arrowAt - half, c.top()) << QPointF(arrowAt, 0.5) << QPointF(arrowAt + half, c.top())
                << c.topRight() << c.bottomRight() << c.bottomLeft();
        break;
      case Edge::Top:
        outline << c.topLeft() << c.topRight() << c.bottomRight() << QPointF(arrowAt + half, c.bottom())
                << QPointF(arrowAt, window.height() - 0.5) << QPointF(arrowAt - half, c.bottom()) << c.bottomLeft();
        break;
      case Edge::Right:
        outline << c.topLeft() << c.topRight() << c.bottomRight() << c.bottomLeft() << QPointF(c.left(), arrowAt + half)
                << QPointF(0.5, arrowAt) << QPointF(c.left(), arrowAt - half);
        break;
      case Edge::Left:
        outline << c.topLeft() << c.topRight() << QPointF(c.right(), arrowAt - half) << QPointF(window.width() - 0.5, arrowAt)
                << QPointF(c.right(), arrowAt + half) << c.bottomRight() << c.bottomLeft();
        break;
    }
    auto* view = static_cast<EdgeView*>(edgeView_.data());
    view->outline = outline;
    // Spans the whole window rather than the content, since the arrow's lines lie outside the
    // content.
    view->setGeometry(window_->rect());
    view->raise();
    view->show();
    view->update();
  }
  // The window's proportions change between vertical and horizontal edges, so a background already
  // inside must be resized too. On the first opening it has not been moved in yet and
  // popoverWillOpen() sizes it.
  if (backgroundView_ && backgroundView_->parentWidget() == window_)
    backgroundView_->setGeometry(window_->rect().adjusted(1, 1, -1, -1));
  // Cuts the window to the content and the arrow, so the rest of the arrow's strip neither shows
  // nor takes clicks.
  window_->setMask(QRegion(content) + QRegion(arrow, Qt::WindingFill));
}

void AGPopover::showRelativeToRect(const QRect& rect, QWidget* view, Edge edge) {
  if (!window_ || !view) return;
  QRect onScreen(view->mapToGlobal(rect.topLeft()), rect.size());
  bool vertical = edge == Edge::Top || edge == Edge::Bottom;
  QSize s = vertical ? QSize(contentSize_.width(), contentSize_.height() + kArrowHeight)
                     : QSize(contentSize_.width() + kArrowHeight, contentSize_.height());
  QPoint origin;
  switch (edge) {
    // QRect::bottom() is the last row inside: an anchor at 100 with height 20 ends at 119, so the
    // popover starts at 120 and touches it without overlap. Right needs the same +1, while Top and
    // Left subtract the full size from an exact edge.
    case Edge::Bottom: origin = QPoint(onScreen.center().x() - s.width() / 2, onScreen.bottom() + 1); break;
    case Edge::Top: origin = QPoint(onScreen.center().x() - s.width() / 2, onScreen.top() - s.height()); break;
    case Edge::Left: origin = QPoint(onScreen.left() - s.width(), onScreen.center().y() - s.height() / 2); break;
    case Edge::Right: origin = QPoint(onScreen.right() + 1, onScreen.center().y() - s.height() / 2); break;
  }
  window_->setFixedSize(s);
  // Kept inside the anchor's window along the anchor's edge when it fits there, and on that
  // window's screen; the arrow still points at the anchor's centre when the window had to move.
  QPoint placed = origin;
  QRect inside = view->window()->geometry();
  // The margin is applied only if the popover still fits afterwards; otherwise it may use the
  // window's full length.
  if (vertical ? s.width() + 2 * kWindowMargin <= inside.width() : s.height() + 2 * kWindowMargin <= inside.height())
    inside.adjust(kWindowMargin, kWindowMargin, -kWindowMargin, -kWindowMargin);
  // Only the axis along the anchor's edge is limited here. The size test also keeps the clamp's
  // lower bound from exceeding its upper one, which std::clamp requires.
  if (vertical && s.width() <= inside.width())
    placed.setX(std::clamp(placed.x(), inside.left(), inside.right() + 1 - s.width()));
  if (!vertical && s.height() <= inside.height())
    placed.setY(std::clamp(placed.y(), inside.top(), inside.bottom() + 1 - s.height()));
  if (QRect screen = anchorScreen(view); !screen.isEmpty()) {
    // Both axes are limited to the screen. The max() comes last, so a popover larger than the
    // screen keeps its left and top edges visible; std::clamp would not allow such crossed bounds.
    placed.setX(std::max(std::min(placed.x(), screen.right() + 1 - s.width()), screen.left()));
    placed.setY(std::max(std::min(placed.y(), screen.bottom() + 1 - s.height()), screen.top()));
  }
  window_->move(placed);
  QPoint moved = placed - origin;
  // Undoes the shift for the arrow: if a popover 200 wide moved 30 to the left, the shift is -30
  // and the arrow goes to 130 instead of 100, still under the anchor's centre.
  int along = vertical ? s.width() / 2 - moved.x() : s.height() / 2 - moved.y();
  int limit = (vertical ? s.width() : s.height()) - kArrowWidth / 2 - 2;
  // Keeps the arrow's base at least two pixels from the corners. The inner max() stops the upper
  // bound falling below the lower one when the popover is very short.
  shape(edge, std::clamp(along, kArrowWidth / 2 + 2, std::max(kArrowWidth / 2 + 2, limit)));
  // Comes after shape(), because the background takes its size from the finished window.
  popoverWillOpen();
  window_->show();
  // filtering_ records whether the filter is installed, so showing an open popover again does not
  // add it twice and close() or the destructor knows to remove it.
  if (transient_ && !filtering_) {
    qApp->installEventFilter(this);
    filtering_ = true;
  }
}

void AGPopover::close() {
  if (filtering_) {
    qApp->removeEventFilter(this);
    filtering_ = false;
  }
  // The signal is tied to a visible window, so closing an already hidden popover emits nothing.
  if (window_ && window_->isVisible()) {
    window_->hide();
    emit closed();
  }
}

bool AGPopover::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && window_ && window_->isVisible()) {
    // Installed on the application, the filter sees presses sent to objects that are not widgets
    // as well; the cast gives null for those and they are passed over.
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && w->window() != window_) close();
  }
  // The press is not consumed, so the click that closes the popover still reaches the widget under
  // it.
  return QObject::eventFilter(watched, event);
}

AGPopoverView::AGPopoverView(QWidget* contentView, QWidget* parent)
    : QWidget(parent), content_(contentView), color_(AGAssets::color("color_white")) {
  if (content_) content_->setParent(this);
  relayout();
}

void AGPopoverView::setTriangleWidth(int width) {
  // Despite its name this is how far the triangle sticks out of the box, on every side, so a
  // change resizes the box and needs a new layout.
  triangleWidth_ = std::max(0, width);
  relayout();
}

void AGPopoverView::setTriangleHeight(int height) {
  triangleHeight_ = std::max(0, height);
  // The triangle's height is the length of its base along the box, which leaves the box unchanged;
  // a repaint is enough.
  update();
}

void AGPopoverView::setPosition(int position) {
  // The range test relies on Top being the lowest and Left the highest position value; a number
  // outside falls back to Top.
  position_ = position >= Top && position <= Left ? position : Top;
  relayout();
}

void AGPopoverView::setBackgroundColor(const QColor& color) {
  color_ = color;
  update();
}

// Gives the view minus a strip for the triangle on the chosen side. With Top, a 100 by 60 view and
// a triangle width of 8, the box is 100 by 52 starting at y = 8.
QRect AGPopoverView::boxRect() const {
  QRect r = rect();
  switch (position_) {
    case Right: return r.adjusted(0, 0, -triangleWidth_, 0);
    case Bottom: return r.adjusted(0, 0, 0, -triangleWidth_);
    case Left: return r.adjusted(triangleWidth_, 0, 0, 0);
    default: return r.adjusted(0, triangleWidth_, 0, 0);
  }
}

void AGPopoverView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void AGPopoverView::relayout() {
  if (content_) content_->setGeometry(boxRect().adjusted(kContentInset, kContentInset, -kContentInset, -kContentInset));
  update();
}

void AGPopoverView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // As a QRectF the right and bottom edges are position plus size, without QRect's minus one, so
  // adding the reach puts the tip exactly on the view's edge.
  QRectF box = boxRect();
  QPainterPath path;
  path.addRoundedRect(box, 6, 6);
  double half = triangleHeight_ / 2.0, reach = triangleWidth_;
  QPointF c = box.center();
  QPolygonF triangle;
  switch (position_) {
    // The base starts half a pixel inside the box, so the two shapes overlap and leave no seam
    // when joined.
    case Right: triangle << QPointF(box.right() - 0.5, c.y() - half) << QPointF(box.right() + reach, c.y()) << QPointF(box.right() - 0.5, c.y() + half); break;
    case Bottom: triangle << QPointF(c.x() - half, box.bottom() - 0.5) << QPointF(c.x(), box.bottom() + reach) << QPointF(c.x() + half, box.bottom() - 0.5); break;
    case Left: triangle << QPointF(box.left() + 0.5, c.y() - half) << QPointF(box.left() - reach, c.y()) << QPointF(box.left() + 0.5, c.y() + half); break;
    default: triangle << QPointF(c.x() - half, box.top() + 0.5) << QPointF(c.x(), box.top() - reach) << QPointF(c.x() + half, box.top() + 0.5); break;
  }
  QPainterPath tip;
  tip.addPolygon(triangle);
  tip.closeSubpath();
  // Filling the union in one go keeps a translucent colour even, where two separate fills would
  // darken the overlap.
  p.fillPath(path.united(tip), color_);
}
