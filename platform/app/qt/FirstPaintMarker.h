// A start-up measurement: with AEGIRON_FIRST_PAINT_MARKER=1 in the environment, the first paint of
// the program's first window is said on standard output as one line
//   "painted <ns> <width> <height>"
// <ns> is CLOCK_MONOTONIC in nanoseconds, read on the event loop's turn after the one that painted
// (the window's contents have then been handed to the display), and the size is that window's.
// Programs that are timed side by side install the same marker, so their starts are observed the
// same way. Without the variable installIfAsked() reads it once and does nothing else: no filter,
// no write.
//
// Kept to this header, so that a bare reference program carries the same code and nothing more.
//
// Thread-safety: the GUI thread, after the application object is made.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::app {

class FirstPaintMarker final : public QObject {
 public:
  static constexpr const char* kVariable = "AEGIRON_FIRST_PAINT_MARKER";

  // Installs the marker on the application when the variable is "1"; returns whether it did.
  static bool installIfAsked() {
    const char* asked = std::getenv(kVariable);
    if (!asked || std::strcmp(asked, "1") != 0 || !QCoreApplication::instance()) return false;
    QCoreApplication::instance()->installEventFilter(new FirstPaintMarker(QCoreApplication::instance()));
    return true;
  }

  // The marker's line (without its line end) for a time and a size.
  static void formatLine(char* out, size_t size, long long ns, int width, int height) {
    std::snprintf(out, size, "painted %lld %d %d", ns, width, height);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || done_ || !watched->isWidgetType()) return false;
    done_ = true;
    QCoreApplication::instance()->removeEventFilter(this);
    // Queued behind the painting turn: every widget of the window is drawn and flushed by then.
    QPointer<QWidget> window = static_cast<QWidget*>(watched)->window();
    QMetaObject::invokeMethod(
        this,
        [this, window] {
          timespec now{};
          ::clock_gettime(CLOCK_MONOTONIC, &now);
          char line[96];
          formatLine(line, sizeof line - 1, (long long)now.tv_sec * 1000000000LL + now.tv_nsec,
                     window ? window->width() : 0, window ? window->height() : 0);
          size_t n = std::strlen(line);
          line[n++] = '\n';
          for (size_t off = 0; off < n;) {
            ssize_t w = ::write(STDOUT_FILENO, line + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += size_t(w);
          }
          deleteLater();
        },
        Qt::QueuedConnection);
    return false;
  }

 private:
  explicit FirstPaintMarker(QObject* parent) : QObject(parent) {}
  bool done_ = false;
};

}  // namespace platform::app
