#include "platform/runloop/RunLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueueDriver.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/testing/Testing.h"

namespace platform::runloop {
namespace {

using clock::seconds;

class VirtualRunLoop : public ::testing::Test {
 protected:
  std::shared_ptr<clock::VirtualClock> vc = std::make_shared<clock::VirtualClock>();
  clock::ScopedClock scoped{vc};
  RunLoop loop;

  // One turn: whatever is due now runs, nothing waits.
  void turn() { loop.runUntil(clock::now()); }
};

TEST_F(VirtualRunLoop, DayLongTimerFiresWhenTheClockGetsThere) {
  int fired = 0;
  loop.addTimer(seconds(86400), false, [&](const Timer&) { ++fired; });
  vc->advance(seconds(86399));
  turn();
  EXPECT_EQ(fired, 0);
  vc->advance(seconds(1));
  EXPECT_TRUE(loop.runUntil([&] { return fired == 1; }));
  vc->advance(seconds(86400));
  turn();
  EXPECT_EQ(fired, 1);  // one shot
}

TEST_F(VirtualRunLoop, RepeatingTimerTicksEveryIntervalAndMergesMissedOnes) {
  int fired = 0;
  auto timer = loop.addTimer(seconds(10), true, [&](const Timer&) { ++fired; });
  for (int i = 1; i <= 3; ++i) {
    vc->advance(seconds(10));
    turn();
    EXPECT_EQ(fired, i);
  }
  vc->advance(seconds(45));  // 40, 50, 60 were missed: one tick, the next at 70
  turn();
  EXPECT_EQ(fired, 4);
  vc->advance(seconds(4));
  turn();
  EXPECT_EQ(fired, 4);
  vc->advance(seconds(1));
  turn();
  EXPECT_EQ(fired, 5);
  timer.invalidate();
  EXPECT_FALSE(timer.isValid());
  vc->advance(seconds(100));
  turn();
  EXPECT_EQ(fired, 5);
}

TEST_F(VirtualRunLoop, DueTimersFireInFireDateOrder) {
  std::vector<int> order;
  loop.addTimer(seconds(5), false, [&](const Timer&) { order.push_back(5); });
  loop.addTimer(seconds(3), false, [&](const Timer&) { order.push_back(3); });
  loop.addTimer(seconds(3), false, [&](const Timer&) { order.push_back(4); });  // same date, added later
  vc->advance(seconds(10));
  turn();
  EXPECT_EQ(order, (std::vector<int>{3, 4, 5}));
}

TEST_F(VirtualRunLoop, TimerCanInvalidateItselfAndOthers) {
  int a = 0, b = 0;
  Timer timerB;
  loop.addTimer(seconds(1), true, [&](const Timer& self) {
    if (++a == 2) {
      self.invalidate();
      timerB.invalidate();  // due in the same turn, but must not fire
    }
  });
  timerB = loop.addTimer(seconds(2), true, [&](const Timer&) { ++b; });
  vc->advance(seconds(1));
  turn();
  vc->advance(seconds(1));
  turn();
  vc->advance(seconds(5));
  turn();
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 0);
}

TEST_F(VirtualRunLoop, AdvanceFromAnotherThreadWakesTheRunningLoop) {
  dispatch::Semaphore tick;
  std::atomic<int> fired{0};
  loop.addTimer(seconds(30), true, [&](const Timer&) {
    ++fired;
    tick.signal();
  });
  std::thread runner([&] { loop.runUntil([&] { return fired == 3; }); });
  for (int i = 0; i < 3; ++i) {
    vc->advance(seconds(30));
    tick.wait();
  }
  runner.join();
  EXPECT_EQ(fired, 3);
}

TEST(RunLoop, FdSourceCallsWhileReadableAndStopsAfterRemove) {
  RunLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int calls = 0;
  std::string got;
  FdSource source;
  source = loop.addFdSource(fds[0], [&] {
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    got.append(buf, size_t(std::max<ssize_t>(n, 0)));
    ++calls;
    source.remove();
  });
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  EXPECT_TRUE(loop.runUntil([&] { return calls == 1; }));
  EXPECT_EQ(got, "ab");
  EXPECT_FALSE(source.isValid());
  ASSERT_EQ(write(fds[1], "c", 1), 1);
  bool marker = false;
  loop.performBlock([&] { marker = true; });
  EXPECT_TRUE(loop.runUntil([&] { return marker; }));
  EXPECT_EQ(calls, 1);
  close(fds[0]);
  close(fds[1]);
}

// Wake-ups from other threads hammering the loop while it drains its counter never leave it
// asleep: every stop that follows them ends its run.
TEST(RunLoop, WakeUpsRacingTheDrainNeverLeaveTheLoopAsleep) {
  RunLoop loop;
  std::atomic<bool> done{false};
  std::vector<std::thread> wakers;
  for (int i = 0; i < 3; ++i)
    wakers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) loop.wakeUp();
    });
  for (int round = 0; round < 300; ++round) {
    std::atomic<bool> ended{false};
    std::thread runner([&] {
      loop.run();
      ended = true;
    });
    // Let the loop reach its wait and drain a few wake-ups first.
    std::this_thread::yield();
    loop.stop();
    if (!platform::testing::eventually([&] { return ended.load(); }, std::chrono::seconds(5))) {
      // A loop asleep for good cannot be freed from here: end the test program with the finding.
      std::fprintf(stderr, "round %d: the loop slept through its stop\n", round);
      std::_Exit(1);
    }
    runner.join();
  }
  done = true;
  for (auto& t : wakers) t.join();
}

