/*
 * Connects the crash capture hooks with the upload job queue. Starting sets the reporter's
 * delegate and the raw dump folder once, then installs the hooks and the lifecycle observer; a
 * timer and that observer both lead to protectHandler(), which checks the hooks again. A live
 * crash, a user exception or the stored reports alone all go through crashLogic(), whose job
 * enters the normal queue or, for the live crash, the emergency path. lock_ orders start, stop and
 * checks, while the crash callbacks do not take it. A manager must be owned by a shared_ptr, since
 * its callbacks hold weak references to it.
 */
#include "crashreport/crashmodule/FNCCrashManager.h"

#include <pthread.h>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCModuleRegistry.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/crash/capture/FNCCrashRecord.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/crash/capture/FNCRawCrashConverter.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/crashmodule/FNCCrashLogic.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/logging/FNCLogger.h"
#include "crashreport/logic/FNCLogicManager.h"
#include "crashreport/rawdump/RawDump.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/Queue.h"

namespace fennic {

using platform::Value;

namespace {

// Guards gInstalled and is held while the first manager is built. It is not recursive, so the
// constructor must not call sharedManager().
std::mutex gSharedLock;
std::shared_ptr<FNCCrashManager> gInstalled;

// Gives an empty string when the name cannot be read, so a report still gets a thread name field.
std::string currentThreadName() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::string();
  return name;
}

}  // namespace

// The configuration is read only when the manager is built; a later change to it does not reach an
// existing manager. Without a configuration, symbolication in the process is on.
std::shared_ptr<FNCCrashManager> FNCCrashManager::sharedManager() {
  std::lock_guard g(gSharedLock);
  if (!gInstalled) {
    FNCCrashManagerEnvironment env;
    auto config = FNCSDKManager::sharedManager().config();
    env.symbolicateInProcess = config ? config->symbolicateInProcessEnable : true;
    gInstalled = create(env);
  }
  return gInstalled;
}

// Installing null empties the slot, and the next sharedManager() call then builds a new manager.
void FNCCrashManager::install(std::shared_ptr<FNCCrashManager> manager) {
  std::lock_guard g(gSharedLock);
  gInstalled = std::move(manager);
}

std::shared_ptr<FNCCrashManager> FNCCrashManager::create(FNCCrashManagerEnvironment env) {
  return std::make_shared<FNCCrashManager>(std::move(env));
}

// The base reads env before the move into env_. center_ and the symbolication flag read env_
// instead, which works because env_ is declared before them.
FNCCrashManager::FNCCrashManager(FNCCrashManagerEnvironment env)
    : FNCAbstractModule(env.request.store),
      env_(std::move(env)),
      center_(env_.center ? *env_.center : platform::notify::NotificationCenter::defaultCenter()),
      enableSymbolicationOnDevice_(env_.symbolicateInProcess) {
  FNCCrashReporter& reporter = FNCCrashReporter::sharedReporter();
  // Fills just the hooks the environment left empty, so a test can replace one of them and keep
  // the process-wide behaviour of the others.
  if (!env_.installHooks) env_.installHooks = [&reporter] { reporter.enableCrashReporter(); };
  if (!env_.uninstallHooks) env_.uninstallHooks = [&reporter] { reporter.disableCrashReporter(); };
  if (!env_.checkHooks) env_.checkHooks = [&reporter] { reporter.detectiveCrashReporterRunning(); };
}

FNCCrashManager::~FNCCrashManager() {
  if (timer_) timer_->cancel();
  unregisterObserver();
}

FNCDataManager& FNCCrashManager::theStore() const { return env_.request.theStore(); }

FNCLogicManager& FNCCrashManager::logicManager() const {
  return env_.logicManager ? *env_.logicManager : FNCLogicManager::sharedManager();
}

// ---- module ---------------------------------------------------------------------------------------

