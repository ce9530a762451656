#include "frameworks/AGCommon/UI/AGWindowStyle.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include "platform/dispatch/Queue.h"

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
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
  if (mask & kAGWindowTitled) flags |= Qt::WindowTitleHint;
  if (mask & kAGWindowClosable) flags |= Qt::WindowCloseButtonHint;
  if (mask & kAGWindowMiniaturizable) flags |= Qt::WindowMinimizeButtonHint;
  if (mask & kAGWindowResizable) flags |= Qt::WindowMaximizeButtonHint;
  else window->setFixedSize(window->size());
  if (window->windowFlags() == flags) return;
  if (window->isHidden()) {
    window->setWindowFlags(flags);
    return;
  }
  // New flags hide a shown window (and must not come in the middle of its showing): they are
  // applied from the event loop, and the window is shown again where it was.
  QPointer<QWidget> w(window);
  platform::dispatch::Queue::main().async([w, flags] {
    if (!w || w->windowFlags() == flags) return;
    bool shown = w->isVisible();
    QRect geometry = w->geometry();
    w->setWindowFlags(flags);
    if (shown) {
      w->setGeometry(geometry);
      w->show();
    }
  });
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
