/*
 * Turns measurements of the process's processor use into short stops of its other threads.
 * Registrations and the limit derived from them sit behind mu_; the loop copies that limit each
 * period, takes a sample, has CPUThrottleControl compute a pause and then sleeps. isThrottling_
 * says whether a loop is wanted and loopRunning_ whether one exists, and both change under the
 * lock so that two loops never run side by side. Sampling, holding and sleeping go through the
 * environment's functions, so the loop itself touches no real threads or clocks.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/CPUThrottle.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/ThreadParking.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/proc/ProcFs.h"

// --- sampling ---------------------------------------------------------------------------------------

ProcSelfSampler::ProcSelfSampler(std::string procRoot) : procRoot_(std::move(procRoot)) {}

std::optional<CPUProcessSample> ProcSelfSampler::sample() {
  auto stat = platform::fs::readFile(procRoot_ + "/self/stat");
  if (!stat) return std::nullopt;
  auto line = platform::proc::parseStatLine(stat.value());
  if (!line) return std::nullopt;
  // The list serves only as a check: an unreadable or empty one fails the sample before the stored
  // baseline changes.
  auto threads = platform::fs::contents(procRoot_ + "/self/task");
  if (!threads || threads->empty()) return std::nullopt;

  static const double ticksPerSecond = [] {
    long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? double(hz) : 100.0;
  }();
  CPUProcessSample s;
  s.userTime = double(line->userTicks) / ticksPerSecond;
  s.systemTime = double(line->systemTicks) / ticksPerSecond;
  double cpu = s.userTime + s.systemTime;
  // The process's own: its processor clock counts in nanoseconds where the stat file counts ticks.
  if (procRoot_ == "/proc") {
    // Replaces only the value behind usage; userTime and systemTime stay tick-based. At 100 ticks
    // a second, tick counts would make the usage of a 0.1 s period jump in steps of 0.1.
    timespec t{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == 0) cpu = double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  // The first reading, or one with no time elapsed, leaves usage and interval at 0, which next()
  // takes as one idle period. Otherwise 0.05 s of processor time over 0.1 s gives 0.5.
  if (lastCpu_ && lastWall_ && wall > *lastWall_) {
    s.usage = std::max(0.0, (cpu - *lastCpu_) / (wall - *lastWall_));
    s.interval = wall - *lastWall_;
  }
  lastCpu_ = cpu;
  lastWall_ = wall;
  return s;
}

// --- the throttle ---------------------------------------------------------------------------------

CPUThrottle& CPUThrottle::getInstance() { return AGInstalled<CPUThrottle>::get(); }

void CPUThrottle::installShared(std::shared_ptr<CPUThrottle> instance) {
  AGInstalled<CPUThrottle>::install(std::move(instance));
}

CPUThrottleEnvironment CPUThrottle::systemEnvironment() {
  CPUThrottleEnvironment env;
  // Shared because std::function needs a copyable target and the sampler owns a mutex; copies of
  // the environment therefore measure from the same baseline.
  auto sampler = std::make_shared<ProcSelfSampler>();
  env.sample = [sampler] { return sampler->sample(); };
  env.suspendOtherThreads = [] {
    auto parked = thread_parking::suspendOtherThreads();
    // False only when a round is already in progress. A count of zero still answers true, so the
    // caller goes on to resume and the round gets closed.
    return parked.has_value();
  };
  env.resumeOtherThreads = [] { thread_parking::resumeOtherThreads(); };
  env.sleep = [](double s) { sleepNanoseconds(s); };
  env.queue = platform::dispatch::Queue::global();
  return env;
}

CPUThrottle::CPUThrottle(CPUThrottleEnvironment environment) : env_(std::move(environment)) {
  const auto require = AGRequiredCollaborators("CPUThrottleEnvironment");
  require(bool(env_.sample), "sample");
  require(bool(env_.suspendOtherThreads), "suspendOtherThreads");
  require(bool(env_.resumeOtherThreads), "resumeOtherThreads");
  require(bool(env_.sleep), "sleep");
}

void CPUThrottle::stopControl() {}

// Traced with limit 0.5 and threads that use two processors: the first sample reads 0, so debt_
// becomes -0.05 and nothing is held. The next reads 2.0, making debt_ 0.10 and rate_ 2, so the
// whole 0.1 s is held. Two idle readings then bring debt_ to 0.05 and to 0, after which 0.05 / 2
// allows 0.025 s of running and the pause settles at 0.075.
double CPUThrottleControl::next(double usage, double interval, double limit) {
  constexpr double T = CPUThrottle::kPeriod;
  if (!(interval > 0)) interval = T;
  if (!(usage >= 0)) usage = 0;  // also a NaN from a bad sample
  debt_ = std::max(debt_ + (usage - limit) * interval, -limit * T);
  // What the process uses while its threads run, seen over the part of the period they ran.
  const double running = interval - lastPause_;
  // After a nearly full pause the running part is close to zero and dividing by it would give a
  // meaningless rate, so the earlier rate_ stays.
  if (running > interval * 0.05) {
    const double seen = usage * interval / running;
    rate_ = rate_ > 0 ? 0.5 * rate_ + 0.5 * seen : seen;
  }
  double pause = 0;
  if (rate_ > limit || debt_ > 0) {
    const double allowedRun = rate_ > 0 ? (limit * T - debt_) / rate_ : T;
    pause = T - std::clamp(allowedRun, 0.0, T);
  }
  // A dropped pause is not lost. With limit 0.9, rate 1 and no debt, the pause would be 0.01; the
  // 0.01 s of overuse becomes debt and the next pause comes to about 0.02.
  if (pause < CPUThrottle::kMinPause) pause = 0;
  pause = std::min(pause, T);
  lastPause_ = pause;
  return pause;
}

// The caller must hold mu_. With 0.3 and 0.5 registered the limit is 0.5; removing 0.5 tightens it
// to 0.3.
void CPUThrottle::recomputeLimitLocked() {
  double limit = 1.0;
  if (!items_.empty()) {
    limit = items_.front().maxCPUUsage;
    for (const auto& item : items_) limit = std::max(limit, item.maxCPUUsage);
  }
  limit_ = limit;
  AG_LOG("调整CPU占用率至：%f", limit);
}

int64_t CPUThrottle::addCPUThrottle(double maxUsage) {
  AG_LOG("尝试添加CPU占用率控制, maxusage[%f]", maxUsage);
  // The negated range also refuses NaN, which fails both comparisons.
  if (!(maxUsage >= 0.01 && maxUsage < 1)) return -1;
  bool startLoop = false;
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = int64_t(uniqueThrottleID_++);
    items_.push_back({id, maxUsage});
    recomputeLimitLocked();
    isThrottling_ = true;
    // After the last removal the old loop may still be sleeping. A registration made before its
    // next check finds loopRunning_ set and simply keeps that loop going.
    if (!loopRunning_) {
      loopRunning_ = true;
      startLoop = true;
    }
  }
  if (startLoop) {
    // Needs the throttle to be owned by a shared_ptr; otherwise this pointer is empty and the loop
    // ends at once.
    std::weak_ptr<CPUThrottle> weak = weak_from_this();
    env_.queue.async([weak] { throttoleCPU(weak); });
  }
  AG_LOG("成功添加CPU占用率控制, ID[%ld], maxusage[%f]", id, maxUsage);
  return id;
}

void CPUThrottle::removeCPUThrottle(int64_t throttleId) {
  AG_LOG("尝试移除CPU占用率控制, ID[%ld]", throttleId);
  if (throttleId < 0) return;
  std::lock_guard lock(mu_);
  bool removed = false;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->ID == throttleId) {
      AG_LOG("移除CPU占用率控制, ID[%ld], maxusage[%f]", it->ID, it->maxCPUUsage);
      it = items_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (!removed) return;
  recomputeLimitLocked();
  // Returns without waiting: the loop notices the flag at the start of its next period, so a pause
  // under way still finishes.
  if (items_.empty()) isThrottling_ = false;
}

double CPUThrottle::currrentMaxCPUUsage() const {
  std::lock_guard lock(mu_);
  return limit_;
}

bool CPUThrottle::isThrottling() const {
  std::lock_guard lock(mu_);
  return isThrottling_;
}

std::vector<CPUThrottleItem> CPUThrottle::throttleItems() const {
  std::lock_guard lock(mu_);
  return items_;
}

// In the system environment this shares the loop's sampler, so a call here moves the baseline and
// shortens the interval the loop measures next.
bool CPUThrottle::sampleProcessUserTime(double* userTime, double* systemTime, double* usagePercent) {
  auto s = env_.sample();
  if (!s) return false;
  if (userTime) *userTime = s->userTime;
  if (systemTime) *systemTime = s->systemTime;
  if (usagePercent) *usagePercent = s->usage;
  return true;
}

bool CPUThrottle::suspendOtherThreads() { return env_.suspendOtherThreads(); }

void CPUThrottle::resumeOtherThreads() { env_.resumeOtherThreads(); }

void CPUThrottle::sleepNanoseconds(double seconds) {
  if (!(seconds > 0)) return;
  timespec t{};
  t.tv_sec = time_t(seconds);
  t.tv_nsec = long((seconds - double(t.tv_sec)) * 1e9);
  // An interrupted nanosleep writes the remaining time back into t, so the retry sleeps only the
  // rest.
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void CPUThrottle::throttoleCPU(const std::weak_ptr<CPUThrottle>& weak) {
  AG_LOG("CPU占用率控制线程启动");
  CPUThrottleControl control;
  double pause = 0;
  for (;;) {
    // Held only for one period: the throttle may go away between two.
    auto self = weak.lock();
    if (!self) break;
    double limit;
    {
      std::lock_guard lock(self->mu_);
      // Checking the flag and clearing loopRunning_ under one lock means a concurrent registration
      // either is seen here or starts a new loop.
      if (!self->isThrottling_) {
        self->loopRunning_ = false;
        break;
      }
      limit = self->limit_;
    }
    auto sample = self->env_.sample();
    if (!sample) {
      std::lock_guard lock(self->mu_);
      // The registrations stay in place; clearing this lets the next addCPUThrottle() start a
      // fresh loop.
      self->loopRunning_ = false;
      break;
    }
    pause = control.next(sample->usage, sample->interval, limit);
    const auto& sleep = self->env_.sleep;
    if (pause >= kMinPause && self->suspendOtherThreads()) {
      // Only the sleep between the two: the held threads may hold any lock.
      sleep(pause);
      self->resumeOtherThreads();
    }
    sleep(kPeriod - pause);
  }
  AG_LOG("CPU占用率控制线程退出");
}