bool FNCCrashManager::enableModule() {
  if (isEnabled()) return true;
  FNC_LOG_DEBUG("[Fennic][Info] enable module");
  // The flag stays false for the whole of startManager() and turns true after the module is marked
  // enabled, so a start that is cut short leaves it false.
  setJobFinished(false);
  startManager();
  setEnable(true);
  setJobFinished(true);
  return true;
}

// Returns true for a module that is already off as well, so a repeated call does no harm.
bool FNCCrashManager::disableModule() {
  if (isEnabled()) {
    stopManager();
    setEnable(false);
  }
  return true;
}

// Holds lock_ for the whole start. The lock has to be recursive because registerObserver() takes
// it again.
void FNCCrashManager::startManager() {
  std::lock_guard g(lock_);
  if (isInstalled_) return;
  FNC_LOG_DEBUG("[Fennic][Info] start manager");
  // Done here and not in the constructor, since shared_from_this() needs a shared_ptr that already
  // owns the object. It all comes before installHooks() below, so the delegate and the dump folder
  // are in place when those hooks can first fire.
  std::call_once(setUp_, [this] {
    FNCCrashReporter::sharedReporter().setDelegate(
        std::static_pointer_cast<FNCCrashManager>(shared_from_this()));
    FNCSetRawDumpFolder(theStore().crashLogDirectoryPath());
    // The reports of runs that crashed before they could store them join the stored list now, so a
    // crash of this run carries them in its own upload even within the first seconds.
    const int converted = FNCRawCrashConverter::convertPendingDumps(theStore(), isSymbolicationOnDeviceEnabled());
    if (converted > 0) FNC_LOG_DEBUG("[Fennic][Info] %@ crash reports of earlier runs stored", converted);
    // The abort timer that stands over the crash upload ends the process by the signal of the
    // incident, like the process would have ended without us.
    logicManager().setAbortAction([] { fnc_raw_end_process(); });
    logicManager().prepareAbortWatchdog();
    sendPendingCrashReport();
    startProtectTimer();
  });
  // The hooks and the observer come back on every start (a strategy may switch the module off and
  // on again).
  env_.installHooks();
  registerObserver();
  isInstalled_ = true;
}

// Does not cancel the timer itself: the next tick finds the module not installed and cancels it.
void FNCCrashManager::stopManager() {
  std::lock_guard g(lock_);
  if (!isInstalled_) return;
  env_.uninstallHooks();
  unregisterObserver();
  isInstalled_ = false;
}

// A token of 0 means that no observer is registered. The callback holds a weak pointer, so the
// notification centre does not keep the manager alive.
void FNCCrashManager::registerObserver() {
  std::lock_guard g(lock_);
  if (observer_) return;
  std::weak_ptr<FNCAbstractModule> weak = weak_from_this();
  observer_ = center_.addObserver(std::string(FNCApplicationLifecycleChangedNotification),
                                  [weak](const platform::notify::Notification& n) {
                                    auto self = std::static_pointer_cast<FNCCrashManager>(weak.lock());
                                    if (!self) return;
                                    // Prefers the environment object sent with the notification
                                    // and falls back to the shared one. With neither, the event
                                    // counts as 0 and no check runs.
                                    std::shared_ptr<const FNCEnvironmentInfo> info =
                                        n.object.objectAs<FNCEnvironmentInfo>();
                                    if (!info) info = FNCEnvironmentInfo::sharedInfo();
                                    const int64_t event = info ? info->lastEvent() : 0;
                                    if (event == 1 || event == 2) self->protectHandler(false);
                                  });
}

void FNCCrashManager::unregisterObserver() {
  std::lock_guard g(lock_);
  if (!observer_) return;
  center_.removeObserver(observer_);
  // Resetting the token lets a later start register again and makes a second call return early.
  observer_ = 0;
}

bool FNCCrashManager::isObserverRegistered() const {
  // observer_ is a plain field, unlike the atomic state flags, so even reading it needs the lock.
  std::lock_guard g(lock_);
  return observer_ != 0;
}

