// A popover: a small frameless window showing one content view next to a rectangle of another
// view, on one of its edges, with an optional background colour.
//
// The window is the content and an arrow (kArrowHeight) on the side that faces the rectangle,
// its tip at the rectangle's edge; the window is shaped to the two (a mask). The background colour
// is drawn by a background view 1 pixel inside the popover's frame, below the content, created on
// first use (backgroundView()) and placed when the popover opens, so a colour set before the first
// showing applies to it: it colours the arrow and whatever the content leaves unpainted, while a
// content that paints its own background (autoFillBackground) keeps it.
//
// Placed along the anchor's edge, centred on the rectangle, then moved along that edge to stay
// inside the anchor's window (kWindowMargin from its edges) when it fits there, and kept on the screen the anchor's window is on;
// the arrow keeps pointing at the rectangle's centre. With an edge colour (setEdgeColor) a 1-pixel
// outline is drawn round the content and the arrow, over the content, so a white content stands
// out from a white page.
//
// Transient: a mouse press anywhere outside the popover's window closes it (an application event
// filter; the popover never grabs the mouse, so a hover-shown popover leaves the pointer free).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <optional>

class AGPopover : public QObject {
  Q_OBJECT
 public:
  enum class Edge { Top, Bottom, Left, Right };
  static constexpr int kArrowHeight = 8;
  static constexpr int kArrowWidth = 16;
  // How far inside its anchor's window the popover keeps, when it fits there with that margin.
  static constexpr int kWindowMargin = 8;

  // Takes ownership of content; its size is the popover's content size.
  explicit AGPopover(QWidget* content, QObject* parent = nullptr);
  ~AGPopover() override;

  QWidget* contentView() const { return content_; }
  QWidget* window() const { return window_; }
  QWidget* backgroundView();
  void setBackgroundColor(const QColor& color);
  std::optional<QColor> backgroundColor() const { return background_; }
  void setEdgeColor(const QColor& color);
  std::optional<QColor> edgeColor() const { return edge_; }
  void setTransient(bool transient) { transient_ = transient; }

  // Shows the popover on edge of rect (in view's coordinates).
  void showRelativeToRect(const QRect& rect, QWidget* view, Edge edge);
  void close();
  bool isShown() const { return window_ && window_->isVisible(); }

 signals:
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void popoverWillOpen();
  void shape(Edge edge, int arrowAt);
  QPointer<QWidget> window_;
  QPointer<QWidget> content_;
  QPointer<QWidget> backgroundView_;
  std::optional<QColor> background_;
  std::optional<QColor> edge_;
  QPointer<QWidget> edgeView_;
  bool transient_ = true;
  bool filtering_ = false;
  QSize contentSize_;
};

// A hint bubble with a triangle, as a plain child view (initWithContentView:): a rounded box with
// the content inset by kContentInset, and a triangle on one side of it pointing away from the box,
// centred on that side. Position: 0 top, 1 right, 2 bottom, 3 left. The triangle's width is how far
// it reaches out of the box, its height the length of its base. The caller sizes the bubble (the
// content's size + 2 * kContentInset, plus the triangle's width across its side).
class AGPopoverView : public QWidget {
  Q_OBJECT
 public:
  enum Position { Top = 0, Right = 1, Bottom = 2, Left = 3 };
  static constexpr int kContentInset = 8;

  explicit AGPopoverView(QWidget* contentView, QWidget* parent = nullptr);

  void setTriangleWidth(int width);
  void setTriangleHeight(int height);
  int triangleWidth() const { return triangleWidth_; }
  int triangleHeight() const { return triangleHeight_; }
  void setPosition(int position);
  int position() const { return position_; }
  void setBackgroundColor(const QColor& color);
  QColor backgroundColor() const { return color_; }
  QWidget* contentView() const { return content_; }
  // The box without the triangle, in the bubble's coordinates.
  QRect boxRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  QWidget* content_;
  int triangleWidth_ = 7;
  int triangleHeight_ = 14;
  int position_ = Top;
  QColor color_;
};
