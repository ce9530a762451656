#include "platform/app/qt/WindowBuffer.h"

#include <QBackingStore>
#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include "platform/memory/FreeMemory.h"

namespace platform::app {

namespace {

// Waits on a window's platform window for its first exposure; ends itself then, or with the window.
class ExposureWatch final : public QObject {
 public:
  ExposureWatch(QWidget* widget, QWindow* window) : QObject(window), widget_(widget) { window->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose || event->type() == QEvent::UpdateRequest) {
      watched->removeEventFilter(this);
      if (widget_) prepareWindowBuffer(widget_);
      deleteLater();
    }
    return false;
  }

 private:
  QPointer<QWidget> widget_;
};

}  // namespace

void prepareWindowBufferWhenExposed(QWidget* window) {
  if (!window || !window->isWindow() || !window->isVisible()) return;
  QBackingStore* store = window->backingStore();
  QWindow* handle = window->windowHandle();
  if (!store || !handle || store->size() == window->size()) return;
  new ExposureWatch(window, handle);
}

bool prepareWindowBuffer(QWidget* window) {
  if (!window || !window->isWindow() || !window->isVisible()) return false;
  QBackingStore* store = window->backingStore();
  if (!store || store->size() == window->size()) return false;
  // The size the repaint would give it before its first paint: the paint then keeps this buffer.
  store->resize(window->size());
  QPaintDevice* device = store->paintDevice();
  if (!device || device->devType() != QInternal::Image) return false;
  const QImage* image = static_cast<const QImage*>(device);
  return memory::makePresent(image->constBits(), size_t(image->sizeInBytes()));
}

}  // namespace platform::app
