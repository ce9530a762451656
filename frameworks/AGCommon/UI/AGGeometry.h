// Placing views by constraints written as the layouts state them ("left = title's left, top = detail's
// bottom + 20, 135x50"). Coordinates are those of the views' common parent, in Qt's orientation
// (y grows downwards); screen points are Qt screen coordinates, so "centred on the main window"
// formulas carry over unchanged.
//
//   AGFrame(button).left(agLeft(title)).top(agBottom(detail) + 20).size(135, 50);
//   AGFrame(label).sizeToFit().right(agWidth(parent) - 10).centerY(agCenterY(icon));
//
// An AGFrame applies its rectangle when it goes out of scope (or at apply()). Setting one edge
// keeps the size; size changes keep the left and top edges unless an edge or centre was set
// afterwards.
#pragma once

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

int agLeft(const QWidget* w);
int agRight(const QWidget* w);   // x of the right edge (left + width)
int agTop(const QWidget* w);
int agBottom(const QWidget* w);  // y of the bottom edge (top + height)
int agCenterX(const QWidget* w);
int agCenterY(const QWidget* w);
int agWidth(const QWidget* w);
int agHeight(const QWidget* w);

class AGFrame {
 public:
  explicit AGFrame(QWidget* widget);
  ~AGFrame();
  AGFrame(const AGFrame&) = delete;
  AGFrame& operator=(const AGFrame&) = delete;

  AGFrame& size(int width, int height);
  AGFrame& size(QSize s) { return size(s.width(), s.height()); }
  AGFrame& width(int width);
  AGFrame& height(int height);
  // The widget's size hint ("fits its text").
  AGFrame& sizeToFit();
  AGFrame& left(int x);
  AGFrame& right(int x);
  AGFrame& top(int y);
  AGFrame& bottom(int y);
  AGFrame& centerX(int x);
  AGFrame& centerY(int y);
  // Width limited to at most maxWidth.
  AGFrame& maxWidth(int maxWidth);
  // Fills the parent, inset by the margin.
  AGFrame& fillParent(int margin = 0);
  void apply();
  QRect rect() const { return rect_; }

 private:
  QWidget* widget_;
  QRect rect_;
  bool applied_ = false;
};

// The size a text takes in a font (the shared framework's agSizeWithFont:), lines split at "\n".
QSize agSizeWithFont(const QString& text, const QFont& font);
// The system font at a pixel size and weight; the light one (NSFontHelper getLightSystemFont:).
QFont agSystemFont(int pixelSize, int weight = QFont::Normal);

class NSFontHelper {
 public:
  static QFont getLightSystemFont(int pixelSize) { return agSystemFont(pixelSize, QFont::Light); }
};

// Screen geometry of top-level windows, by their content area.
QPoint agWindowCenter(const QWidget* window);  // (0, 0) for none
// Centres the window on the point, then keeps it on the screen (agClampToAvailableScreen).
void agCenterWindowOn(QWidget* window, QPoint center);
// The available area (without panels and docks) of the screen the window is on, else the primary
// screen's.
QRect agAvailableScreenGeometry(const QWidget* window);
// Moves a top-level window, frame included, into the available area of its screen; a window larger
// than that area keeps its top-left corner in it. Every window is placed through this before it
// shows (agMakeKeyAndFront, popovers, the file picker).
void agClampToAvailableScreen(QWidget* window);