TEST(RunLoop, HangUpCountsAsReadable) {
  RunLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  bool eof = false;
  auto source = loop.addFdSource(fds[0], [&] {
    char c;
    eof = read(fds[0], &c, 1) == 0;
  });
  close(fds[1]);
  EXPECT_TRUE(loop.runUntil([&] { return eof; }));
  source.remove();
  close(fds[0]);
}

TEST(RunLoop, FdSourceWithEventsReportsWritabilityReadabilityAndHangUp) {
  RunLoop loop;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<unsigned> seen;
  FdSource source = loop.addFdSource(fds[0], kFdWritable, [&](unsigned ready) {
    seen.push_back(ready);
    source.setEvents(kFdReadable);  // written once; from now on only reads are of interest
  });
  EXPECT_TRUE(loop.runUntil([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0], unsigned(kFdWritable));
  bool marker = false;
  loop.performBlock([&] { marker = true; });
  EXPECT_TRUE(loop.runUntil([&] { return marker; }));
  EXPECT_EQ(seen.size(), 1u);  // nothing to read yet
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(loop.runUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], unsigned(kFdReadable));
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  source.setEvents(0);
  close(fds[1]);  // a hang-up reaches a source that watches nothing
  EXPECT_TRUE(loop.runUntil([&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen[2], unsigned(kFdReadable | kFdWritable));
  source.remove();
  close(fds[0]);
}

TEST(RunLoop, PerformedBlocksRunInOrderOnTheLoopThread) {
  RunLoop loop;
  std::vector<int> order;
  std::thread::id loopThread;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.performBlock([&order, i] { order.push_back(i); });
    loop.performBlock([&] { loopThread = std::this_thread::get_id(); });
  });
  poster.join();
  EXPECT_TRUE(loop.runUntil([&] { return order.size() == 100; }));
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[size_t(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(loopThread, std::this_thread::get_id());
}

TEST(RunLoop, StopFromAnotherThreadEndsRun) {
  RunLoop loop;
  dispatch::Semaphore running;
  loop.performBlock([&] { running.signal(); });
  std::thread stopper([&] {
    running.wait();
    loop.stop();
  });
  loop.run();  // returns only because of stop()
  stopper.join();
}

TEST(RunLoop, ReenteringTheLoopIsRefused) {
  RunLoop loop;
  bool refused = false, done = false;
  loop.performBlock([&] {
    try {
      loop.runUntil([] { return true; });
    } catch (const std::logic_error&) {
      refused = true;
    }
    done = true;
  });
  loop.runUntil([&] { return done; });
  EXPECT_TRUE(refused);
}

TEST(RunLoop, MainLoopDrivesTheMainQueue) {
  std::vector<int> order;
  bool onMain = false;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) dispatch::Queue::main().async([&order, i] { order.push_back(i); });
    dispatch::Queue::main().async([&] { onMain = dispatch::Queue::main().isCurrent(); });
  });
  poster.join();
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return onMain; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(RunLoop::main().isMain());
  EXPECT_EQ(&RunLoop::current(), &RunLoop::main());
}

