// A window's buffer made ready before its first paint: sized to the window as it is when first
// exposed (also after a change of size between its show and its exposure), its pages in memory,
// and every pixel of it painted by that first paint.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <QBackingStore>
#include <QEvent>
#include <QImage>
#include <QWidget>
#include <QWindow>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/app/qt/WindowBuffer.h"
#include "platform/app/testing/GuiTest.h"

namespace platform::app {
namespace {

using testing::processEvents;
using testing::waitUntil;

// Whether every page of the image's pixels is in memory.
bool pixelsPresent(const QImage& image) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(image.constBits());
  const uintptr_t from = start & ~(page - 1);
  const uintptr_t to = (start + size_t(image.sizeInBytes()) + page - 1) & ~(page - 1);
  std::vector<unsigned char> present((to - from) / page);
  if (::mincore(reinterpret_cast<void*>(from), to - from, present.data()) != 0) return false;
  for (unsigned char p : present)
    if (!(p & 1)) return false;
  return true;
}

// On the window's platform window, at its first exposure, after the watch installed later (filters
// run the latest first): what the buffer is before anything is painted.
struct ExposureProbe : QObject {
  QWidget* widget = nullptr;
  std::optional<QSize> size;
  bool present = false;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Expose && !size && widget->backingStore()) {
      size = widget->backingStore()->size();
      QPaintDevice* device = widget->backingStore()->paintDevice();
      present = device && device->devType() == QInternal::Image && pixelsPresent(*static_cast<const QImage*>(device));
    }
    return false;
  }
};

struct PaintSeen : QObject {
  bool seen = false;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) seen = true;
    return false;
  }
};

QWidget* colouredWindow(QSize size, Qt::GlobalColor back, Qt::GlobalColor child, QWidget** inner) {
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setFixedSize(size);
  window->setAutoFillBackground(true);
  QPalette p = window->palette();
  p.setColor(QPalette::Window, back);
  window->setPalette(p);
  *inner = new QWidget(window);
  (*inner)->setGeometry(10, 10, 50, 40);
  (*inner)->setAutoFillBackground(true);
  QPalette c = (*inner)->palette();
  c.setColor(QPalette::Window, child);
  (*inner)->setPalette(c);
  return window;
}

TEST(WindowBuffer, ReadyBeforeTheFirstPaintAtTheSizeTheWindowIsExposedWith) {
  struct Case {
    const char* name;
    QSize shown;
    QSize exposed;  // the size given between the show and the first exposure
  } cases[] = {{"same size", {320, 200}, {320, 200}}, {"grown after the show", {320, 200}, {320, 236}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* inner = nullptr;
    std::unique_ptr<QWidget> window(colouredWindow(c.shown, Qt::blue, Qt::red, &inner));
    PaintSeen paint;
    window->installEventFilter(&paint);
    inner->installEventFilter(&paint);
    window->show();
    ExposureProbe probe;
    probe.widget = window.get();
    window->windowHandle()->installEventFilter(&probe);
    prepareWindowBufferWhenExposed(window.get());
    window->setFixedSize(c.exposed);
    ASSERT_TRUE(waitUntil([&] { return paint.seen; }));
    processEvents();
    window->windowHandle()->removeEventFilter(&probe);
    ASSERT_TRUE(probe.size) << "exposed";
    EXPECT_EQ(*probe.size, c.exposed) << "sized at the exposure, before the paint";
    EXPECT_TRUE(probe.present) << "in memory before the paint";
    QBackingStore* store = window->backingStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), c.exposed);
    ASSERT_EQ(store->paintDevice()->devType(), QInternal::Image);
    const QImage& buffer = *static_cast<const QImage*>(store->paintDevice());
    EXPECT_TRUE(pixelsPresent(buffer));
    // The first paint covered the whole buffer: the child, the window, and the room the size
    // change added at the bottom.
    const qreal ratio = buffer.devicePixelRatio();
    auto at = [&](int x, int y) { return buffer.pixelColor(int(x * ratio), int(y * ratio)); };
    EXPECT_EQ(at(20, 20), QColor(Qt::red));
    EXPECT_EQ(at(200, 100), QColor(Qt::blue));
    EXPECT_EQ(at(c.exposed.width() - 2, c.exposed.height() - 2), QColor(Qt::blue));
    // Ready now: nothing more to do.
    EXPECT_FALSE(prepareWindowBuffer(window.get()));
  }
}

TEST(WindowBuffer, NothingForWindowsThatAreNotShownOrNotWindows) {
  QWidget* inner = nullptr;
  std::unique_ptr<QWidget> window(colouredWindow({200, 100}, Qt::blue, Qt::red, &inner));
  EXPECT_FALSE(prepareWindowBuffer(window.get())) << "not shown";
  EXPECT_FALSE(prepareWindowBuffer(nullptr));
  window->show();
  EXPECT_FALSE(prepareWindowBuffer(inner)) << "not a window";
  EXPECT_TRUE(prepareWindowBuffer(window.get()));
  EXPECT_FALSE(prepareWindowBuffer(window.get())) << "ready already";
}

}  // namespace
}  // namespace platform::app
