/*
 * Computes widget frames and keeps top-level windows on screen. AGFrame starts from a widget's
 * current geometry, lets chained calls edit a private rectangle and writes it back once, so a
 * later statement can read the new edges through the agLeft family. The window functions work in
 * screen coordinates: centring sets the content area first, then clamping shifts the window by
 * however much its frame sticks out.
 */
#include "frameworks/AGCommon/UI/AGGeometry.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QStringList>
#include <QWidget>

int agLeft(const QWidget* w) { return w ? w->geometry().left() : 0; }
// QRect::right() would be one less than left plus width, so the sum is spelled out; agBottom does
// the same.
int agRight(const QWidget* w) { return w ? w->geometry().left() + w->geometry().width() : 0; }
int agTop(const QWidget* w) { return w ? w->geometry().top() : 0; }
int agBottom(const QWidget* w) { return w ? w->geometry().top() + w->geometry().height() : 0; }
int agCenterX(const QWidget* w) { return w ? w->geometry().left() + w->geometry().width() / 2 : 0; }
int agCenterY(const QWidget* w) { return w ? w->geometry().top() + w->geometry().height() / 2 : 0; }
int agWidth(const QWidget* w) { return w ? w->width() : 0; }
int agHeight(const QWidget* w) { return w ? w->height() : 0; }

AGFrame::AGFrame(QWidget* widget) : widget_(widget), rect_(widget ? widget->geometry() : QRect()) {}

// A temporary AGFrame dies at the end of its statement, which is when the widget moves. The widget
// must outlive the AGFrame.
AGFrame::~AGFrame() { apply(); }

AGFrame& AGFrame::size(int width, int height) {
  rect_.setSize(QSize(width, height));
  return *this;
}
AGFrame& AGFrame::width(int width) {
  rect_.setWidth(width);
  return *this;
}
AGFrame& AGFrame::height(int height) {
  rect_.setHeight(height);
  return *this;
}
AGFrame& AGFrame::sizeToFit() {
  // A widget without a size hint reports -1 by -1; expandedTo turns that into 0 by 0.
  if (widget_) rect_.setSize(widget_->sizeHint().expandedTo(QSize(0, 0)));
  return *this;
}
AGFrame& AGFrame::left(int x) {
  rect_.moveLeft(x);
  return *this;
}
AGFrame& AGFrame::right(int x) {
  // Uses the width known at this point, so the size has to come earlier in the chain: size(110,
  // 34).right(370) puts the left edge at 260. The bottom and centre setters depend on order in the
  // same way.
  rect_.moveLeft(x - rect_.width());
  return *this;
}
AGFrame& AGFrame::top(int y) {
  rect_.moveTop(y);
  return *this;
}
AGFrame& AGFrame::bottom(int y) {
  rect_.moveTop(y - rect_.height());
  return *this;
}
AGFrame& AGFrame::centerX(int x) {
  rect_.moveLeft(x - rect_.width() / 2);
  return *this;
}
AGFrame& AGFrame::centerY(int y) {
  rect_.moveTop(y - rect_.height() / 2);
  return *this;
}
AGFrame& AGFrame::maxWidth(int maxWidth) {
  // The left edge stays put, so limit the width before right() or centerX().
  if (rect_.width() > maxWidth) rect_.setWidth(std::max(0, maxWidth));
  return *this;
}
AGFrame& AGFrame::fillParent(int margin) {
  if (widget_ && widget_->parentWidget()) {
    QSize s = widget_->parentWidget()->size();
    rect_ = QRect(margin, margin, s.width() - 2 * margin, s.height() - 2 * margin);
  }
  return *this;
}
void AGFrame::apply() {
  // The first call sets the geometry unconditionally; later ones, such as the destructor's after
  // an explicit apply(), do so only if the widget is no longer at the rectangle.
  if (widget_ && (!applied_ || widget_->geometry() != rect_)) widget_->setGeometry(rect_);
  applied_ = true;
}

QSize agSizeWithFont(const QString& text, const QFont& font) {
  QFontMetrics fm(font);
  int width = 0;
  const QStringList lines = text.split('\n');
  // The widest line sets the width; an empty text still counts as one line and keeps one line's
  // height.
  for (const QString& line : lines) width = std::max(width, fm.horizontalAdvance(line));
  return QSize(width, fm.height() * int(lines.size()));
}

QFont agSystemFont(int pixelSize, int weight) {
  QFont f = QApplication::font();
  f.setPixelSize(pixelSize > 0 ? pixelSize : 13);
  f.setWeight(QFont::Weight(weight));
  return f;
}

// Windows are placed and measured by their content area, so the result does not depend on the
// decorations a window manager adds (unknown before the window is first shown).
QPoint agWindowCenter(const QWidget* window) {
  if (!window) return {0, 0};
  QRect r = window->geometry();
  return r.topLeft() + QPoint(r.width() / 2, r.height() / 2);
}

void agCenterWindowOn(QWidget* window, QPoint center) {
  if (!window) return;
  QSize s = window->size();
  window->setGeometry(QRect(center - QPoint(s.width() / 2, s.height() / 2), s));
  agClampToAvailableScreen(window);
}

QRect agAvailableScreenGeometry(const QWidget* window) {
  QScreen* screen = nullptr;
  // Finds nothing when the window's centre lies off every screen, hence the two fallbacks below.
  if (window) screen = QGuiApplication::screenAt(window->frameGeometry().center());
  if (!screen && window) screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

void agClampToAvailableScreen(QWidget* window) {
  if (!window || !window->isWindow()) return;
  QRect available = agAvailableScreenGeometry(window);
  if (available.isEmpty()) return;
  QRect frame = window->frameGeometry();
  // A window not framed yet gets the frame its parent window has (the window manager frames them
  // alike), so its title bar is counted before it shows.
  if (frame == window->geometry() && window->parentWidget()) {
    QWidget* parent = window->parentWidget()->window();
    // Frame margins exist only once the parent has a native window; without one the bare geometry
    // is used.
    if (parent->windowHandle()) frame = frame.marginsAdded(parent->windowHandle()->frameMargins());
  }
  QPoint delta;
  // Right and bottom first, then left and top, so a window larger than the screen keeps its
  // top-left corner (the title bar and the start of the content) on screen.
  if (frame.right() > available.right()) delta.rx() = available.right() - frame.right();
  // With 0 to 999 available, a frame from 900 to 1199 shifts by -200. One from 100 to 1299 first
  // gets -300, which would put its left at -200, so this line replaces the shift with -100.
  if (frame.left() + delta.x() < available.left()) delta.rx() = available.left() - frame.left();
  if (frame.bottom() > available.bottom()) delta.ry() = available.bottom() - frame.bottom();
  if (frame.top() + delta.y() < available.top()) delta.ry() = available.top() - frame.top();
  if (!delta.isNull()) window->move(window->pos() + delta);
}
