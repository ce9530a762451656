#include "platform/app/qt/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>

#include "platform/dispatch/MainQueueDriver.h"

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

QPointer<Driver>& current() {
  static QPointer<Driver>* d = new QPointer<Driver>();
  return *d;
}

}  // namespace

void QtMainQueue::install() {
  if (current()) return;
  auto* driver = new Driver();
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
