/*
 * Checks how the process-wide clock, timed waits, subscriptions and descriptor polling behave when
 * time is moved by hand. Each test puts a VirtualClock in place through a ScopedClock, so waits of
 * seconds or hours end as soon as the clock is advanced. Tests that need a blocked thread start
 * one, move the time from the test's own thread, and read the result after join(), which makes the
 * other thread's write visible.
 */
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <thread>

namespace platform::clock {
namespace {

TEST(VirtualClock, StandsStillUntilAdvanced) {
  auto vc = std::make_shared<VirtualClock>();
  ScopedClock scoped(vc);
  auto t0 = now();
  auto w0 = wallNow();
  EXPECT_EQ(now(), t0);
  vc->advance(seconds(86400));
  EXPECT_EQ(now() - t0, seconds(86400));
  EXPECT_EQ(wallNow() - w0, seconds(86400));
  vc->advance(-seconds(5));  // time never runs back
  EXPECT_EQ(now() - t0, seconds(86400));
  vc->setWallTime(w0);  // a date change moves the wall reading only
  EXPECT_EQ(wallNow(), w0);
  EXPECT_EQ(now() - t0, seconds(86400));
}

TEST(VirtualClock, ScopedClockRestoresThePreviousClock) {
  auto before = current();
  {
    ScopedClock scoped(std::make_shared<VirtualClock>());
    EXPECT_TRUE(current()->isVirtual());
  }
  EXPECT_EQ(current(), before);
  EXPECT_FALSE(current()->isVirtual());
}

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool flag = false;
  // Starts true, so a test that expects false sees a value that waitUntil() really returned.
  bool result = true;
  std::thread thread;

  void start(TimePoint deadline) {
    // The thread uses this object through its address, so the object must stay in place until
    // thread is joined.
    thread = std::thread([this, deadline] {
      std::unique_lock l(mutex);
      result = waitUntil(l, cv, deadline, [&] { return flag; });
    });
  }
};

TEST(VirtualClock, TimedWaitEndsWhenTheClockReachesTheDeadline) {
  auto vc = std::make_shared<VirtualClock>();
  ScopedClock scoped(vc);
  Waiter w;
  w.start(now() + seconds(30));
  // The thread may not be waiting yet, which does not matter: the deadline is absolute, and 10 s +
  // 20 s reaches it either way.
  vc->advance(seconds(10));
  vc->advance(seconds(20));
  w.thread.join();
  EXPECT_FALSE(w.result);
}

TEST(VirtualClock, TimedWaitDoesNotEndBeforeTheDeadline) {
  auto vc = std::make_shared<VirtualClock>();
  ScopedClock scoped(vc);
  Waiter w;
  w.start(now() + seconds(30));
  vc->advance(seconds(29));
  {
    std::lock_guard g(w.mutex);
    w.flag = true;
    w.cv.notify_all();
  }
  w.thread.join();
  EXPECT_TRUE(w.result);  // it was still waiting at 29 s and saw the condition
}

TEST(VirtualClock, WaitOnTheSystemClockWakesWhenAVirtualClockIsInstalled) {
  Waiter w;
  w.start(now() + std::chrono::hours(1));
  {
    auto vc = std::make_shared<VirtualClock>();
    ScopedClock scoped(vc);
    vc->advance(std::chrono::hours(2));
    // Joined while the virtual clock is still installed. Once the system clock is back, a late
    // waiter would find its deadline an hour away.
    w.thread.join();
  }
  EXPECT_FALSE(w.result);
}

TEST(TimeChange, SubscribersHearEveryAdvanceUntilReset) {
  auto vc = std::make_shared<VirtualClock>();
  ScopedClock scoped(vc);
  int calls = 0;
  auto sub = onTimeChange([&] { ++calls; });
  vc->advance(seconds(1));
  vc->advance(seconds(1));
  EXPECT_EQ(calls, 2);
  sub.reset();
  vc->advance(seconds(1));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace platform::clock

namespace platform::clock {
namespace {

TEST(PollUntil, ReturnsReadinessOrZeroAtTheVirtualDeadline) {
  auto vc = std::make_shared<VirtualClock>();
  ScopedClock scoped(vc);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A value pollUntil() does not return, so an unwritten result cannot pass for 0.
  int result = -2;
  auto deadline = now() + seconds(30);
  std::thread waiter([&] { result = pollUntil(fds[0], POLLIN, deadline); });
  vc->advance(seconds(30));
  waiter.join();
  EXPECT_EQ(result, 0);  // the 30 s time-out, in no time

  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(pollUntil(fds[0], POLLIN, now() + seconds(30)) & POLLIN);
  close(fds[1]);
  close(fds[0]);
}

}  // namespace
}  // namespace platform::clock
