// The timer registry on the virtual clock, and the CPU throttle's registration, arithmetic and loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/CPUThrottle.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/GCDTimerMgr.h"
#include "platform/clock/Clock.h"
#include "platform/testing/Testing.h"

using platform::clock::seconds;
using platform::dispatch::Queue;

namespace {

using platform::testing::eventually;

class TimerRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::clock::VirtualClock> vc = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped{vc};
  Queue q = Queue::serial("timers");
  GCDTimerMgr timers{q};
  void flush() { q.sync([] {}); }
};

TEST_F(TimerRegistryTest, ATimerFiresAtOnceThenEveryInterval) {
  std::atomic<int> ticks{0};
  ASSERT_EQ(timers.addTimerWithInerval(5, [&] { ++ticks; }), 0u);
  flush();
  EXPECT_EQ(ticks, 1);
  struct Step {
    double advance;
    int ticks;
  } steps[] = {{4.9, 1}, {0.1, 2}, {5, 3}, {2.5, 3}, {2.5, 4}};
  for (const auto& s : steps) {
    vc->advance(seconds(s.advance));
    flush();
    EXPECT_EQ(ticks, s.ticks) << "after " << s.advance << " more seconds";
  }
}

TEST_F(TimerRegistryTest, IdentifiersAreNeverReused) {
  std::atomic<int> a{0}, b{0}, c{0};
  EXPECT_EQ(timers.addTimerWithInerval(1, [&] { ++a; }), 0u);
  EXPECT_EQ(timers.addTimerWithInerval(1, [&] { ++b; }), 1u);
  timers.removeTimer(0);
  // A stale id (removed already, or never given) touches no other timer.
  timers.removeTimer(0);
  timers.removeTimer(7);
  EXPECT_EQ(timers.timerCount(), 1u);
  EXPECT_EQ(timers.addTimerWithInerval(1, [&] { ++c; }), 2u);
  flush();
  int aBefore = a;
  vc->advance(seconds(1));
  flush();
  EXPECT_EQ(a, aBefore) << "the removed timer does not fire";
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 2);
}

TEST_F(TimerRegistryTest, IntervalsThatMakeNoTimerAnswerAllOnes) {
  for (double interval : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e10, 1e-12}) {
    EXPECT_EQ(timers.addTimerWithInerval(interval, [] {}), GCDTimerMgr::kInvalidTimer) << interval;
  }
  EXPECT_EQ(timers.timerCount(), 0u);
  EXPECT_EQ(timers.addTimerWithInerval(0.5, [] {}), 0u) << "failures take no identifier";
}

TEST_F(TimerRegistryTest, ATimerMayRemoveItselfFromItsBlock) {
  std::atomic<int> ticks{0};
  std::atomic<uint64_t> id{GCDTimerMgr::kInvalidTimer};
  id = timers.addTimerWithInerval(1, [&] {
    if (++ticks == 2) timers.removeTimer(id);
  });
  for (int i = 0; i < 4; ++i) {
    flush();
    vc->advance(seconds(1));
  }
  flush();
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(timers.timerCount(), 0u);
}

// --- throttle ---------------------------------------------------------------------------------