void FNCCrashManager::setExcludeModuleFilter(const std::optional<std::vector<std::string>>& filter) {
  // An absent filter is passed on as an empty list, so the reporter's setter is called either way.
  FNCCrashReporter::sharedReporter().setCallStackSymbolExcludeFilter(filter.value_or(std::vector<std::string>()));
}

// ---- watchdog -------------------------------------------------------------------------------------

void FNCCrashManager::startProtectTimer() {
  // The manager owns the timer; a strong pointer in the handler would form a cycle and keep both
  // alive.
  std::weak_ptr<FNCAbstractModule> weak = weak_from_this();
  timer_ = std::make_unique<platform::dispatch::DispatchTimer>(
      platform::dispatch::Queue::global(), std::chrono::milliseconds(500), platform::clock::Duration::zero(), [weak] {
        if (auto self = std::static_pointer_cast<FNCCrashManager>(weak.lock())) self->protectHandler(true);
      });
  timer_->start();
}

void FNCCrashManager::protectHandler(bool withTimer) {
  // Under the lock from the start: a first tick that comes while the manager is still starting waits
  // for the start, and sees the module installed.
  std::lock_guard g(lock_);
  auto suspend = [this] {
    timerSuspended_ = true;
    if (timer_) timer_->cancel();  // from the timer's own handler: returns at once
  };
  // After a stop or a crash the hooks must not be put back. A tick also ends the timer here, while
  // a call from the observer just returns.
  if (!isInstalled_ || didCrashed_) {
    if (withTimer) suspend();
    return;
  }
  if (withTimer) {
    // On the 100th tick the counter becomes 100, and 100 > 99 suspends the timer. There is no
    // return, so that tick still makes its check: 100 checks over about 50 s at one tick per 500
    // ms.
    if (++checkerCount_ > kProtectTicks - 1) {
      FNC_LOG_DEBUG("[Fennic][Debug] checking handler ...checkerCount >= 100 suspend\n\n\n\n\n");
      suspend();
    }
  }
  // Counts the checks of the timer and of the observer together, whereas checkerCount_ counts
  // ticks alone. The check runs under lock_, so stopManager() cannot remove the hooks halfway
  // through it.
  ++checks_;
  env_.checkHooks();
}

// ---- reports --------------------------------------------------------------------------------------

std::shared_ptr<FNCCrashLogic> FNCCrashManager::crashLogic(const std::shared_ptr<FNCExceptionUpload>& record) const {
  // Any record sets the crashed mark, a user exception's too; the mark stays off for the job that
  // carries the stored reports alone.
  auto job = FNCCrashLogic::initWithExceptionModel(record, env_.request);
  job->setIsCrashed(record != nullptr);
  return job;
}

void FNCCrashManager::sendCrashReport(const std::shared_ptr<FNCExceptionUpload>& record) {
  logicManager().addLogic(crashLogic(record));
}

void FNCCrashManager::sendLiveCrashReport() {
  FNC_LOG_DEBUG("[Fennic][Info] Persist and send the crash report");
  auto job = crashLogic(generateExceptionUploadPackage());
  // Once the service has the report, the raw dump of this run must not bring it back at the next
  // start.
  job->setAcceptedHandler([] { fnc_raw_discard(); });
  // The accepted handler must be set before this call, because the service's answer can arrive
  // while the call is still waiting.
  logicManager().executeEmergencyLogic(job);
  // The file work the job queued (its report written, or deleted once accepted) must reach the disk
  // before the process ends; the abort timer stands over this wait as over the job's.
  if (job->isFinished()) {
    // The abort action is switched on just for this wait, so a stuck disk cannot hold the crashed
    // process. A job that did not finish skips the wait.
    logicManager().setEnableAbortAction(true);
    theStore().waitForFileOperations();
    logicManager().setEnableAbortAction(false);
  }
}

