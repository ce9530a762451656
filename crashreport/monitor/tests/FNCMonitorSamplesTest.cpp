// Samples of this process's real threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>

#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/monitor/FNCMonitorSamples.h"

namespace fennic {
namespace {

// Frames are walked through saved frame pointers: the busy function keeps its own (this file is
// built with them, and it calls out, so it is no leaf without a frame).
__attribute__((noinline)) void pause() { asm volatile("pause" ::: "memory"); }
__attribute__((noinline)) void spinUntilReleased(const std::atomic<bool>& busy) {
  while (busy.load()) pause();
}

TEST(MonitorSamples, EveryThreadWithItsNameAndTheMainThreadFromAnother) {
  // On the main thread itself there is no main-thread sample.
  EXPECT_FALSE(FNCSampleMainThreadReturnAddresses());

  std::atomic<bool> started{false}, workerBusy{true}, mainBusy{true};
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "stall-worker");
    started = true;
    spinUntilReleased(workerBusy);
  });
  while (!started) std::this_thread::yield();

  std::optional<std::vector<uint64_t>> mainStack;
  std::shared_ptr<FNCCrashReport> sample;
  // A thread caught outside code with frame pointers (starting, in the C library) gives no walk:
  // sample until both busy threads were caught in their loops.
  auto workerWalked = [](const FNCCrashReport& r) {
    for (const auto& t : r.threads())
      if (t->name == "stall-worker") return !t->stackFrames.empty();
    return false;
  };
  std::thread sampler([&] {
    for (int attempt = 0; attempt < 200; ++attempt) {
      mainStack = FNCSampleMainThreadReturnAddresses();
      sample = FNCSampleAllThreads();
      if (mainStack && sample && workerWalked(*sample)) break;
    }
    mainBusy = false;
  });
  spinUntilReleased(mainBusy);  // the main thread stalls meanwhile
  sampler.join();
  workerBusy = false;
  worker.join();

  ASSERT_TRUE(mainStack);
  ASSERT_FALSE(mainStack->empty());
  EXPECT_EQ(sample->threads().front()->stackFrames.empty(), false);
  ASSERT_TRUE(sample);
  EXPECT_GT(sample->crashedTime, 1.7e12);
  ASSERT_GE(sample->threads().size(), 3u);
  EXPECT_TRUE(sample->threads().front()->isMainThread());
  EXPECT_EQ(sample->threads().front()->index, 0);
  bool sawWorker = false, sawSampler = false;
  for (const auto& t : sample->threads()) {
    if (t->name == "stall-worker") {
      sawWorker = true;
      // Its innermost frame lies in the functions it spins in.
      ASSERT_FALSE(t->stackFrames.empty());
      auto within = [](uint64_t at, void (*fn)()) {
        const uint64_t start = reinterpret_cast<uint64_t>(fn);
        return at >= start && at < start + 64;
      };
      const uint64_t spin = reinterpret_cast<uint64_t>(&spinUntilReleased);
      const uint64_t first = t->stackFrames[0]->loadAddress;
      EXPECT_TRUE(within(first, &pause) || (first >= spin && first < spin + 64)) << std::hex << first;
      EXPECT_EQ(t->stackFrames[0]->module, "test_crashreport_monitor");
    }
    sawSampler = sawSampler || t->isHighLightedThread();
  }
  EXPECT_TRUE(sawWorker);
  EXPECT_TRUE(sawSampler);
  ASSERT_FALSE(sample->images().empty());
  for (const auto& image : sample->images()) EXPECT_GT(image->endAddress, image->baseAddress) << image->name;
}

}  // namespace
}  // namespace fennic