TEST(CPUThrottlePause, Arithmetic) {
  struct Case {
    double pause, usage, limit, expected;
  } cases[] = {
      {0.02, 0.3, 0.5, 0},        // below the limit: the pause ends
      {0.02, 0.5, 0.5, 0.02},     // at the limit: it stays
      {0.02, 1.5, 0.5, 0.04},     // one processor above: +0.02
      {0.09, 1.5, 0.5, 0.1},      // never more than the period
      {0.1, 4.0, 0.2, 0.1},
      {0, 0.6, 0.5, 0.022},       // from no pause, above the limit: 0.02 plus the step
      {0, 0.5, 0.5, 0},           // from no pause, at the limit: none
      {0, 0.1, 0.5, 0},
      {0.02, std::nan(""), 0.5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(CPUThrottle::nextPause(c.pause, c.usage, c.limit), c.expected, 1e-12)
        << "pause " << c.pause << " usage " << c.usage << " limit " << c.limit;
  }
}

struct LoopRecord {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

std::string fmt(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// A throttle whose samples come from a list (then fail, ending the loop) and whose thread control
// and sleeps are recorded.
std::shared_ptr<CPUThrottle> scriptedThrottle(std::vector<double> usages, std::shared_ptr<LoopRecord> record,
                                              Queue queue, bool infinite = false) {
  CPUThrottleEnvironment env;
  auto index = std::make_shared<std::atomic<size_t>>(0);
  env.sample = [usages, index, infinite]() -> std::optional<CPUProcessSample> {
    size_t i = (*index)++;
    if (i >= usages.size() && !infinite) return std::nullopt;
    CPUProcessSample s;
    s.usage = usages.empty() ? 0 : usages[std::min(i, usages.size() - 1)];
    return s;
  };
  env.suspendOtherThreads = [record] {
    record->add("suspend");
    return true;
  };
  env.resumeOtherThreads = [record] { record->add("resume"); };
  env.sleep = [record](double s) { record->add("sleep " + fmt(s)); };
  env.queue = std::move(queue);
  return std::make_shared<CPUThrottle>(std::move(env));
}

TEST(CPUThrottleRegistration, LimitsIdsAndTheLimitInForce) {
  auto record = std::make_shared<LoopRecord>();
  Queue q = Queue::serial("throttle");
  auto throttle = scriptedThrottle({}, record, q);
  EXPECT_EQ(throttle->addCPUThrottle(0.005), -1);
  EXPECT_EQ(throttle->addCPUThrottle(1.0), -1);
  EXPECT_EQ(throttle->addCPUThrottle(std::nan("")), -1);
  EXPECT_EQ(throttle->currrentMaxCPUUsage(), 1.0);

  EXPECT_EQ(throttle->addCPUThrottle(0.3), 0);
  EXPECT_EQ(throttle->addCPUThrottle(0.6), 1);
  EXPECT_DOUBLE_EQ(throttle->currrentMaxCPUUsage(), 0.6) << "the least strict wins";
  throttle->removeCPUThrottle(-1);
  throttle->removeCPUThrottle(5);
  EXPECT_EQ(throttle->throttleItems().size(), 2u);
  throttle->removeCPUThrottle(1);
  EXPECT_DOUBLE_EQ(throttle->currrentMaxCPUUsage(), 0.3);
  EXPECT_TRUE(throttle->isThrottling());
  throttle->removeCPUThrottle(0);
  EXPECT_DOUBLE_EQ(throttle->currrentMaxCPUUsage(), 1.0);
  EXPECT_FALSE(throttle->isThrottling());
  EXPECT_EQ(throttle->addCPUThrottle(0.5), 2) << "ids go on counting";
  throttle->removeCPUThrottle(2);
  q.sync([] {});
}

TEST(CPUThrottleLoop, PausesFollowTheSamplesAndHoldTheThreadsOnlyForAPause) {
  auto record = std::make_shared<LoopRecord>();
  Queue q = Queue::serial("throttle");
  // Limit 0.5; usages: far above, above, at, below.
  auto throttle = scriptedThrottle({1.5, 1.0, 0.5, 0.2}, record, q);
  ASSERT_EQ(throttle->addCPUThrottle(0.5), 0);
  q.sync([] {});  // the loop ends at the failed fifth sample
  // 0.02 + 0.02 * 1.0; + 0.02 * 0.5; unchanged at the limit; - 0.02 * 0.3 is still a pause.
  std::vector<std::string> expected;
  expected = {"suspend", "sleep 0.040", "resume", "sleep 0.060", "suspend", "sleep 0.050", "resume", "sleep 0.050",
              "suspend", "sleep 0.050", "resume", "sleep 0.050", "suspend", "sleep 0.044", "resume", "sleep 0.056"};
  EXPECT_EQ(record->snapshot(), expected);
}

TEST(CPUThrottleLoop, BelowTheLimitNothingIsHeld) {
  auto record = std::make_shared<LoopRecord>();
  Queue q = Queue::serial("throttle");
  auto throttle = scriptedThrottle({0.1, 0.1, 0.9}, record, q);
  ASSERT_EQ(throttle->addCPUThrottle(0.5), 0);
  q.sync([] {});
  // 0.02 -> 0 (below); 0 stays 0; then above from 0: 0.02 + 0.008.
  std::vector<std::string> expected = {"sleep 0.100", "sleep 0.100", "suspend", "sleep 0.028", "resume",
                                       "sleep 0.072"};
  EXPECT_EQ(record->snapshot(), expected);
}

TEST(CPUThrottleLoop, RemovingTheLastThrottleEndsTheLoopAndANewOneStartsItAgain) {
  auto record = std::make_shared<LoopRecord>();
  Queue q = Queue::serial("throttle");
  auto throttle = scriptedThrottle({0.1}, record, q, /*infinite=*/true);
  ASSERT_EQ(throttle->addCPUThrottle(0.5), 0);
  ASSERT_EQ(throttle->addCPUThrottle(0.4), 1) << "a second registration starts no second loop";
  ASSERT_TRUE(eventually([&] { return record->snapshot().size() > 3; }));
  throttle->removeCPUThrottle(0);
  throttle->removeCPUThrottle(1);
  q.sync([] {});  // returns once the loop has ended
  size_t ended = record->snapshot().size();
  ASSERT_EQ(throttle->addCPUThrottle(0.5), 2);
  ASSERT_TRUE(eventually([&] { return record->snapshot().size() > ended; })) << "the loop runs again";
  throttle->removeCPUThrottle(2);
  q.sync([] {});
}

TEST(CPUThrottleLoop, TheLoopDoesNotKeepTheThrottleAlive) {
  auto record = std::make_shared<LoopRecord>();
  Queue q = Queue::serial("throttle");
  std::weak_ptr<CPUThrottle> weak;
  {
    auto throttle = scriptedThrottle({0.1}, record, q, /*infinite=*/true);
    weak = throttle;
    ASSERT_EQ(throttle->addCPUThrottle(0.5), 0);
    ASSERT_TRUE(eventually([&] { return !record->snapshot().empty(); }));
  }
  q.sync([] {});
  EXPECT_TRUE(weak.expired());
}

// --- sampling ---------------------------------------------------------------------------------

TEST(ProcSelfSampler, ReadsTheTimesAndNeedsTheThreadList) {
  namespace stdfs = std::filesystem;
  stdfs::path dir = stdfs::temp_directory_path() / ("agsampler-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "self/task/1");
  long hz = ::sysconf(_SC_CLK_TCK);
  auto writeStat = [&](long utime, long stime) {
    std::ofstream(dir / "self/stat") << "1 (AG Daemon) S 0 1 1 0 -1 0 0 0 0 0 " << utime << " " << stime
                                     << " 0 0 20 0 3 0 100 1000 10\n";
  };
  writeStat(2 * hz, hz);
  ProcSelfSampler sampler(dir.string());
  auto first = sampler.sample();
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->userTime, 2.0);
  EXPECT_DOUBLE_EQ(first->systemTime, 1.0);
  EXPECT_EQ(first->usage, 0) << "no earlier sample to measure against";
  writeStat(3 * hz, hz);
  auto second = sampler.sample();
  ASSERT_TRUE(second);
  EXPECT_GT(second->usage, 0);

  stdfs::remove_all(dir / "self/task");
  EXPECT_FALSE(sampler.sample()) << "no thread list";
  std::ofstream(dir / "self/stat") << "garbage";
  stdfs::create_directories(dir / "self/task/1");
  EXPECT_FALSE(sampler.sample()) << "a malformed stat line";
  stdfs::remove_all(dir);

  auto real = ProcSelfSampler().sample();
  ASSERT_TRUE(real) << "this process can be sampled";
}

}  // namespace
