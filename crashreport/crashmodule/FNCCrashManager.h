// The crash module: turns crash capture on and off, keeps the hooks in place, re-sends the reports
// that earlier runs stored, and turns an incident of this run into an exception record that is
// persisted and uploaded at once.
//
// Start (enableModule -> startManager), on the calling thread:
//   - once per manager: the shared reporter gets this module as its delegate, the raw dumps of
//     crashed runs are turned into stored records (FNCRawCrashConverter) - before anything else, so
//     that a crash in this run carries them in its own upload - the job queue's abort watchdog is
//     prepared, the stored reports are re-sent 3 s later (sendPendingCrashReport) and the
//     watchdog timer starts;
//   - on every start: the hooks (mask 23) and the lifecycle observer, so a module that a strategy
//     switched off and on again is installed again.
// Stop (disableModule -> stopManager): the hooks and the observer go.
//
// Watchdog: a timer on the global queue, at once and then every 0.5 s; while the module is enabled
// and nothing crashed, each tick re-installs the signal and uncaught-exception kinds that another
// handler replaced; after the 100th tick it stops for good. The lifecycle events 1 and 2 check once
// more without counting.
//
// Incident (on the crashing thread, from the capture): didCrashAccidentHappened marks the run,
// persists "com.veltrano.fennic.crashedLastSession" = YES, posts "com.veltrano.fennic.crashedNotification"
// and puts the logging hub into urgent mode; willSendCrashReport builds the record from the shared
// report and runs its crash job through the job queue's emergency path (bounded wait, abort timer).
// A live upload that the service accepted removes this run's raw dump, so the next start does
// not send the report again.
//
// User exceptions (reportUserException): an exception record of the category's type, queued as an
// ordinary crash job.
//
// Each manager stands for one process: the application uses the shared one; tests build one over a
// store and a job queue of their own.
//
// Thread-safety: every member may be called from any thread; the watchdog's check is serialised
// with start and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/core/FNCCrashModuleInterface.h"
#include "crashreport/core/FNCCrashUserException.h"
#include "crashreport/crash/capture/FNCCrashReporter.h"
#include "crashreport/model/FNCWireModel.h"
#include "crashreport/request/FNCVellSerializer.h"
#include "platform/clock/Clock.h"
#include "platform/notify/NotificationCenter.h"

namespace platform::dispatch {
class DispatchTimer;
}

namespace fennic {

class FNCLogicManager;
class FNCCrashLogic;

inline constexpr std::string_view FNCPersistentCrashedLastSession = "com.veltrano.fennic.crashedLastSession";
inline constexpr std::string_view FNCCrashedNotification = "com.veltrano.fennic.crashedNotification";

struct FNCCrashManagerEnvironment {
  FNCRequestEnvironment request;                        // store, bundle, device, environment module
  FNCLogicManager* logicManager = nullptr;              // null: the shared job queue
  platform::notify::NotificationCenter* center = nullptr;  // null: the default centre
  bool symbolicateInProcess = true;                     // the configuration's symbolicateInProcessEnable
  platform::clock::Duration pendingDelay = platform::clock::seconds(3);
  // The process-wide hooks (null: the shared reporter's enable, disable and check).
  std::function<void()> installHooks, uninstallHooks, checkHooks;
};

class FNCCrashManager : public FNCAbstractModule,
                        public FNCCrashModuleInterface,
                        public FNCCrashReporterDelegate {
 public:
  static constexpr uint64_t kProtectTicks = 100;

  static std::string constructSelector() { return "sharedManager"; }
  // The installed manager, else one over the shared store and job queue with the SDK's
  // configuration (made on first use, lives for the process).
  static std::shared_ptr<FNCCrashManager> sharedManager();
  static void install(std::shared_ptr<FNCCrashManager> manager);
  static std::shared_ptr<FNCCrashManager> create(FNCCrashManagerEnvironment env = {});
  ~FNCCrashManager() override;

  std::string className() const override { return "FNCCrashManager"; }
  // ---- module ----
  bool enableModule() override;
  bool disableModule() override;
  std::optional<std::string> strategyGetterSelector() const override { return "vell_enable"; }
  void startManager();
  void stopManager();

  // ---- what the SDK core asks ----
  void setExcludeModuleFilter(const std::optional<std::vector<std::string>>& filter) override;
  void reportUserException(const std::shared_ptr<FNCCrashUserException>& exception) override;

  // ---- reports ----
  // Queues a crash job for the record (marked crashed) or, for null, for the stored reports only.
  void sendCrashReport(const std::shared_ptr<FNCExceptionUpload>& record);
  // Persists and sends the live report through the emergency path.
  void sendLiveCrashReport();
  // The record of the shared crash report.
  std::shared_ptr<FNCExceptionUpload> generateExceptionUploadPackage();
  // sendCrashReport(null) after the pending delay, on the global queue.
  void sendPendingCrashReport();

  // ---- watchdog ----
  void startProtectTimer();
  // withTimer: a tick of the timer (counted); otherwise a check of the lifecycle observer.
  void protectHandler(bool withTimer);

  // ---- reporter's delegate ----
  void didCrashAccidentHappened() override;
  void willSendCrashReport() override;

  // ---- state ----
  bool isInstalled() const { return isInstalled_; }
  bool isObserverRegistered() const;
  bool didCrashed() const { return didCrashed_; }
  uint64_t checkerCount() const { return checkerCount_; }
  uint64_t checks() const { return checks_; }
  bool isSymbolicationOnDeviceEnabled() const { return enableSymbolicationOnDevice_; }
  void setEnableSymbolicationOnDevice(bool on) { enableSymbolicationOnDevice_ = on; }
  bool isProtectTimerSuspended() const { return timerSuspended_; }
  const FNCCrashManagerEnvironment& environment() const { return env_; }

  explicit FNCCrashManager(FNCCrashManagerEnvironment env);

 private:
  FNCDataManager& theStore() const;
  FNCLogicManager& logicManager() const;
  void registerObserver();
  void unregisterObserver();
  std::shared_ptr<FNCCrashLogic> crashLogic(const std::shared_ptr<FNCExceptionUpload>& record) const;

  FNCCrashManagerEnvironment env_;
  platform::notify::NotificationCenter& center_;
  mutable std::recursive_mutex lock_;  // start, stop and the watchdog's check
  std::once_flag setUp_;
  std::atomic<bool> isInstalled_{false};
  std::atomic<bool> didCrashed_{false};
  std::atomic<uint64_t> checkerCount_{0};
  std::atomic<uint64_t> checks_{0};
  std::atomic<bool> enableSymbolicationOnDevice_{true};
  std::atomic<bool> timerSuspended_{false};
  platform::notify::ObserverToken observer_ = 0;
  std::unique_ptr<platform::dispatch::DispatchTimer> timer_;
};

// The record type of a user exception's category: -1 "100", 0-3 "102", 4 "104", 5 "107",
// 6 "106", any other "102".
std::string FNCUserExceptionRecordType(uint64_t category);
// The record of a user exception (the handler's reportUserException): time, type, name, reason, a
// new report id, the call stack, the current thread's name, empty images, address and stacks, and
// the extra information as the user map.
std::shared_ptr<FNCExceptionUpload> FNCExceptionUploadFromUserException(const FNCCrashUserException& exception);

// Registers the module's class ("FNCCrashManager" / "sharedManager") in the table.
void FNCRegisterCrashModule(class FNCModuleRegistry& registry);

}  // namespace fennic
