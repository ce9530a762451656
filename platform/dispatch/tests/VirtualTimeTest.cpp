// after(), dispatch timers and timed waits on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace platform::dispatch {
namespace {

using clock::seconds;

class VirtualTime : public ::testing::Test {
 protected:
  std::shared_ptr<clock::VirtualClock> vc = std::make_shared<clock::VirtualClock>();
  clock::ScopedClock scoped{vc};
  Queue q = Queue::serial("virtual");

  // Everything handed to q so far has run.
  void flush() { q.sync([] {}); }
};

TEST_F(VirtualTime, AfterFiresWhenTheClockReachesTheDeadline) {
  std::atomic<bool> fired{false};
  q.after(seconds(86400), [&] { fired = true; });
  vc->advance(seconds(86399));
  flush();
  EXPECT_FALSE(fired);
  vc->advance(seconds(1));
  flush();
  EXPECT_TRUE(fired);
}

TEST_F(VirtualTime, AfterBlocksRunInDeadlineOrder) {
  std::vector<int> order;
  q.after(seconds(10), [&] { order.push_back(3); });
  q.after(seconds(5), [&] { order.push_back(1); });
  q.after(seconds(5), [&] { order.push_back(2); });  // same deadline: order of the calls
  vc->advance(seconds(20));
  flush();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(VirtualTime, DispatchTimerFiresAtOnceThenEveryIntervalAndMergesMissedTicks) {
  std::atomic<int> ticks{0};
  DispatchTimer timer(q, seconds(10), seconds(0.1), [&] { ++ticks; });
  timer.start();
  flush();
  EXPECT_EQ(ticks, 1);  // at once
  vc->advance(seconds(9));
  flush();
  EXPECT_EQ(ticks, 1);
  vc->advance(seconds(1));
  flush();
  EXPECT_EQ(ticks, 2);
  vc->advance(seconds(35));  // ticks at 20, 30, 40 were missed: one run
  flush();
  EXPECT_EQ(ticks, 3);
  vc->advance(seconds(5));  // the next tick is at 50
  flush();
  EXPECT_EQ(ticks, 4);
  timer.cancel();
  vc->advance(seconds(100));
  flush();
  EXPECT_EQ(ticks, 4);
  EXPECT_TRUE(timer.isCancelled());
}

TEST_F(VirtualTime, DispatchTimerOnTheGlobalQueueNeverOverlapsItself) {
  std::atomic<int> inFlight{0}, ticks{0};
  std::atomic<bool> overlap{false};
  Semaphore entered, release;
  DispatchTimer timer(Queue::global(), seconds(1), seconds(0), [&] {
    if (inFlight.fetch_add(1) != 0) overlap = true;
    ++ticks;
    entered.signal();
    release.wait();
    inFlight.fetch_sub(1);
  });
  timer.start();
  entered.wait();
  for (int i = 0; i < 5; ++i) vc->advance(seconds(1));  // ticks while the handler runs merge
  release.signal();
  entered.wait();  // the merged tick
  release.signal();
  timer.cancel();  // waits for the running handler
  EXPECT_FALSE(overlap);
  EXPECT_EQ(ticks, 2);
}

TEST_F(VirtualTime, SemaphoreAndGroupTimeOutOnTheClock) {
  Semaphore sem;
  Group group;
  group.enter();
  auto deadline = clock::now() + seconds(30);
  bool semResult = true, groupResult = true;
  std::thread a([&] { semResult = sem.waitUntil(deadline); });
  std::thread b([&] { groupResult = group.waitUntil(deadline); });
  vc->advance(seconds(30));
  a.join();
  b.join();
  EXPECT_FALSE(semResult);
  EXPECT_FALSE(groupResult);
  sem.signal();
  EXPECT_TRUE(sem.waitFor(seconds(30)));  // a unit is there: no waiting
  group.leave();
}

}  // namespace
}  // namespace platform::dispatch
