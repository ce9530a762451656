/*
 * Ties Qt's event loop to the platform layer in two places. The constructor registers a factory
 * that turns a handler into a pair of dispatcher connections and returns the function that undoes
 * them, and notify() wraps every delivery in dispatchEvent().
 */
#include "platform/app/qt/QtApplication.h"

#include <QAbstractEventDispatcher>
#include <QThread>

#include <memory>

#include "platform/app/EventDispatch.h"
#include "platform/app/MainLoopActivity.h"

namespace platform::app {

QtApplication::QtApplication(int& argc, char** argv) : QApplication(argc, argv) {
  QThread* gui = thread();
  setMainLoopObserve([gui](MainLoopActivityHandler handler) -> std::function<void()> {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(gui);
    if (!dispatcher) return [] {};
    // Both connections share one handler object, so state it keeps is common to wake-ups and
    // blocks.
    auto shared = std::make_shared<MainLoopActivityHandler>(std::move(handler));
    auto awake = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher,
                                  [shared] { (*shared)(runloop::kRunLoopAfterWaiting); }, Qt::DirectConnection);
    auto block = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                                  [shared] { (*shared)(runloop::kRunLoopBeforeWaiting); }, Qt::DirectConnection);
    return [awake, block] {
      QObject::disconnect(awake);
      QObject::disconnect(block);
    };
  });
}

QtApplication::~QtApplication() { setMainLoopObserve(nullptr); }

bool QtApplication::notify(QObject* receiver, QEvent* event) {
  // The block writes this local by reference, so it must run before dispatchEvent() returns; if it
  // never runs, the result is false.
  bool handled = false;
  dispatchEvent([&] { handled = QApplication::notify(receiver, event); });
  return handled;
}

}  // namespace platform::app
