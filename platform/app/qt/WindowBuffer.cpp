#include "platform/app/qt/WindowBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <QBackingStore>
#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <cstdint>
#include <cstdio>

namespace platform::app {

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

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
  const auto* bits = image->constBits();
  const auto bytes = size_t(image->sizeInBytes());
  if (!bits || bytes == 0) return false;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(bits) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(bits) + bytes + page - 1) & ~(page - 1);
  return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
}

}  // namespace platform::app
