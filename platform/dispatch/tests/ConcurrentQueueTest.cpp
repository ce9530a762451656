#include "platform/dispatch/ConcurrentQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Semaphore.h"

namespace platform::dispatch {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

TEST(ConcurrentQueue, PlainBlocksRunSideBySide) {
  ConcurrentQueue q("side-by-side");
  // Each block waits for the other: they finish only when both run at once.
  Semaphore a, b, done;
  q.async([&] {
    a.signal();
    if (b.waitFor(kDeadline)) done.signal();
  });
  q.async([&] {
    b.signal();
    if (a.waitFor(kDeadline)) done.signal();
  });
  EXPECT_TRUE(done.waitFor(kDeadline));
  EXPECT_TRUE(done.waitFor(kDeadline));
}

TEST(ConcurrentQueue, BarriersRunAloneAndInOrder) {
  ConcurrentQueue q("barriers");
  std::atomic<int> inFlight{0}, plainDone{0};
  std::atomic<bool> barrierAlone{true}, orderKept{true};
  std::vector<int> barrierSeen;  // written by barriers only
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 8; ++i)
      q.async([&] {
        inFlight.fetch_add(1);
        plainDone.fetch_add(1);
        inFlight.fetch_sub(1);
      });
    q.barrierAsync([&, round] {
      if (inFlight.load() != 0) barrierAlone = false;
      if (plainDone.load() != 8 * (round + 1)) orderKept = false;  // every earlier block finished
      barrierSeen.push_back(round);
    });
  }
  // A sync read comes after every barrier handed in before it.
  size_t seen = 0;
  q.sync([&] { seen = barrierSeen.size(); });
  EXPECT_EQ(seen, 20u);
  EXPECT_TRUE(barrierAlone);
  EXPECT_TRUE(orderKept);
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[size_t(i)] = i;
  EXPECT_EQ(barrierSeen, want);
}

TEST(ConcurrentQueue, SyncFromItsOwnBlocksAndErrors) {
  ConcurrentQueue q("own");
  EXPECT_FALSE(q.isCurrent());
  bool inner = false, current = false;
  q.barrierSync([&] {
    current = q.isCurrent();
    q.sync([&] { inner = true; });  // runs at once: waiting would wait for this block
    EXPECT_THROW(q.barrierSync([] {}), DispatchError);
  });
  EXPECT_TRUE(inner);
  EXPECT_TRUE(current);
  EXPECT_THROW(q.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_THROW(q.barrierSync([] { throw std::runtime_error("y"); }), std::runtime_error);
  // The queue goes on after exceptions, async ones included.
  q.async([] { throw std::runtime_error("dropped"); });
  int v = 0;
  q.barrierSync([&] { v = 1; });
  EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace platform::dispatch
