// The main run loop's stall monitor: notices when the main thread stays too long in one pass of its
// run loop (while it runs blocks and timers, or descriptor callbacks) or in one event dispatch,
// samples every thread and queues a stall record ("NotSmoothFrameException", FNCBlockLogic), which
// is stored at once and uploaded by the pending-data job of a later start.
//
// Watching: an observer of every activity of the main thread's event loop (the main run loop, or
// the GUI's loop through platform/app's observeMainLoop) stores the activity and signals a
// semaphore; the monitor thread "MainRunloopMonitor" waits on it for at most 97 ms. A signal
// restarts the count; a wait that times out adds 97 ms and runs check() (and restarts the count
// when it finds no stall and the loop is not working, so a busy pass adds up to the threshold):
//   - run-loop stall: the last activity is "before sources" or "after waiting" and the count has
//     reached the threshold;
//   - event stall: an event dispatch (the application's event-dispatch hook, platform/app) is in
//     progress and began more than the threshold ago (time of day of the platform clock).
// On a stall the main thread's return addresses are sampled; when they differ from those of the
// last reported stall, every thread is sampled and reported. The count is not reset, so one long
// stall is reported once per distinct main-thread stack. A crash incident ends the thread.
//
// Threshold: 400 ms, then the stored strategy's "B3", then the configuration's monitor timeout
// (seconds x 1000) when it lies strictly between 199 and 10000 ms. "B4", "B7" to "B10" are kept
// and not used.
//
// Enabling subscribes to the strategy, adds the observer, puts the event hook in place (once per
// process; it stays), starts the monitor thread and, 4 s later, queues the job that uploads the
// stored stall list. Disabling unsubscribes, stops the thread (it ends within its current wait)
// and removes the observer.
//
// Thread-safety: every member may be called from any thread. The activity, the event start and
// the event flag are atomics shared by the main thread and the monitor thread; the count belongs
// to the monitor thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/request/FNCVellSerializer.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/runloop/RunLoop.h"

namespace fennic {

class FNCMonitorCrashLink;
struct FNCWexoStrategy;

inline constexpr int64_t FNCMonitorWaitMilliseconds = 97;

class FNCMainRunloopMonitorManager final : public FNCAbstractModule, public FNCDataManagerKVOProtocol {
 public:
  struct Environment {
    FNCDataManager* store = nullptr;                 // null: the shared store
    platform::runloop::RunLoop* mainLoop = nullptr;  // null: the main thread's loop (platform/app)
    std::shared_ptr<FNCMonitorCrashLink> link;       // null: FNCMonitorCrashLink::shared()
    std::optional<double> monitorTimeout;            // seconds; none: the SDK manager's configuration
    platform::clock::Duration pendingDataDelay = platform::clock::seconds(4);
  };

  static std::string constructSelector() { return "sharedManager"; }
  static std::shared_ptr<FNCMainRunloopMonitorManager> sharedManager();
  static std::shared_ptr<FNCMainRunloopMonitorManager> create(Environment environment);
  ~FNCMainRunloopMonitorManager() override;

  std::string className() const override { return "FNCMainRunloopMonitorManager"; }
  bool enableModule() override;
  bool disableModule() override;
  std::optional<std::string> strategyGetterSelector() const override { return "vell_valueMap"; }
  std::optional<std::string> strategyValueMapKey() const override { return "B1"; }

  void dataManagerNotifyValue(const platform::Value& value, const std::string& key) override;
  void updateStrategy(const FNCWexoStrategy& strategy);

  // (end seconds - start seconds) x 1,000,000 + end microseconds - start microseconds.
  static int64_t diffTime(const timeval& start, const timeval& end);
  // The event-dispatch hook's two halves (the time of day and the flag).
  static void eventDispatchWillBegin();
  static void eventDispatchDidEnd();

  // Whether the monitor thread, in its current state, sees a stall (run on the monitor thread).
  bool check();
  void dumpAllThreadCallStackSymbols();

  double runloopTimeoutThreshold() const;
  int64_t runloopCPURatioThreshold() const;
  int64_t runloopReportCountForWiFi() const;
  int64_t runloopReportTrafficForWiFi() const;
  int64_t runloopReportCountForCellular() const;
  int64_t runloopReportTrafficForCellular() const;
  uint64_t activity() const { return activity_->load(); }
  bool hasMonitorThread() const;

  // Progress of the monitor thread, for stepping a virtual clock: the waits it began (each with its
  // deadline already set when the count moves), whether it is in one now, and the waits that ended
  // by time-out.
  uint64_t monitorWaits() const { return waits_.load(); }
  bool isMonitorWaiting() const { return waiting_.load(); }
  uint64_t monitorTimeouts() const { return timeouts_.load(); }

  struct Key {};
  FNCMainRunloopMonitorManager(Key, Environment environment);

 private:
  void startRunloopObserver();
  void stopRunloopObserver();
  void startMonitorThread();
  void stopMonitorThread();
  void monitorLoop();
  std::shared_ptr<FNCMonitorCrashLink> link() const;
  FNCRequestEnvironment requestEnvironment() const;

  Environment env_;
  mutable std::mutex mutex_;  // fields below, the observer and the thread
  double runloopTimeoutThreshold_ = 400;
  int64_t runloopCPURatioThreshold_ = 100;
  int64_t runloopReportCountForWiFi_ = 15;
  int64_t runloopReportTrafficForWiFi_ = 1024;
  int64_t runloopReportCountForCellular_ = 10;
  int64_t runloopReportTrafficForCellular_ = 512;
  std::function<void()> runloopObserver_;  // ends the observation
  std::atomic<bool> observerActive_{false};
  std::thread monitorThread_;
  std::atomic<bool> monitorThreadCanceled_{false};
  platform::dispatch::Semaphore semaphore_{0};
  // Shared with the observer, which may still be running on the main thread while it is removed.
  const std::shared_ptr<std::atomic<uint64_t>> activity_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::string runloopTimeoutEvent_;  // the monitor thread's
  double duration_ = 0;              // the monitor thread's
  std::atomic<uint64_t> waits_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<uint64_t> timeouts_{0};
  std::mutex enableMutex_;  // one enable or disable at a time
};

}  // namespace fennic
