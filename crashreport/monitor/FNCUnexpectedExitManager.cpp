/*
 * Decides at start, from marks the previous run left in the store, whether that run ended without
 * a clean exit or a captured crash, and if so reports it. A finished check then sets the marks to
 * "not clean", so this run counts as unclean until the termination handler records otherwise.
 * Lifecycle notifications drive both ends: some events retry an unfinished check, and termination
 * writes the clean mark. Atomic flags keep the one-time steps from repeating, and the check has a
 * mutex of its own, separate from the one for the observers and the exception.
 */
#include "crashreport/monitor/FNCUnexpectedExitManager.h"

#include "crashreport/core/FNCCrashUserException.h"
#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/monitor/FNCMemoryMonitorManager.h"
#include "crashreport/monitor/FNCMonitorCrashLink.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace fennic {

using platform::Value;

namespace {
const char* yesNo(bool b) { return b ? "YES" : "NO"; }
std::string key(std::string_view k) { return std::string(k); }
}  // namespace

std::shared_ptr<FNCUnexpectedExitManager> FNCUnexpectedExitManager::sharedManager() {
  static auto* manager = new std::shared_ptr<FNCUnexpectedExitManager>(create({}));  // lives for the process
  return *manager;
}

std::shared_ptr<FNCUnexpectedExitManager> FNCUnexpectedExitManager::create(Environment environment) {
  return std::make_shared<FNCUnexpectedExitManager>(Key{}, std::move(environment));
}

FNCUnexpectedExitManager::FNCUnexpectedExitManager(Key, Environment environment)
    : FNCAbstractModule(environment.store), env_(std::move(environment)) {
  if (!env_.systemBootTime) env_.systemBootTime = [] { return FNCDevice::currentDevice().systemBootTime(); };
  if (!env_.isVersionChanged) env_.isVersionChanged = [] { return FNCBundle::currentBundle().isVersionChanged(); };
  if (!env_.isDebuggerAttached) env_.isDebuggerAttached = [] { return FNCHelper::isDebuggerAttached(); };
  if (!env_.lastSessionMemoryInfo) {
    env_.lastSessionMemoryInfo = []() -> std::optional<std::string> {
      auto sampler = FNCMemoryMonitorManager::sharedManager();
      // The sampler reads the previous run's entry before it sets itself enabled, so an enabled
      // sampler has already looked. If it is not enabled, the report goes out without a memory
      // sample.
      if (!sampler->isEnabled()) return std::nullopt;
      return sampler->previousSessionMemoryInfo();
    };
  }
}

FNCUnexpectedExitManager::~FNCUnexpectedExitManager() {
  std::lock_guard g(mutex_);
  for (auto token : observers_) center().removeObserver(token);
}

std::shared_ptr<FNCMonitorCrashLink> FNCUnexpectedExitManager::link() const {
  return env_.link ? env_.link : FNCMonitorCrashLink::shared();
}

platform::notify::NotificationCenter& FNCUnexpectedExitManager::center() const {
  return env_.center ? *env_.center : platform::notify::NotificationCenter::defaultCenter();
}

bool FNCUnexpectedExitManager::enableModule() {
  setJobFinished(false);
  {
    std::lock_guard g(mutex_);
    if (observers_.empty()) {
      // A weak reference, so registered callbacks do not keep the detector alive.
      std::weak_ptr<FNCAbstractModule> weak = shared_from_this();
      auto self = [weak]() -> std::shared_ptr<FNCUnexpectedExitManager> {
        return std::static_pointer_cast<FNCUnexpectedExitManager>(weak.lock());
      };
      observers_.push_back(center().addObserver(
          std::string(FNCApplicationLifecycleChangedNotification), [self](const platform::notify::Notification& n) {
            auto info = n.object.objectAs<FNCEnvironmentInfo>();
            if (auto me = self(); me && info) me->applicationLifecycleChanged(info->lastEvent());
          }));
      observers_.push_back(center().addObserver(std::string(FNCApplicationDidReceivedMemoryWarningNotification),
                                                [self](const platform::notify::Notification&) {
                                                  if (auto me = self()) me->applicationDidReceiveMemoryWarning();
                                                }));
    }
  }
  // Has to precede the check, which neither reports nor re-arms the marks while the module is
  // disabled.
  setEnable(true);
  // Called after mutex_ is released, because reportUnexpectedExit() locks it again and std::mutex
  // is not recursive.
  checkUnexpectedExit();
  setJobFinished(true);
  return true;
}