TEST(RunLoop, MainQueueAfterOnAVirtualClock) {
  auto vc = std::make_shared<clock::VirtualClock>();
  clock::ScopedClock scoped(vc);
  bool fired = false;
  dispatch::Queue::main().after(seconds(10), [&] { fired = true; });
  vc->advance(seconds(10));
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired; }));
}

TEST(RunLoop, AnotherEventLoopDrivesItThroughItsDescriptorAndTimeout) {
  RunLoop loop;
  // Nothing scheduled: no timeout, the descriptor is quiet.
  EXPECT_FALSE(loop.nextTimeout());
  pollfd quiet{loop.pollDescriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0);
  // A timer: its time is the timeout; a descriptor that becomes readable wakes the poller.
  int fired = 0, read = 0;
  loop.addTimer(seconds(3600), false, [&](const Timer&) { ++fired; });
  auto timeout = loop.nextTimeout();
  ASSERT_TRUE(timeout);
  EXPECT_GT(*timeout, seconds(3590));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto source = loop.addFdSource(fds[0], [&] {
    char c;
    if (::read(fds[0], &c, 1) == 1) ++read;
  });
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  pollfd ready{loop.pollDescriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 5000), 1);
  EXPECT_TRUE(loop.runOnce());
  EXPECT_EQ(read, 1);
  EXPECT_EQ(fired, 0);
  // A performed block makes the timeout zero and runs on the next turn.
  bool performed = false;
  loop.performBlock([&] { performed = true; });
  EXPECT_EQ(loop.nextTimeout(), Duration(0));
  EXPECT_TRUE(loop.runOnce());
  EXPECT_TRUE(performed);
  // Not from its own callback.
  bool nested = true;
  loop.performBlock([&] { nested = loop.runOnce(); });
  EXPECT_TRUE(loop.runOnce());
  EXPECT_FALSE(nested);
  source.remove();
  ::close(fds[0]);
  ::close(fds[1]);
}

// The GUI installs its own driver before anything touches the main loop; using the main loop
// afterwards (a timer of a service, a run for other work) must not take the main queue from it.
TEST(RunLoop, TheMainLoopLeavesAnInstalledDriverAlone) {
  struct Recorder final : dispatch::MainQueueDriver {
    std::atomic<int> told{0};
    void mainQueueHasWork() override { ++told; }
  } gui;
  dispatch::MainQueueDriver* before = dispatch::setMainQueueDriver(&gui);
  RunLoop& main = RunLoop::main();
  main.addTimer(seconds(0), false, [](const Timer&) {});
  main.runUntil(clock::now());
  EXPECT_FALSE(main.installAsMainQueueDriver());
  dispatch::Queue::main().async([] {});
  EXPECT_GE(gui.told.load(), 1);
  EXPECT_EQ(dispatch::drainMainQueue(), 1u);
  EXPECT_EQ(dispatch::setMainQueueDriver(nullptr), &gui);
  // With none installed, the composition root's call makes the main loop the driver.
  EXPECT_TRUE(main.installAsMainQueueDriver());
  EXPECT_NE(dispatch::mainQueueDriver(), nullptr);
  if (before) dispatch::setMainQueueDriver(before);
}

