// The GUI's application object: its event deliveries go through the event-dispatch hook and its
// event loop's wake-ups and sleeps are what observeMainLoop() reports.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <vector>

#include "platform/app/EventDispatch.h"
#include "platform/app/MainLoopActivity.h"

namespace platform::app {
namespace {

// Counts the calls of begin, that is the framed deliveries, not how deeply they nest.
int depthSeen = 0;
bool inDispatch = false;
void begin() {
  inDispatch = true;
  ++depthSeen;
}
void end() { inDispatch = false; }

// Notes whether its event arrived inside the hook's frame, then sends itself a second event from
// within the handler.
class Receiver : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != QEvent::User) return QObject::event(e);
    sawDispatch = inDispatch;
    // The type differs from QEvent::User, so the nested event takes the first branch into QObject
    // and does not send another.
    QEvent nested(QEvent::Type(QEvent::User + 1));
    QCoreApplication::sendEvent(this, &nested);  // delivered within the outer dispatch
    return true;
  }
  bool sawDispatch = false;
};

TEST(QtApplication, EventsFromTheLoopGoThroughTheHookAndTheLoopIsWatched) {
  ASSERT_TRUE(installEventDispatchHook({&begin, &end}));
  std::vector<runloop::RunLoopActivity> seen;
  auto stop = observeMainLoop([&](runloop::RunLoopActivity a) { seen.push_back(a); });

  Receiver receiver;
  // A posted event belongs to Qt's queue, which deletes it, so it is made with new; the nested one
  // is sent directly and can live on the stack.
  QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
  QEventLoop loop;
  QTimer::singleShot(20, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_TRUE(receiver.sawDispatch);
  EXPECT_FALSE(inDispatch);
  EXPECT_GE(depthSeen, 1);
  // The loop must have slept and woken at least once while it waited for the 20 ms timer.
  EXPECT_NE(std::find(seen.begin(), seen.end(), runloop::kRunLoopAfterWaiting), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), runloop::kRunLoopBeforeWaiting), seen.end());

  // After stop() a further run of the loop must report nothing to the observer.
  stop();
  seen.clear();
  QEventLoop again;
  QTimer::singleShot(5, &again, &QEventLoop::quit);
  again.exec();
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace platform::app