bool FNCUnexpectedExitManager::disableModule() {
  setJobFinished(false);
  {
    std::lock_guard g(mutex_);
    for (auto token : observers_) center().removeObserver(token);
    observers_.clear();
  }
  setEnable(false);
  setJobFinished(true);
  return true;
}

void FNCUnexpectedExitManager::applicationLifecycleChanged(int64_t event) {
  switch (event) {
    case 6:  // will terminate: the only clean end of a run
      if (!didRecored_ && !recording_) recordCleanExit();
      break;
    case 2:
    case 3:
      // Picks up a check that stopped early at enabling, for instance after a reboot; once one has
      // run through, these events do nothing.
      if (!didChecked_) checkUnexpectedExit();
      break;
    default:
      break;
  }
}

void FNCUnexpectedExitManager::recordCleanExit() {
  // The exchange lets one caller through while a save is in flight.
  if (!isEnabled() || recording_.exchange(true)) return;
  platform::dispatch::Semaphore written(0);
  std::weak_ptr<FNCAbstractModule> weak = shared_from_this();
  store().saveValue(Value(true), Value(key(FNCPersistentExitSafelyLastSession)), true,
                    [weak, written](const std::optional<platform::Error>& error) {
                      if (auto me = std::static_pointer_cast<FNCUnexpectedExitManager>(weak.lock())) {
                        // A failed save leaves didRecored_ false and clears recording_, so another
                        // termination event may try again.
                        if (!error) me->didRecored_ = true;
                        me->recording_ = false;
                      }
                      // Signalled on failure too, and even when the detector is gone, so the
                      // waiting handler is not held for the full timeout.
                      written.signal();
                    });
  // The process may end as soon as the termination handlers return.
  if (!written.waitFor(env_.terminateWriteWait))
    FNC_LOG_ALWAYS("[Fennic][Error] the clean exit was not written in time");
}

void FNCUnexpectedExitManager::applicationDidReceiveMemoryWarning() {
  // Only the first warning writes the mark; the flag is not cleared again in this detector.
  if (didLogLowMemoryWarning_.exchange(true)) return;
  store().persistValue(Value(true), key(FNCPersistentMemoryWarningLastSession));
}

