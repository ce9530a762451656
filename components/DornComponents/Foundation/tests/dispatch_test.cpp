/*
 * Pins down when the dispatch helpers run a block at once and when they submit it. The main-queue
 * helpers run inline on the main thread and hop there from other threads. The queue helpers decide
 * by a key set on the queue: code already running where the key is set runs the block inline,
 * other code submits it.
 */
#include "components/DornComponents/Foundation/DornDispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/Semaphore.h"
#include "platform/runloop/RunLoop.h"

using platform::dispatch::Queue;
using platform::runloop::RunLoop;

namespace {

// Bounds the waits at ten seconds, so a block that does not run fails the test instead of hanging
// it.
auto soon() { return platform::clock::now() + std::chrono::seconds(10); }

TEST(DornDispatch, MainFormsRunInlineOnTheMainThread) {
  RunLoop::main();  // the test's thread drives the main queue
  std::vector<int> order;
  // 1 lands before 2 only because this form, too, runs the block before it returns when called on
  // the main thread.
  dorn_dispatch_to_main_queue([&] { order.push_back(1); });
  order.push_back(2);
  dorn_dispatch_sync_to_main_queue([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DornDispatch, MainFormsHopFromOtherThreads) {
  RunLoop& loop = RunLoop::main();
  std::atomic<int> ranOnMain{0};
  std::atomic<bool> syncReturned{false};
  std::thread worker([&] {
    dorn_dispatch_to_main_queue([&] { ranOnMain += Queue::main().isCurrent(); });
    dorn_dispatch_sync_to_main_queue([&] { ranOnMain += Queue::main().isCurrent(); });
    syncReturned = true;  // only after the main loop ran the block
    loop.wakeUp();
  });
  // The loop has to run before the join: the worker sits in the sync call until the main thread
  // executes its block, so joining first would deadlock.
  EXPECT_TRUE(loop.runUntil([&] { return syncReturned.load(); }, soon()));
  worker.join();
  EXPECT_EQ(ranOnMain.load(), 2);
}

TEST(DornDispatch, QueueFormsRunInlineWhereTheKeyIsSet) {
  // Only the address of this variable serves as the key; its value is not used.
  static const char key = 0;
  Queue queue = Queue::serial("marked");
  queue.setSpecific(&key, const_cast<char*>(&key));
  std::vector<std::string> order;
  queue.sync([&] {
    dorn_dispatch_to_queue(queue, &key, [&] { order.push_back("inline async"); });
    // The serial queue is busy with the enclosing block, so submitting and waiting here would
    // deadlock; running inline avoids that.
    dorn_dispatch_sync_to_queue(queue, &key, [&] { order.push_back("inline sync"); });
    order.push_back("after");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"inline async", "inline sync", "after"}));

  // From outside the queue both forms submit to it.
  std::atomic<bool> onQueue{false};
  dorn_dispatch_sync_to_queue(queue, &key, [&] { onQueue = queue.isCurrent(); });
  EXPECT_TRUE(onQueue.load());
  // The submitting form can return before its block has run, so the semaphore holds the check back
  // until then.
  platform::dispatch::Semaphore done(0);
  dorn_dispatch_to_queue(queue, &key, [&] {
    onQueue = queue.isCurrent();
    done.signal();
  });
  EXPECT_TRUE(done.waitUntil(soon()));
  EXPECT_TRUE(onQueue.load());
}

}  // namespace