std::shared_ptr<FNCExceptionUpload> FNCCrashManager::generateExceptionUploadPackage() {
  // Yields one record, not a package. It follows the symbolication flag as it is now, which may
  // have been changed since the manager was made.
  auto record = FNCExceptionUploadFromReport(FNCCrashReport::sharedReport(), isSymbolicationOnDeviceEnabled());
  FNC_LOG_DEBUG("[Fennic][Info] Generate the crash report data");
  return record;
}

void FNCCrashManager::sendPendingCrashReport() {
  // A manager destroyed during the delay sends nothing, as the weak pointer no longer locks.
  std::weak_ptr<FNCAbstractModule> weak = weak_from_this();
  platform::dispatch::Queue::global().after(env_.pendingDelay, [weak] {
    if (auto self = std::static_pointer_cast<FNCCrashManager>(weak.lock())) self->sendCrashReport(nullptr);
  });
}

// ---- reporter's delegate --------------------------------------------------------------------------

void FNCCrashManager::didCrashAccidentHappened() {
  FNC_LOG_DEBUG("[Fennic][Debug] -- %@ --", "-[FNCCrashManager didCrashAccidentHappened]");
  // Set before the slower work below, so that watchdog ticks stop early. No lock_ is taken on this
  // path: the thread that holds it may be the one that crashed or may be stuck.
  didCrashed_ = true;
  theStore().persistValue(Value(true), std::string(FNCPersistentCrashedLastSession));
  center_.post(std::string(FNCCrashedNotification));
  FNCLogger::setLogUrgentMode(true);
}

void FNCCrashManager::willSendCrashReport() {
  FNC_LOG_DEBUG("[Fennic][Debug] -- %@ --", "-[FNCCrashManager willSendCrashReport]");
  sendLiveCrashReport();
}

// ---- user exceptions ------------------------------------------------------------------------------

std::string FNCUserExceptionRecordType(uint64_t category) {
  // The cast makes the unsigned category comparable with -1: 18446744073709551615 becomes -1 and
  // selects the normal type.
  switch (static_cast<int64_t>(category)) {
    case -1: return std::string(FNCCrashTypeNormal);
    case 4: return std::string(FNCCrashTypeCSharpNormal);
    case 5: return std::string(FNCCrashTypeJavaScriptNormal);
    case 6: return std::string(FNCCrashTypeLuaNormal);
    default: return std::string(FNCCrashTypeCatchedNormal);
  }
}

std::shared_ptr<FNCExceptionUpload> FNCExceptionUploadFromUserException(const FNCCrashUserException& exception) {
  auto record = FNCExceptionUpload::object();
  record->crashTime = static_cast<int64_t>(exception.occurTime);
  record->type = FNCUserExceptionRecordType(exception.category);
  AG_LOG_PLAIN("vell type: %@", *record->type);
  record->expName = exception.name;
  record->expMessage = exception.reason;
  // Each conversion makes a new id, so converting the same exception twice gives two separate
  // reports.
  record->expuid = FNCHelper::generateUUID();
  record->callStack = exception.callStack();
  // This is the thread that runs the conversion, so the conversion belongs on the reporting thread
  // and not in the queued job.
  record->crashThread = currentThreadName();
  record->libInfos = platform::Array();
  record->expAddr = std::string();
  record->allStacks = platform::Dictionary();
  if (exception.extraInfo) record->userMap = *exception.extraInfo;
  return record;
}

// Null has to stop here, since the exception is dereferenced next. The record is built before it
// is queued, so it carries the caller's thread name.
void FNCCrashManager::reportUserException(const std::shared_ptr<FNCCrashUserException>& exception) {
  if (!exception) return;
  sendCrashReport(FNCExceptionUploadFromUserException(*exception));
}

void FNCRegisterCrashModule(FNCModuleRegistry& registry) {
  // The lambda puts off building the manager until the registry asks for the instance;
  // registration alone creates nothing.
  registry.registerClass(FNCModuleClass::with("FNCCrashManager", FNCCrashManager::constructSelector(),
                                              [] { return FNCCrashManager::sharedManager(); }));
}

}  // namespace fennic