void FNCUnexpectedExitManager::checkUnexpectedExit() {
  std::lock_guard g(checkMutex_);
  FNC_LOG_DEBUG("[Fennic][Debug] start check Unexpected exit");
  bool reboot = false;
  const std::optional<platform::Date> boot = env_.systemBootTime();
  const Value stored = store().fetchValueForKey(key(FNCPersistentPreviousSystemBootTime));
  const platform::Date* storedBoot = stored.asDate();
  // Differs when just one of the two times exists or when both exist and are unequal. On a first
  // launch nothing is stored, so a known boot time counts as a reboot; if both are missing, it
  // does not.
  if ((boot.has_value() != (storedBoot != nullptr)) || (boot && storedBoot && *boot != *storedBoot)) {
    FNC_LOG_DEBUG("[Fennic][Debug] current boot time :%@ last recored boot time :%@",
                  boot ? Value(*boot) : Value(), stored);
    // Stored at once, so the next check in this run finds equal times and can go on past the
    // reboot test.
    store().persistValue(boot ? Value(*boot) : Value(), key(FNCPersistentPreviousSystemBootTime));
    reboot = true;
  }
  const bool versionChanged = env_.isVersionChanged();
  const bool debugger = env_.isDebuggerAttached();
  if (reboot || versionChanged || debugger) {
    FNC_LOG_DEBUG("[Fennic][Debug] stop unexpected exit check and reset to default version %@ reboot %@ debugger %@ simulator %@",
                  yesNo(versionChanged), yesNo(reboot), yesNo(debugger), yesNo(false));
    // With these values the next check to get through finds a clean exit and reports nothing. If a
    // debugger stays attached for the whole run, the marks stay clean, and killing that run is not
    // reported at the next start.
    platform::Dictionary marks{{key(FNCPersistentExitSafelyLastSession), Value(true)},
                               {key(FNCPersistentMemoryWarningLastSession), Value(false)},
                               {key(FNCPersistentCrashedLastSession), Value(false)}};
    store().batchSave(Value(std::move(marks)), true, [](const std::optional<platform::Error>& error) {
      if (error) FNC_LOG_DEBUG("[Fennic][Debug] %@", error->description());
    });
    // Returns with didChecked_ still false, so event 2 or 3 can run the check again and arm the
    // marks for this run.
    return;
  }
  // Tested under checkMutex_, so a caller that waited for a running check sees its result and does
  // not report twice.
  if (didChecked_) return;
  didChecked_ = true;
  const bool crashed = store().fetchValueForKey(key(FNCPersistentCrashedLastSession)).boolValue();
  // Cleared even when the module is disabled; otherwise one crash would also excuse the unclean
  // exit of a later run.
  store().persistValue(Value(false), key(FNCPersistentCrashedLastSession));
  if (!crashed && isEnabled()) {
    // Both marks describe the previous run and must be read before the reset below overwrites
    // them.
    const bool memoryWarning = store().fetchValueForKey(key(FNCPersistentMemoryWarningLastSession)).boolValue();
    const bool exitSafely = store().fetchValueForKey(key(FNCPersistentExitSafelyLastSession)).boolValue();
    // Example: crashed false, memory warning true and clean exit false give a report whose reason
    // has the low-memory line appended.
    if (!exitSafely) reportUnexpectedExit(memoryWarning);
  }
  if (isEnabled()) {
    FNC_LOG_DEBUG("[Fennic][Debug] reset unexpected exit status");
    // Arms the detector for this run: if the process is killed from here on, the clean mark stays
    // false and the next start reports it. A recorded termination sets it to true.
    platform::Dictionary marks{{key(FNCPersistentExitSafelyLastSession), Value(false)},
                               {key(FNCPersistentMemoryWarningLastSession), Value(false)}};
    store().batchSave(Value(std::move(marks)), true, [](const std::optional<platform::Error>& error) {
      if (error) FNC_LOG_ALWAYS("[Fennic][Error] %@", error->description());
    });
  }
}

void FNCUnexpectedExitManager::reportUnexpectedExit(bool memoryWarning) {
  if (reported_.exchange(true)) return;
  FNC_LOG_DEBUG("[Fennic][Info] SIGKILL detected for previous session");
  FNC_LOG_DEBUG("[Fennic][Debug] report unexpected exit crash");
  auto exception = FNCCrashUserException::exceptionWithCategory(FNCCrashUserException::kCategoryCocoa,
                                                                std::string(FNCUnexpectedExitName));
  std::string reason(FNCUnexpectedExitReason);
  if (memoryWarning) {
    reason += '\n';
    reason += FNCUnexpectedExitLowMemoryReason;
  }
  exception->reason = reason;
  // An empty list, since the process that died left no stack to attach.
  exception->userCallStack = std::vector<std::string>();
  if (auto sample = env_.lastSessionMemoryInfo())
    exception->extraInfo = platform::Dictionary{{key(FNCPersistentMemoryInfo), Value(*sample)}};
  {
    std::lock_guard g(mutex_);
    exception_ = exception;
  }
  // The link is resolved now, not when the delay ends, so a later install() does not redirect this
  // report. The delayed block owns the link and the exception and does not need the detector to
  // live that long.
  auto crash = link();
  platform::dispatch::Queue::global().after(env_.reportDelay, [crash, exception] { crash->reportUserException(exception); });
}

std::shared_ptr<FNCCrashUserException> FNCUnexpectedExitManager::reportedException() const {
  std::lock_guard g(mutex_);
  return exception_;
}

}  // namespace fennic
