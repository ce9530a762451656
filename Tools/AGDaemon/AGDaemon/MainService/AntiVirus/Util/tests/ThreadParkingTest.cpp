#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/ThreadParking.h"
#include "platform/testing/Testing.h"

namespace {

using platform::testing::eventually;

// A thread that counts as fast as it can, optionally with the suspend signal blocked.
struct Spinner {
  explicit Spinner(bool blockSuspend = false) {
    thread = std::thread([this, blockSuspend] {
      if (blockSuspend) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, thread_parking::suspendSignal());
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
      }
      while (!stop.load(std::memory_order_relaxed)) {
        count.fetch_add(1, std::memory_order_relaxed);
        if (blockSuspend && unblock.load(std::memory_order_relaxed)) {
          sigset_t s;
          sigemptyset(&s);
          sigaddset(&s, thread_parking::suspendSignal());
          pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
          unblocked = true;
        }
      }
    });
    eventually([this] { return count.load() > 0; });
  }
  ~Spinner() {
    stop = true;
    thread.join();
  }
  bool advances() {
    uint64_t c = count.load();
    return eventually([&] { return count.load() > c; });
  }
  std::atomic<bool> stop{false}, unblock{false}, unblocked{false};
  std::atomic<uint64_t> count{0};
  std::thread thread;
};

// True when count does not move while the caller reads it many times over (a running thread on
// another processor moves it within microseconds).
bool standsStill(const std::atomic<uint64_t>& count) {
  uint64_t c = count.load();
  for (int i = 0; i < 2000000; ++i)
    if (count.load(std::memory_order_relaxed) != c) return false;
  return true;
}

TEST(ThreadParking, HoldsOtherThreadsUntilTheResume) {
  Spinner a, b;
  auto parked = thread_parking::suspendOtherThreads();
  ASSERT_TRUE(parked);
  bool still = standsStill(a.count) && standsStill(b.count);
  thread_parking::resumeOtherThreads();
  EXPECT_GE(*parked, 2u);
  EXPECT_TRUE(still) << "parked threads do not run";
  EXPECT_TRUE(a.advances());
  EXPECT_TRUE(b.advances());
}

TEST(ThreadParking, AThreadThatBlocksTheSignalIsNotHeldAndNeverParksLate) {
  Spinner blocking(/*blockSuspend=*/true);
  Spinner normal;
  auto parked = thread_parking::suspendOtherThreads();
  ASSERT_TRUE(parked);
  bool blockingRuns = blocking.advances();
  thread_parking::resumeOtherThreads();
  EXPECT_TRUE(blockingRuns);
  // Its pending signal arrives once it unblocks, after the round ended: it returns at once.
  blocking.unblock = true;
  ASSERT_TRUE(eventually([&] { return blocking.unblocked.load(); }));
  EXPECT_TRUE(blocking.advances());
  EXPECT_TRUE(normal.advances());
}

TEST(ThreadParking, OneRoundAtATimeAndRoundsFollowEachOther) {
  Spinner a;
  for (int round = 0; round < 20; ++round) {
    auto parked = thread_parking::suspendOtherThreads();
    ASSERT_TRUE(parked) << round;
    EXPECT_FALSE(thread_parking::suspendOtherThreads()) << "a second round while one runs";
    thread_parking::resumeOtherThreads();
    ASSERT_TRUE(a.advances()) << round;
  }
  thread_parking::resumeOtherThreads();  // without a round: nothing
  EXPECT_TRUE(a.advances());
}

}  // namespace