// Removing a timer or an fd source from another thread: once the removal returns, its callback is
// neither running nor started again, also when it was already due in the loop's current turn.
TEST(RunLoop, RemovalFromAnotherThreadStopsPendingCallbacksAndWaitsForARunningOne) {
  RunLoop loop;
  std::atomic<bool> stop{false};
  std::thread runner([&] { loop.runUntil([&] { return stop.load(); }); });
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);  // readable for the whole test
  std::atomic<int> lateCalls{0};
  for (int round = 0; round < 1500; ++round) {
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    auto body = [&] {
      ++calls;
      for (int spin = 0; spin < 200; ++spin) asm volatile("" ::: "memory");
      if (removed) ++lateCalls;  // started, or still running, after the removal returned
    };
    Timer t = loop.addTimer(seconds(0), false, [&](const Timer&) { body(); });
    FdSource s = loop.addFdSource(pipeFds[0], [&] { body(); });
    // Let the loop pick both up in some rounds, not in others.
    if (round % 2) {
      while (calls.load() == 0) std::this_thread::yield();
    }
    t.invalidate();
    s.remove();
    removed = true;
  }
  EXPECT_EQ(lateCalls.load(), 0);
  stop = true;
  loop.wakeUp();
  runner.join();
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace platform::runloop

