// A self-throttle that keeps the daemon's own processor use under a limit by holding its other
// threads still for part of every 0.1 s period.
//
// Registration: addCPUThrottle(limit) with a limit of at least 0.01 and below 1 (a fraction of one
// processor) answers a new id; the limit in force is the largest registered one (the least strict
// wins), 1.0 with none. The first registration starts the control loop; removing the last one ends
// it at its next check.
//
// Control loop (on the global queue, holding the throttle weakly), one period of 0.1 s:
//   sample the process's processor use;
//   pause = control.next(usage, interval, limit)   (CPUThrottleControl below)
//   pause >= 0.02: hold every other thread, sleep pause, let them go;
//   sleep 0.1 - pause.
// A failed sample ends the loop.
//
// The control keeps the processor time used since the loop started within the limit's allowance
// (limit x elapsed time), not only each period's usage near the limit: it keeps the time used
// above the allowance (the debt; at most one period's allowance of credit is kept for time used
// below it) and the process's rate of use while its threads run (a running mean of what the
// samples show over the periods' running parts), and holds the threads for the part of the next
// period that lets them use no more than the allowance of one period less the debt. A pause below
// 0.02 is none; none is longer than the period. So a process that would use two processors is
// held from its second period on and stays within a few percent of the limit from the start.
//
// Sampling (ProcSelfSampler): user and system time from <proc>/self/stat (every thread of the
// process, ended ones included) and the usage over the time since the previous sample (the first
// sample reports 0; for the system's own /proc, from the process's processor clock, which counts
// nanoseconds where the stat file counts ticks of 10 ms); it fails when the stat file or the thread list (<proc>/self/task) cannot be
// read. Holding the threads: thread_parking (ThreadParking.h). The loop's sleeps are real time
// (nanosleep): the loop measures the processor, and while the threads are held it may take no lock.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/CPUThrottleItem.h"
#include "platform/dispatch/Queue.h"

struct CPUProcessSample {
  double userTime = 0;    // seconds
  double systemTime = 0;  // seconds
  double usage = 0;       // 1.0 is one processor fully used
  double interval = 0;    // seconds the usage was measured over (0: unknown, one period)
};

// The pause of each period (see above). One per run of the control loop.
class CPUThrottleControl {
 public:
  // The pause for the next period, after a period whose samples showed usage over interval.
  double next(double usage, double interval, double limit);
  double debt() const { return debt_; }
  double rate() const { return rate_; }

 private:
  double debt_ = 0;       // processor seconds used above the allowance
  double rate_ = 0;       // processor seconds per second while running (0: not known yet)
  double lastPause_ = 0;
};

// Reads the process's times from a procfs tree; keeps the previous reading for the usage.
class ProcSelfSampler {
 public:
  explicit ProcSelfSampler(std::string procRoot = "/proc");
  std::optional<CPUProcessSample> sample();

 private:
  std::string procRoot_;
  std::mutex mu_;
  std::optional<double> lastCpu_;      // seconds
  std::optional<double> lastWall_;     // seconds of the monotonic clock
};

// sample, suspendOtherThreads, resumeOtherThreads and sleep are required: the throttle refuses an
// environment that lacks one (std::invalid_argument naming it).
struct CPUThrottleEnvironment {
  std::function<std::optional<CPUProcessSample>()> sample;
  // Holds every other thread; false when nothing could be held (then nothing is let go).
  std::function<bool()> suspendOtherThreads;
  std::function<void()> resumeOtherThreads;
  std::function<void(double seconds)> sleep;
  platform::dispatch::Queue queue = platform::dispatch::Queue::global();
};

class CPUThrottle : public std::enable_shared_from_this<CPUThrottle> {
 public:
  static constexpr double kPeriod = 0.1;
  static constexpr double kMinPause = 0.02;

  static constexpr const char* kInstalledName = "CPUThrottle";
  // The throttle the composition root installed (std::logic_error when none is).
  static CPUThrottle& getInstance();
  static void installShared(std::shared_ptr<CPUThrottle> instance);
  // The process's sampler, the signal parking and nanosleep, on the global queue.
  static CPUThrottleEnvironment systemEnvironment();

  explicit CPUThrottle(CPUThrottleEnvironment environment);

  // The id of the new registration, or -1 for a limit below 0.01 or not below 1.
  int64_t addCPUThrottle(double maxUsage);
  void removeCPUThrottle(int64_t throttleId);
  // Does nothing (offered to callers that end every throttle at once).
  static void stopControl();

  double currrentMaxCPUUsage() const;
  bool isThrottling() const;
  std::vector<CPUThrottleItem> throttleItems() const;

  bool sampleProcessUserTime(double* userTime, double* systemTime, double* usagePercent);
  bool suspendOtherThreads();
  void resumeOtherThreads();
  // Sleeps seconds of real time (whole seconds and the fraction as nanoseconds).
  static void sleepNanoseconds(double seconds);

 private:
  void recomputeLimitLocked();
  static void throttoleCPU(const std::weak_ptr<CPUThrottle>& weak);
  CPUThrottleEnvironment env_;
  mutable std::mutex mu_;
  std::vector<CPUThrottleItem> items_;
  uint64_t uniqueThrottleID_ = 0;
  double limit_ = 1.0;
  bool isThrottling_ = false;
  bool loopRunning_ = false;
};
