#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/testing/Testing.h"

namespace platform::dispatch {
namespace {

TEST(SerialQueue, KeepsOrderAcrossThreadsAndRunsOneAtATime) {
  auto q = Queue::serial("order");
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<int> last(kThreads, -1);  // touched only by the queue's blocks
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlap{false}, outOfOrder{false};
  Group group;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        group.async(q, [&, t, i] {
          if (inFlight.fetch_add(1) != 0) overlap = true;
          if (last[t] != i - 1) outOfOrder = true;
          last[t] = i;
          inFlight.fetch_sub(1);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  group.wait();
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(outOfOrder);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], kPerThread - 1);
}

TEST(SerialQueue, SyncRunsOnTheQueueAndRethrows) {
  auto q = Queue::serial("sync");
  bool onQueue = false;
  q.sync([&] { onQueue = q.isCurrent(); });
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(q.isCurrent());
  EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  int after = 0;
  q.sync([&] { after = 1; });  // the queue goes on after a throwing block
  EXPECT_EQ(after, 1);
}

// A sync on an idle queue runs on the calling thread, holding the queue: what is posted meanwhile
// runs after it. On a queue with work before it, a sync waits for its turn.
TEST(SerialQueue, SyncTakesTheQueueInOrder) {
  auto q = Queue::serial("sync-order");
  std::vector<int> order;  // touched only by the queue's blocks
  std::thread::id ranOn;
  q.sync([&] {
    ranOn = std::this_thread::get_id();
    order.push_back(1);
    std::thread poster([&] { q.async([&] { order.push_back(3); }); });
    poster.join();
    // A block of another queue runs meanwhile: the pool is free, this queue's next block waits.
    Semaphore other(0);
    Queue::serial("other").async([&] { other.signal(); });
    other.wait();
    order.push_back(2);
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  Semaphore gate(0), entered(0);
  q.async([&] {
    entered.signal();
    gate.wait();
    order.push_back(4);
  });
  entered.wait();
  std::thread waiter([&] { q.sync([&] { order.push_back(5); }); });
  gate.signal();
  waiter.join();
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(SerialQueue, SyncThatWouldDeadlockIsRefused) {
  auto a = Queue::serial("a");
  auto b = Queue::serial("b");
  bool direct = false, chain = false, otherQueueFine = false;
  a.sync([&] {
    try {
      a.sync([] {});
    } catch (const DispatchError&) {
      direct = true;
    }
    b.sync([&] {
      otherQueueFine = true;
      try {
        a.sync([] {});  // a waits for b, which would wait for a
      } catch (const DispatchError&) {
        chain = true;
      }
    });
  });
  EXPECT_TRUE(direct);
  EXPECT_TRUE(chain);
  EXPECT_TRUE(otherQueueFine);
  // The main thread holds the main queue.
  EXPECT_TRUE(Queue::main().isCurrent());
  EXPECT_THROW(Queue::main().sync([] {}), DispatchError);
}

TEST(Queue, SpecificsBelongToTheRunningQueue) {
  static const char key = 0;
  int contextA = 1, contextB = 2;
  auto a = Queue::serial("a");
  auto b = Queue::serial("b");
  a.setSpecific(&key, &contextA);
  b.setSpecific(&key, &contextB);
  void* seenA = nullptr;
  void* seenB = nullptr;
  void* seenGlobal = &contextA;
  a.sync([&] { seenA = Queue::getSpecific(&key); });
  b.sync([&] { seenB = Queue::getSpecific(&key); });
  Queue::global().sync([&] { seenGlobal = Queue::getSpecific(&key); });
  EXPECT_EQ(seenA, &contextA);
  EXPECT_EQ(seenB, &contextB);
  EXPECT_EQ(seenGlobal, nullptr);
  EXPECT_EQ(a.specific(&key), &contextA);
  a.setSpecific(&key, nullptr);
  EXPECT_EQ(a.specific(&key), nullptr);
}

// How a job holds its worker: in one of our waits (the pool sees it) or in the kernel (it does not,
// and must notice that nothing moves).
enum class BlockIn { Semaphore, PipeRead };

void blockedJobsDoNotStarveOthers(BlockIn blockIn) {
  const int blockers = int(std::thread::hardware_concurrency()) * 2 + 4;
  Semaphore gate;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  Semaphore started, blockersDone, done;
  for (int i = 0; i < blockers; ++i) {
    Queue::global().async([&] {
      started.signal();
      if (blockIn == BlockIn::Semaphore) {
        gate.wait();
      } else {
        char c;
        ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
      }
      blockersDone.signal();
    });
  }
  for (int i = 0; i < blockers; ++i) started.wait();
  // Every blocker holds a worker now; a new job must still run.
  Queue::global().async([&] { done.signal(); });
  // A guard against a hang (a pool that does not grow), not a wait for time to pass.
  EXPECT_TRUE(done.waitFor(std::chrono::seconds(30)));
  for (int i = 0; i < blockers; ++i) {
    if (blockIn == BlockIn::Semaphore) {
      gate.signal();
    } else {
      ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
    }
  }
  for (int i = 0; i < blockers; ++i) blockersDone.wait();
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(GlobalQueue, JobsBlockedInOurWaitsDoNotStarveOthers) { blockedJobsDoNotStarveOthers(BlockIn::Semaphore); }
TEST(GlobalQueue, JobsBlockedInTheKernelDoNotStarveOthers) { blockedJobsDoNotStarveOthers(BlockIn::PipeRead); }

// Work that computes gets no more workers than the pool's processor count: threads beyond that
// would only share the same processors.
TEST(GlobalQueue, ComputingJobsDoNotGrowThePoolPastTheProcessors) {
  const int limit = platform::testing::poolComputingWorkers();
  const int jobs = limit * 3;
  std::atomic<int> running{0}, peak{0}, finished{0};
  for (int i = 0; i < jobs; ++i) {
    Queue::global().async([&] {
      int now = ++running;
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      // Computes for longer than the pool's stall check, never sleeping: it ends by an atomic,
      // not a semaphore, whose lock could put the worker to sleep for a moment while it still
      // runs its job (and the pool rightly add a worker for it).
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
      while (std::chrono::steady_clock::now() < until) {
      }
      --running;
      ++finished;
    });
  }
  ASSERT_TRUE(platform::testing::eventually([&] { return finished.load() == jobs; }, std::chrono::seconds(60)));
  EXPECT_LE(peak.load(), limit);
}

// A worker that runs out of jobs looks for the next one for a short while before it sleeps. A job
// handed over at any moment of that - at once, while it looks, as it gives up, after it sleeps -
// starts, from one thread or from several at once, and hand-offs that chain from one queue to the
// next all arrive.
TEST(GlobalQueue, HandOffsAtAnyMomentOfAnIdleWorkerStart) {
  std::mt19937 random(20261216);
  auto busyFor = [](std::chrono::microseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  for (int submitters : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << submitters << " submitting threads");
    for (int round = 0; round < 1500; ++round) {
      auto pause = std::chrono::microseconds(random() % 150);
      Semaphore done;
      std::vector<std::thread> threads;
      for (int t = 0; t < submitters; ++t)
        threads.emplace_back([&, t] {
          busyFor(pause * (t + 1) / submitters);
          Queue::global().async([done] { done.signal(); });
        });
      for (auto& t : threads) t.join();
      for (int t = 0; t < submitters; ++t) ASSERT_TRUE(done.waitFor(clock::seconds(20))) << "round " << round;
    }
  }
  // A chain: each operation hands the next to the other queue, 2,000 times.
  OperationQueue a("a", 1), b("b", 1);
  Semaphore chainDone;
  std::atomic<int> steps{0};
  std::function<void()> step = [&] {
    if (++steps == 2000) return chainDone.signal();
    (steps % 2 ? b : a).addOperation(step);
  };
  a.addOperation(step);
  ASSERT_TRUE(chainDone.waitFor(clock::seconds(20)));
  EXPECT_EQ(steps.load(), 2000);
}

TEST(MainQueue, RunsInOrderWhenTheDriverDrainsIt) {
  struct CountingDriver : MainQueueDriver {
    std::atomic<int> wakeUps{0};
    void mainQueueHasWork() override { ++wakeUps; }
  } driver;
  auto* previous = setMainQueueDriver(&driver);
  drainMainQueue();  // whatever earlier tests left
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) Queue::main().async([&order, i] { order.push_back(i); });
  });
  poster.join();
  EXPECT_GE(driver.wakeUps.load(), 1);
  bool nestedRan = true;
  Queue::main().async([&] { nestedRan = drainMainQueue() != 0; });
  while (mainQueueHasPending()) drainMainQueue();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(nestedRan);  // no draining from inside a main-queue block
  setMainQueueDriver(previous);
}

TEST(Group, NotifiesWhenTheLastLeaves) {
  Group group;
  auto q = Queue::serial("group");
  Semaphore notified;
  std::vector<int> order;
  group.enter();
  group.notify(q, [&] {
    order.push_back(1);
    notified.signal();
  });
  group.notify(q, [&] { order.push_back(2); });
  EXPECT_FALSE(group.waitFor(std::chrono::milliseconds(0)));
  group.leave();
  notified.wait();
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(group.waitFor(std::chrono::milliseconds(0)));
  EXPECT_THROW(group.leave(), DispatchError);
}

// runIfIdle() takes an idle serial queue on the calling thread, as one of its async blocks; any
// other queue, or a serial one with a block queued or running, is left alone.
TEST(SerialQueue, RunIfIdleRunsHereOnlyOnAnIdleSerialQueue) {
  auto q = Queue::serial("inline");
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard g(mu);
    order.push_back(std::move(s));
  };
  bool here = false, current = false;
  EXPECT_TRUE(q.runIfIdle([&] {
    here = std::this_thread::get_id() == caller;
    current = q.isCurrent();
    q.async([&] { note("posted meanwhile"); });
    EXPECT_FALSE(q.runIfIdle([&] { note("nested"); }));  // the queue is this block's
    note("inline");
  }));
  EXPECT_TRUE(here);
  EXPECT_TRUE(current);
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "posted meanwhile"}));

  // Busy: a block running, then one queued behind it.
  Semaphore started(0), release(0);
  q.async([&] {
    started.signal();
    release.wait();
  });
  started.wait();
  bool ran = false;
  EXPECT_FALSE(q.runIfIdle([&] { ran = true; }));
  q.async([] {});
  release.signal();
  EXPECT_FALSE(ran);

  // An exception is an async block's: reported, dropped, and the queue goes on. The worker that
  // ran the last block may still hold the queue for a moment after sync() returned, so this waits
  // for the queue to be idle rather than assuming it is.
  q.sync([] {});
  bool thrown = false;
  for (int tries = 0; !thrown && tries < 10000; ++tries) {
    thrown = q.runIfIdle([] { throw std::runtime_error("dropped"); });
    if (!thrown) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_TRUE(thrown);
  q.sync([&] { ran = true; });
  EXPECT_TRUE(ran);

  for (const Queue& other : {Queue::global(), Queue::main()}) EXPECT_FALSE(other.runIfIdle([] { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace platform::dispatch
