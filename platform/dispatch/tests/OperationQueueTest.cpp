/*
 * Checks how an operation queue starts, limits, cancels, suspends and stops its operations, and
 * how handles to it behave. Several tests use a pair of semaphores: an operation signals the first
 * once it runs and then blocks on the second, so the test thread can look at the queue while a
 * worker is known to be held. Flags written by operations are read after a wait that those
 * operations must have passed.
 */
#include "platform/dispatch/OperationQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/dispatch/Semaphore.h"

namespace platform::dispatch {
namespace {

TEST(OperationQueue, CancelAllPendingWhileTheRunningOneIsAwaited) {
  OperationQueue queue("scan", 1);
  Semaphore started, gate;
  std::atomic<bool> firstFinished{false}, laterRan{false};
  auto first = queue.addOperation([&] {
    started.signal();
    gate.wait();
    firstFinished = true;
  });
  std::vector<OperationRef> later;
  // The first operation holds the only slot until the gate opens, so these three stay pending.
  for (int i = 0; i < 3; ++i) later.push_back(queue.addOperation([&] { laterRan = true; }));
  started.wait();
  // One running and three pending operations make four.
  EXPECT_EQ(queue.operationCount(), 4u);
  queue.cancelAllPending();
  EXPECT_EQ(queue.operationCount(), 1u);  // the running one goes on
  EXPECT_TRUE(first->isExecuting());
  EXPECT_TRUE(first->isCancelled());  // marked, for operations that look
  gate.signal();
  queue.waitUntilAllFinished();
  EXPECT_TRUE(firstFinished);
  EXPECT_TRUE(first->isFinished());
  EXPECT_FALSE(laterRan);
  // A cancelled pending operation counts as finished although its block never ran.
  for (auto& op : later) EXPECT_TRUE(op->isFinished() && op->isCancelled());
  EXPECT_EQ(queue.operationCount(), 0u);
  // The queue is still usable after a cancel.
  std::atomic<bool> ran{false};
  queue.addOperation([&] { ran = true; });
  queue.waitUntilAllFinished();
  EXPECT_TRUE(ran);
}

TEST(OperationQueue, AddsAreRefusedAfterStop) {
  OperationQueue queue("stopped", 1);
  Semaphore started, gate;
  std::atomic<bool> pendingRan{false}, refusedWhileRunning{false};
  queue.addOperation([&] {
    started.signal();
    gate.wait();
    // Stopping from the running operation does not wait for itself; the queue is closed at once.
    queue.stop();
    refusedWhileRunning = queue.addOperation([] {}) == nullptr;
  });
  // With a limit of 1 this cannot start before the first operation returns, and by then that
  // operation has called stop().
  queue.addOperation([&] { pendingRan = true; });
  started.wait();
  gate.signal();
  queue.stop();  // waits for the running operation
  EXPECT_TRUE(refusedWhileRunning);
  EXPECT_FALSE(pendingRan);
  EXPECT_EQ(queue.operationCount(), 0u);
  EXPECT_EQ(queue.addOperation([] {}), nullptr);
}

TEST(OperationQueue, RunsInOrderWithinTheConcurrencyLimit) {
  for (int limit : {1, 2, 3}) {
    OperationQueue queue("limit", limit);
    constexpr int kOps = 8;
    std::atomic<int> inFlight{0}, maxSeen{0};
    std::vector<int> startOrder;
    std::mutex orderMutex;
    Semaphore started, gate;
    for (int i = 0; i < kOps; ++i) {
      queue.addOperation([&, i] {
        int now = inFlight.fetch_add(1) + 1;
        int prev = maxSeen.load();
        // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends as
        // soon as another operation has stored a value at least as high.
        while (now > prev && !maxSeen.compare_exchange_weak(prev, now)) {
        }
        {
          std::lock_guard g(orderMutex);
          startOrder.push_back(i);
        }
        started.signal();
        gate.wait();
        inFlight.fetch_sub(1);
      });
    }
    // Each round waits for one start and then lets one operation finish, which makes room for the
    // next. With limit 3, three operations start at once and the other five follow as units arrive
    // at the gate.
    for (int i = 0; i < kOps; ++i) {
      started.wait();
      gate.signal();
    }
    queue.waitUntilAllFinished();
    EXPECT_LE(maxSeen.load(), limit) << "limit " << limit;
    // With a higher limit, two operations started in order may reach orderMutex in the other
    // order, so only the size is checked then.
    if (limit == 1) {
      EXPECT_TRUE(std::is_sorted(startOrder.begin(), startOrder.end()));
    }
    EXPECT_EQ(startOrder.size(), size_t(kOps));
  }
}

TEST(OperationQueue, SuspendedQueueStartsNothingUntilResumed) {
  OperationQueue queue("suspend", 1);
  queue.setSuspended(true);
  std::atomic<bool> ran{false};
  auto op = queue.addOperation([&] { ran = true; });
  EXPECT_EQ(queue.operationCount(), 1u);
  EXPECT_FALSE(op->isExecuting() || op->isFinished());
  EXPECT_TRUE(queue.isSuspended());
  queue.setSuspended(false);
  queue.waitUntilAllFinished();
  EXPECT_TRUE(ran);
}

TEST(OperationQueue, WaitingFromItsOwnOperationIsRefused) {
  OperationQueue queue("self", 1);
  std::atomic<bool> refused{false}, current{false};
  EXPECT_FALSE(queue.isCurrent());
  queue.addOperation([&] {
    current = queue.isCurrent();
    try {
      // This operation is itself unfinished, so a wait that was not refused would never end.
      queue.waitUntilAllFinished();
    } catch (const DispatchError&) {
      refused = true;
    }
  });
  queue.waitUntilAllFinished();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(current);
}

TEST(OperationQueue, CancelledBeforeItStartsNeverRuns) {
  OperationQueue queue("cancel-one", 1);
  queue.setSuspended(true);
  std::atomic<bool> ran{false};
  auto op = queue.addOperation([&] { ran = true; });
  // Cancelled while the queue is suspended, so it cannot have started yet.
  op->cancel();
  queue.setSuspended(false);
  queue.waitUntilAllFinished();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(op->isFinished());
}

TEST(OperationQueue, CurrentNamesTheInnermostQueueAndItsHandleFailsOnceTheQueueIsGone) {
  EXPECT_FALSE(OperationQueue::current());
  auto outer = std::make_unique<OperationQueue>("outer", 1);
  OperationQueue inner("inner", 1);
  OperationQueueRef seenOuter, seenInner;
  Semaphore done;
  outer->addOperation([&] {
    seenOuter = OperationQueue::current();
    // A block that the outer operation runs on another queue and waits for sees that queue.
    inner.addOperation([&] { seenInner = OperationQueue::current(); });
    // Waiting on a different queue is allowed, and it ensures seenInner is set before done is
    // signalled.
    inner.waitUntilAllFinished();
    done.signal();
  });
  done.wait();
  // done is signalled from inside the operation, which may still be returning at this point.
  outer->waitUntilAllFinished();
  ASSERT_TRUE(seenOuter);
  EXPECT_EQ(seenOuter.name(), "outer");
  EXPECT_EQ(seenOuter, outer->ref());
  EXPECT_EQ(seenInner.name(), "inner");

  Semaphore ran;
  // While the queue lives, its handle adds operations like the queue itself.
  EXPECT_TRUE(seenOuter.addOperation([&] { ran.signal(); }));
  ran.wait();
  outer.reset();
  EXPECT_FALSE(seenOuter.addOperation([] {}));  // destroyed (a finishing worker may hold its state a moment)
  inner.stop();
  EXPECT_FALSE(seenInner.addOperation([] {}));  // stopped, still alive
}

}  // namespace
}  // namespace platform::dispatch
