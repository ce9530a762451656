#include "platform/app/qt/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/dispatch/MainQueueDriver.h"
#include "platform/runloop/RunLoop.h"

namespace platform::app {

namespace {

class Driver final : public QObject, public dispatch::MainQueueDriver {
 public:
  Driver() : QObject(QCoreApplication::instance()) {}
  ~Driver() override {
    // Another driver installed meanwhile stays in place.
    if (auto* previous = dispatch::setMainQueueDriver(nullptr); previous != this) dispatch::setMainQueueDriver(previous);
  }

  void mainQueueHasWork() override {
    // One queued event at a time: blocks added while it waits are drained with it.
    if (posted_.exchange(true)) return;
    QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
  }

 private:
  void drain() {
    posted_.store(false);
    dispatch::drainMainQueue();
  }
  std::atomic<bool> posted_{false};
};

// Runs the main run loop from the Qt event loop: a turn when its descriptor is readable or its next
// timer is due, then the timer is set for the following one.
class RunLoopWatcher final : public QObject {
 public:
  explicit RunLoopWatcher(QObject* parent)
      : QObject(parent), loop_(runloop::RunLoop::main()),
        notifier_(loop_.pollDescriptor(), QSocketNotifier::Read, this) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { turn(); });
    connect(&timer_, &QTimer::timeout, this, [this] { turn(); });
    schedule();
  }

 private:
  void turn() {
    loop_.runOnce();
    schedule();
  }
  void schedule() {
    auto next = loop_.nextTimeout();
    if (!next) {
      timer_.stop();
      return;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next).count();
    timer_.start(int(std::min<int64_t>(ms, 24 * 3600 * 1000)));
  }
  runloop::RunLoop& loop_;
  QSocketNotifier notifier_;
  QTimer timer_;
};

QPointer<Driver>& current() {
  static QPointer<Driver>* d = new QPointer<Driver>();
  return *d;
}

}  // namespace

void QtMainQueue::install() {
  if (current()) return;
  // The main run loop is made first: a run loop that still installs itself as the main queue's
  // driver when first used does so now, and the Qt driver below replaces it.
  (void)runloop::RunLoop::main();
  auto* driver = new Driver();
  new RunLoopWatcher(driver);
  current() = driver;
  dispatch::setMainQueueDriver(driver);
}

void QtMainQueue::uninstall() {
  if (Driver* d = current()) {
    current() = nullptr;
    delete d;
  }
}

bool QtMainQueue::isInstalled() { return !current().isNull(); }

}  // namespace platform::app