namespace platform::runloop {
namespace {

std::string activityName(RunLoopActivity a) {
  switch (a) {
    case kRunLoopEntry: return "entry";
    case kRunLoopBeforeTimers: return "timers";
    case kRunLoopBeforeSources: return "sources";
    case kRunLoopBeforeWaiting: return "waiting";
    case kRunLoopAfterWaiting: return "woken";
    case kRunLoopExit: return "exit";
    default: return "?";
  }
}

// Work that a descriptor's callback gives the loop from its own thread (a block, a main-queue
// block, either of them adding a timer due now, as a transfer started from a block asks for its
// first step) is done in the next pass, and then the loop sleeps until its next event: no wait
// that cannot sleep in between (each such wait is a system call and a turn of the loop for
// nothing). The waits are counted by the observer of "after waiting".
TEST(RunLoop, WorkGivenFromADescriptorCostsNoEmptyWaitOnceDone) {
  enum class Gives { Block, MainQueueBlock, BlockAddingATimer, MainQueueBlockAddingATimer };
  auto& loop = RunLoop::main();
  for (Gives gives : {Gives::Block, Gives::MainQueueBlock, Gives::BlockAddingATimer, Gives::MainQueueBlockAddingATimer}) {
    SCOPED_TRACE(int(gives));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::atomic<int> waits{0}, reads{0}, waitsAtWork{-1}, waitsAtSecondRead{-1};
    Timer timer;
    auto work = [&] { waitsAtWork = waits.load(); };
    auto give = [&] {
      switch (gives) {
        case Gives::Block: loop.performBlock(work); break;
        case Gives::MainQueueBlock: dispatch::Queue::main().async(work); break;
        case Gives::BlockAddingATimer:
          loop.performBlock([&] { timer = loop.addTimer(clock::Duration(0), false, [&](const Timer&) { work(); }); });
          break;
        case Gives::MainQueueBlockAddingATimer:
          dispatch::Queue::main().async([&] { timer = loop.addTimer(clock::Duration(0), false, [&](const Timer&) { work(); }); });
          break;
      }
    };
    Observer observer = loop.addObserver(kRunLoopAfterWaiting, true, 0, [&](const Observer&, RunLoopActivity) { ++waits; });
    FdSource source = loop.addFdSource(sv[0], [&] {
      char c;
      if (read(sv[0], &c, 1) != 1) return;
      if (++reads == 1)
        give();
      else
        waitsAtSecondRead = waits.load();
    });
    std::thread writer([&] {
      if (write(sv[1], "x", 1) != 1) return;
      if (platform::testing::eventually([&] { return waitsAtWork.load() >= 0; })) (void)!write(sv[1], "y", 1);
    });
    EXPECT_TRUE(loop.runUntil([&] { return waitsAtSecondRead.load() >= 0; }, clock::now() + seconds(20)));
    writer.join();
    EXPECT_EQ(waitsAtSecondRead.load(), waitsAtWork.load() + 1);  // the one wait, which slept until "y"
    source.remove();
    observer.invalidate();
    close(sv[0]);
    close(sv[1]);
  }
}

// Blocks run after "before sources", descriptor callbacks after "after waiting"; observers run by
// their order; a one-shot observer and an invalidated one are called no more.
// Work that the loop's own thread gives it during a run (a block, a timer due now, a stop, a
// run's condition made true and a wake-up) is taken before the loop sleeps: it writes no wake-up
// for itself, so each place it can come from is covered, the observers that see the loop about to
// sleep included.
TEST(RunLoop, WorkGivenFromItsOwnThreadRunsBeforeItSleeps) {
  enum class From { Block, Timer, Descriptor, BeforeWaiting };
  enum class Gives { Block, TimerDueNow, Stop, ConditionAndWakeUp };
  for (From from : {From::Block, From::Timer, From::Descriptor, From::BeforeWaiting}) {
    for (Gives gives : {Gives::Block, Gives::TimerDueNow, Gives::Stop, Gives::ConditionAndWakeUp}) {
      SCOPED_TRACE(::testing::Message() << "from " << int(from) << ", gives " << int(gives));
      RunLoop loop;
      std::atomic<bool> done{false}, given{false}, ended{false}, condition{false};
      auto give = [&] {
        if (given.exchange(true)) return;
        if (gives == Gives::Block) loop.performBlock([&] { done = true; });
        if (gives == Gives::TimerDueNow) loop.addTimer(clock::Duration(0), false, [&](const Timer&) { done = true; });
        if (gives == Gives::Stop) loop.stop();
        if (gives == Gives::ConditionAndWakeUp) {
          condition = true;
          loop.wakeUp();
        }
      };
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      FdSource source;
      Observer observer;
      Timer timer;
      std::thread runner([&] {
        if (from == From::Block) loop.performBlock(give);
        if (from == From::Timer) timer = loop.addTimer(clock::Duration(0), false, [&](const Timer&) { give(); });
        if (from == From::Descriptor)
          source = loop.addFdSource(sv[0], [&] {
            char c;
            if (read(sv[0], &c, 1) == 1) give();
          });
        if (from == From::BeforeWaiting)
          observer = loop.addObserver(kRunLoopBeforeWaiting, true, 0, [&](const Observer&, RunLoopActivity) { give(); });
        if (gives == Gives::Stop) {
          loop.run();
          done = true;
        } else if (gives == Gives::ConditionAndWakeUp) {
          loop.runUntil([&] { return condition.load() || ended.load(); });
          if (!ended) done = true;
        } else {
          loop.runUntil([&] { return done.load() || ended.load(); });
        }
      });
      if (from == From::Descriptor) { ASSERT_EQ(write(sv[1], "x", 1), 1); }
      EXPECT_TRUE(platform::testing::eventually([&] { return done.load(); }, std::chrono::seconds(20)));
      ended = true;
      loop.stop();  // a loop that slept through its work is let go
      runner.join();
      source.remove();
      observer.invalidate();
      close(sv[0]);
      close(sv[1]);
    }
  }
}

TEST(RunLoopObservers, ActivitiesFramePerformedBlocksAndDescriptorCallbacks) {
  RunLoop loop;
  std::vector<std::string> seen;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  bool done = false;
  auto all = loop.addObserver(kRunLoopAllActivities, true, 5,
                              [&](const Observer&, RunLoopActivity a) { seen.push_back(activityName(a)); });
  int early = 0;
  loop.addObserver(kRunLoopBeforeSources | kRunLoopExit, true, -1, [&](const Observer& self, RunLoopActivity a) {
    seen.push_back("early-" + activityName(a));
    if (++early == 2) self.invalidate();
  });
  int once = 0;
  loop.addObserver(kRunLoopAfterWaiting, false, 0, [&](const Observer&, RunLoopActivity) { ++once; });
  loop.performBlock([&] { seen.push_back("block"); });
  auto src = loop.addFdSource(sv[0], [&] {
    char c;
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    seen.push_back("fd");
    done = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"entry", "timers", "early-sources", "sources", "block", "waiting",
                                            "woken", "fd", "timers", "early-sources", "sources", "exit"}));
  EXPECT_EQ(once, 1);
  all.invalidate();
  EXPECT_FALSE(all.isValid());
  seen.clear();
  loop.runUntil(clock::now());
  EXPECT_TRUE(seen.empty());
  src.remove();
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace platform::runloop
