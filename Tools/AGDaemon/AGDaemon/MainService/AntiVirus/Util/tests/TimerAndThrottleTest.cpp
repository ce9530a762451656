// The timer registry on the virtual clock, and the CPU throttle's registration, arithmetic and loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/CPUThrottle.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/GCDTimerMgr.h"
#include "platform/clock/Clock.h"
#include "platform/testing/Testing.h"
#include "platform/testing/ExpectEachFieldRequired.h"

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

// A process that would use `rate` processors while it runs, under the control for many periods
// (its usage quantised to the ticks /proc counts in): what it used over all of them stays within a
// few percent of the limit, from the first period on; a process below the limit is never held.
TEST(CPUThrottleControl, HoldsWhatAProcessUsesWithinTheLimitFromTheStart) {
  struct Case {
    double rate, limit;
  } cases[] = {{2.0, 0.3}, {1.0, 0.5}, {4.0, 0.2}, {1.2, 0.9}, {0.2, 0.5}};
  constexpr double T = CPUThrottle::kPeriod;
  for (const auto& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " limit " + std::to_string(c.limit));
    CPUThrottleControl control;
    double pause = 0, used = 0, ticks = 0, maxPause = 0;
    for (int period = 1; period <= 200; ++period) {
      used += c.rate * (T - pause);
      // /proc counts whole ticks of 10 ms: the usage the sampler sees.
      double counted = std::floor(used / 0.01) * 0.01;
      double usage = (counted - ticks) / T;
      ticks = counted;
      pause = control.next(usage, T, c.limit);
      maxPause = std::max(maxPause, pause);
      EXPECT_TRUE(pause == 0 || (pause >= CPUThrottle::kMinPause && pause <= T)) << pause;
      if (period == 20 || period == 200) {
        EXPECT_LE(used / (period * T), std::min(c.rate, c.limit) * 1.05 + 0.01) << "after " << period << " periods";
        EXPECT_GE(used / (period * T), std::min(c.rate, c.limit) * 0.9) << "after " << period << " periods";
      }
    }
    if (c.rate < c.limit) { EXPECT_EQ(maxPause, 0); }
  }
}

TEST(CPUThrottleControl, ABadSampleCountsAsNoUseAndThePauseStaysInItsBounds) {
  CPUThrottleControl control;
  EXPECT_EQ(control.next(std::nan(""), 0.1, 0.5), 0);
  EXPECT_EQ(control.next(-1, 0.1, 0.5), 0);
  EXPECT_DOUBLE_EQ(control.debt(), -0.05) << "credit is kept for one period's allowance at most";
  EXPECT_DOUBLE_EQ(control.next(10, 0.1, 0.5), CPUThrottle::kPeriod) << "never longer than the period";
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

// A collaborator left out is refused when the throttle is built, naming it, instead of the loop
// quietly never holding a thread or never pausing.
TEST(CPUThrottleRegistration, AnEnvironmentWithoutACollaboratorIsRefused) {
  const std::vector<std::pair<const char*, std::function<void(CPUThrottleEnvironment&)>>> cases = {
      {"sample", [](CPUThrottleEnvironment& e) { e.sample = nullptr; }},
      {"suspendOtherThreads", [](CPUThrottleEnvironment& e) { e.suspendOtherThreads = nullptr; }},
      {"resumeOtherThreads", [](CPUThrottleEnvironment& e) { e.resumeOtherThreads = nullptr; }},
      {"sleep", [](CPUThrottleEnvironment& e) { e.sleep = nullptr; }},
  };
  platform::testing::expectEachFieldRequired<CPUThrottle>(CPUThrottle::systemEnvironment(), cases);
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

// getInstance is the throttle the root installed: none is built for a caller that asks first.
TEST(CPUThrottleRegistration, GetInstanceIsTheInstalledThrottle) {
  EXPECT_THROW(CPUThrottle::getInstance(), std::logic_error);
  auto record = std::make_shared<LoopRecord>();
  auto throttle = scriptedThrottle({}, record, Queue::serial("throttle"));
  CPUThrottle::installShared(throttle);
  EXPECT_EQ(&CPUThrottle::getInstance(), throttle.get());
  CPUThrottle::installShared(nullptr);
  EXPECT_THROW(CPUThrottle::getInstance(), std::logic_error);
}

TEST(CPUThrottleLoop, PausesFollowTheSamplesAndHoldTheThreadsOnlyForAPause) {
  auto record = std::make_shared<LoopRecord>();
  Queue q = Queue::serial("throttle");
  // Limit 0.5; usages: above, above again, below.
  auto throttle = scriptedThrottle({0.6, 0.6, 0.1}, record, q);
  ASSERT_EQ(throttle->addCPUThrottle(0.5), 0);
  q.sync([] {});  // the loop ends at the failed fourth sample
  // Debt 0.01 at a rate of 0.6: (0.05 - 0.01) / 0.6 of the period may run. Debt 0.02 at a rate of
  // 0.75 (0.6 over the 0.067 s that ran, averaged): 0.04 may run. Then the debt is paid.
  std::vector<std::string> expected;
  expected = {"suspend", "sleep 0.033", "resume", "sleep 0.067", "suspend", "sleep 0.060", "resume", "sleep 0.040",
              "sleep 0.100"};
  EXPECT_EQ(record->snapshot(), expected);
}

TEST(CPUThrottleLoop, BelowTheLimitNothingIsHeld) {
  auto record = std::make_shared<LoopRecord>();
  Queue q = Queue::serial("throttle");
  auto throttle = scriptedThrottle({0.1, 0.1, 0.9}, record, q);
  ASSERT_EQ(throttle->addCPUThrottle(0.5), 0);
  q.sync([] {});
  // Below the limit; and a period above it that the credit of the periods before pays for.
  std::vector<std::string> expected = {"sleep 0.100", "sleep 0.100", "sleep 0.100"};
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

// --- the limit held on the real process ----------------------------------------------------------------

namespace {

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Two threads that would use two processors, throttled to 0.3 of one: over two seconds from the
// registration on, the process's processor time stays within a tenth of the limit. A loaded machine only gives the spinners less, so only the upper bound is checked.
TEST(CPUThrottleOnTheProcess, TwoSpinningThreadsStayWithinTheLimit) {
  constexpr double kLimit = 0.3;
  auto throttle = std::make_shared<CPUThrottle>(CPUThrottle::systemEnvironment());
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 2; ++i)
    spinners.emplace_back([&] {
      volatile uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) n = n + 1;
    });
  const double cpu0 = processCpuSeconds(), wall0 = wallSeconds();
  ASSERT_EQ(throttle->addCPUThrottle(kLimit), 0);
  // The measurement's own length: the window the limit is judged over, from the registration on.
  // To a deadline: the throttle holds this thread too, and a relative sleep would not count that.
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 2;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  const double used = (processCpuSeconds() - cpu0) / (wallSeconds() - wall0);
  throttle->removeCPUThrottle(0);
  stop = true;
  for (auto& t : spinners) t.join();
  std::printf("processor use under a limit of %.2f: %.3f\n", kLimit, used);
  // Within a tenth of the limit, and a little room for the measurement itself.
  EXPECT_LE(used, kLimit * 1.1 + 0.02);
}
