// The job queue: runs the SDK's jobs one at a time, refuses work beyond 200 queued jobs, and at a
// crash runs the crash job at once while the crashing thread waits a bounded time for it.
//
// Queueing (addLogic): a job gets the number of jobs added before it and a completion routine that
// logs its end; jobs wait in the order of their queue priority, then of their arrival. The queue
// ("com.veltrano.fennic.operationQueue") holds one job at a time from its start until it calls
// finish(); the next one starts on the queue's own serial dispatch queue, never on the thread that
// finished the last (inside the last one's block, for uploads).
//
// Emergency execution (executeEmergencyLogic, on the crashing thread): every queued job is
// cancelled (a running one is not affected), the abort timer is armed, and the crash job runs at once
// on a thread of its own: it never waits for the queue's slot, which a running upload may hold for
// up to 120 s. The calling thread (whichever it is; it never hops to the main queue) checks twice,
// waiting up to 1 s each time, whether the job has finished, and then returns; a job still running
// is left to go on. The job's number comes from the same count; the 200 limit does not apply, as
// it takes no place in the queue.
//
// Abort timer: prepareAbortWatchdog() starts the watchdog thread (at crash-module start);
// abortAfterSendingReportIfNeed() arms it with one write(2) to an eventfd, which is safe in a signal
// handler once the watchdog is prepared (unprepared, it prepares it first, which is not). An armed
// watchdog waits abortAfterCrashTimeout seconds (5) on the platform clock and then, when
// enableAbortAction is still set, ends the process with SIGABRT at its default disposition (so a
// crash handler that is busy with the crash cannot catch it). Armings during a wait count for that
// wait. A timeout of 0 arms nothing. The emergency execution clears enableAbortAction when its wait
// returns; a crash path that wants the timer to stand beyond that sets it again.
//
// sharedManager() is the installed manager (install()), else one made on first use that lives for
// the process.
//
// Thread-safety: every member may be called from any thread; setEnableAbortAction and
// abortAfterSendingReportIfNeed (prepared) from a signal handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "crashreport/logic/FNCAbstractLogic.h"
#include "platform/clock/Clock.h"

namespace fennic {

// Qualities of service of the platform's queues.
enum FNCQualityOfService : int {
  FNCQualityOfServiceUserInteractive = 0x21,
  FNCQualityOfServiceUserInitiated = 0x19,
  FNCQualityOfServiceUtility = 0x11,
  FNCQualityOfServiceBackground = 0x09,
};

inline constexpr std::string_view FNCOperationQueueName = "com.veltrano.fennic.operationQueue";

class FNCLogicManager {
 public:
  static constexpr size_t kMaxOperationCount = 200;

  static FNCLogicManager& sharedManager();
  static void install(std::shared_ptr<FNCLogicManager> manager);

  FNCLogicManager();
  // Stops the watchdog; jobs still queued are dropped, a running one finishes on its own.
  ~FNCLogicManager();
  FNCLogicManager(const FNCLogicManager&) = delete;
  FNCLogicManager& operator=(const FNCLogicManager&) = delete;

  void addLogic(const std::shared_ptr<FNCAbstractLogic>& logic);
  void executeEmergencyLogic(const std::shared_ptr<FNCAbstractLogic>& logic);
  void abortAfterSendingReportIfNeed();
  void prepareAbortWatchdog();

  bool enableAbortAction() const;
  void setEnableAbortAction(bool enable);
  uint64_t abortAfterCrashTimeout() const;
  void setAbortAfterCrashTimeout(uint64_t seconds);

  // Jobs added so far.
  uint64_t count() const;
  // Jobs waiting or running.
  size_t operationCount() const;
  int qualityOfService() const;
  // Blocks until no job waits or runs, or the timeout passed (platform clock); whether it is idle.
  bool waitUntilAllFinished(platform::clock::Duration timeout);

  // What the watchdog does at its deadline (before prepareAbortWatchdog; tests record instead).
  void setAbortAction(std::function<void()> action);
  // How many armings the watchdog has taken up (each starts or joins a wait), and how many waits it
  // has ended (with or without ending the process).
  uint64_t watchdogArmings() const;
  uint64_t watchdogRounds() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Ends the process with SIGABRT at its default disposition and unblocked.
[[noreturn]] void FNCAbortProcess();

}  // namespace fennic
