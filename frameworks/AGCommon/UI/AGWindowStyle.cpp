#include "frameworks/AGCommon/UI/AGWindowStyle.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <QWindow>


namespace {

constexpr const char* kStyleMask = "ag.windowStyleMask";
constexpr const char* kTransparent = "ag.titlebarAppearsTransparent";
constexpr const char* kTitleVisible = "ag.titleVisible";
constexpr const char* kByBackground = "ag.movableByWindowBackground";
constexpr const char* kMovable = "ag.movable";
constexpr const char* kDragger = "ag.backgroundDragger";

// Moves its window while a press on the background is dragged; one per window, made on first use.
class BackgroundDragger : public QObject {
 public:
  explicit BackgroundDragger(QWidget* window) : QObject(window), window_(window) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        // Presses reach the window itself only when nothing inside it took them.
        if (e->button() != Qt::LeftButton || !agIsMovableByWindowBackground(window_) || !agIsMovable(window_)) break;
        dragging_ = true;
        pressGlobal_ = e->globalPosition().toPoint();
        startPos_ = window_->pos();
        return true;
      }
      case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (!dragging_ || !(e->buttons() & Qt::LeftButton)) break;
        if (!agIsMovableByWindowBackground(window_) || !agIsMovable(window_)) {
          dragging_ = false;
          break;
        }
        window_->move(startPos_ + (e->globalPosition().toPoint() - pressGlobal_));
        return true;
      }
      case QEvent::MouseButtonRelease:
        if (dragging_ && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
          dragging_ = false;
          return true;
        }
        break;
      default: break;
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
  bool dragging_ = false;
  QPoint pressGlobal_, startPos_;
};

bool flag(const QWidget* w, const char* name, bool fallback) {
  if (!w) return fallback;
  QVariant v = w->property(name);
  return v.isValid() ? v.toBool() : fallback;
}

}  // namespace

void agSetWindowStyleMask(QWidget* window, uint64_t mask) {
  if (!window) return;
  window->setProperty(kStyleMask, QVariant::fromValue<qulonglong>(mask));
  // A window that belongs to another is the window manager's transient of it (kept above it);
  // a plain window would be stacked as any other.
  Qt::WindowFlags flags = (window->parentWidget() ? Qt::Dialog : Qt::Window) | Qt::CustomizeWindowHint;
  if (mask & kAGWindowTitled) flags |= Qt::WindowTitleHint;
  if (mask & kAGWindowClosable) flags |= Qt::WindowCloseButtonHint;
  if (mask & kAGWindowMiniaturizable) flags |= Qt::WindowMinimizeButtonHint;
  if (mask & kAGWindowResizable) flags |= Qt::WindowMaximizeButtonHint;
  else window->setFixedSize(window->size());
  if (window->windowFlags() == flags) return;
  if (window->isHidden() || !window->windowHandle()) {
    window->setWindowFlags(flags);
    return;
  }
  // A shown window keeps its native window: re-creating it (what new flags on the widget do) would
  // drop the window manager's frame and stacking, and a window unmapped and mapped again at once may
  // stay unmapped under it. The platform window takes the new hints in place, the widget is told
  // its flags without being hidden.
  window->overrideWindowFlags(flags);
  window->windowHandle()->setFlags(flags);
}

uint64_t agWindowStyleMask(const QWidget* window) {
  return window ? window->property(kStyleMask).toULongLong() : 0;
}

void agSetTitlebarAppearsTransparent(QWidget* window, bool transparent) {
  if (window) window->setProperty(kTransparent, transparent);
}
bool agTitlebarAppearsTransparent(const QWidget* window) { return flag(window, kTransparent, false); }

void agSetTitleVisible(QWidget* window, bool visible) {
  if (!window) return;
  window->setProperty(kTitleVisible, visible);
  if (!visible) window->setWindowTitle(QString());
}
bool agTitleVisible(const QWidget* window) { return flag(window, kTitleVisible, true); }

void agSetMovableByWindowBackground(QWidget* window, bool movable) {
  if (!window) return;
  window->setProperty(kByBackground, movable);
  if (movable && !window->property(kDragger).toBool()) {
    window->setProperty(kDragger, true);
    new BackgroundDragger(window);
  }
}
bool agIsMovableByWindowBackground(const QWidget* window) { return flag(window, kByBackground, false); }

void agSetMovable(QWidget* window, bool movable) {
  if (window) window->setProperty(kMovable, movable);
}
bool agIsMovable(const QWidget* window) { return flag(window, kMovable, true); }
