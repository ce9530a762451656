/*
 * Records launches and returns to the active state as summaries and hands each one to an upload
 * job. Enabling the module or becoming active again stores the active time, then a background task
 * builds a summary from stored values and queues a job with the logic manager. The job merges its
 * summary with those already stored, trims the oldest, and decides from stored thresholds whether
 * a warm start uploads. Timestamps live in atomics backed by the data store. The previous
 * session's times must be captured before a new active time is set, because setting it clears the
 * inactive time.
 */
#include "crashreport/analytics/FNCAnalyticsManager.h"

#include <algorithm>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCModuleRegistry.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/logic/FNCLogicManager.h"
#include "platform/dispatch/Queue.h"

namespace fennic {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// A value that is not a summary counts as time 0, so it sorts ahead of real start times and is
// among the first trimmed.
int64_t startTimeOf(const Value& v) {
  auto s = v.objectAs<FNCSummaryInfo>();
  return s ? s->startTime : 0;
}

std::string rangeText(size_t location, size_t length) {
  return "{" + std::to_string(location) + ", " + std::to_string(length) + "}";
}

// A missing or non-numeric entry reads as 0, which the timestamp getters treat as unset and
// shouldUpload as a zero threshold.
int64_t storedInteger(FNCDataManager& store, std::string_view key) {
  Value v = store.fetchValueForKey(std::string(key));
  return v.isNumber() ? v.int64Value() : 0;
}

}  // namespace

// ---- the job --------------------------------------------------------------------------------------

FNCAnalyticsLogic::FNCAnalyticsLogic(std::shared_ptr<FNCSummaryInfo> summary, FNCRequestEnvironment env)
    : FNCCommonUploadLogic(env), summary_(std::move(summary)) {
  setShouldRetry(false);
}

int FNCAnalyticsLogic::persistType() const { return FNCPersistenceTypeAnalytics; }
std::string FNCAnalyticsLogic::vellCMDString() const { return std::to_string(FNCAnalyticRequestCMD); }

// Merges the stored package into a new one. The list is copied out first and is assigned at the
// end even when nothing was stored, since vellModel appends to it without checking.
std::shared_ptr<FNCUserInfoPackage> FNCAnalyticsLogic::userInfoPackage() {
  auto package = FNCUserInfoPackage::object();
  package->type = 1;
  Value stored = environment().theStore().fetchObjWithKey(persistFileKey(), persistType());
  Array list;
  if (auto p = stored.objectAs<FNCUserInfoPackage>()) {
    *package = *p;
    if (p->list) list = *p->list;
  }
  // Oldest first, so the trim below can cut from the front; equal start times keep their stored
  // order.
  std::stable_sort(list.begin(), list.end(),
                   [](const Value& a, const Value& b) { return startTimeOf(a) < startTimeOf(b); });
  // With three summaries over the maximum, dropped is 3 and the first three entries go. vellModel
  // appends the current summary after this, so a package can hold one more than the maximum.
  if (list.size() > kFNCMaxStoredSummaries) {
    const size_t count = list.size();
    const size_t dropped = count - kFNCMaxStoredSummaries;
    FNC_LOG_DEBUG("[Fennic][Debug] Summary infos count : %@ is %@ more than max : %@\nstart delete", count, dropped,
                  kFNCMaxStoredSummaries);
    FNC_LOG_DEBUG("[Fennic][Debug] Ignore Range : %@ \n Reportering Range : %@\n", rangeText(0, dropped),
                  rangeText(dropped, kFNCMaxStoredSummaries));
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  package->list = std::move(list);
  return package;
}

// Builds the package once and caches it. Without the cache a second call would read the store
// again and could count the current summary twice. The summary's start type replaces the default
// type of 1.
std::shared_ptr<FNCVellObjectV2> FNCAnalyticsLogic::vellModel() {
  if (package_) return package_;
  auto package = userInfoPackage();
  if (summary_) {
    package->type = summary_->startType;
    package->list->emplace_back(platform::ObjectRef(summary_));
  }
  FNCDevice& device = environment().theDevice();
  FNCBundle& bundle = environment().theBundle();
  package->deviceId = device.deviceIdentifier();
  package->proceName = bundle.processName();
  package->valueMap = Dictionary{
      {"A2", device.totalDiskSpace()},
      {"A1", device.totalMemeory()},
      {"A5", device.cpuArch()},
      {"A13", device.isJailBreak() ? "true" : "false"},
      {"A24", device.fullSystemVersion()},
      {"A23", bundle.fullBundleVersion()},
      {"F01", FNCHelper::isTheAppStoreEnvironment() ? "1" : "0"},
      {"C04_SDK_INFO", FNCHelper::componentInfos()},
      {"productIdentify", bundle.ciUUID()},
  };
  package_ = package;
  return package_;
}

// A job without a summary, or one for a cold start, uploads at once. A warm start needs enough
// collected records or enough time since launch.
bool FNCAnalyticsLogic::shouldUpload() const {
  if (!summary_ || summary_->coldStart) return true;
  FNCDataManager& store = environment().theStore();
  const uint64_t n = static_cast<uint64_t>(storedInteger(store, FNCPersistentEventRecordCount));
  const uint64_t t = static_cast<uint64_t>(storedInteger(store, FNCPersistentEventTimeInterval));
  // The count comes from the cached package, so it is 0 until vellModel has run.
  const size_t count = package_ && package_->list ? package_->list->size() : 0;
  // An unset record threshold reads as 0, and any count passes it.
  if (count >= n) {
    FNC_LOG_DEBUG("[Fennic][Debug] perform Upload >= %@ records", n);
    return true;
  }
  Value launch = store.fetchValueForKey(std::string(FNCPersistentLaunchTimeKey));
  if (launch.isNumber()) {
    // Timestamps are in milliseconds and the interval in seconds: an interval of 60 needs 60000 to
    // have passed. With no launch time stored, this test is skipped and the upload waits.
    const uint64_t passed = static_cast<uint64_t>(FNCHelper::currentTimeStamp() - launch.int64Value());
    if (passed >= t * 1000) {
      FNC_LOG_DEBUG("[Fennic][Debug] perform Upload > %@ seconds", t);
      return true;
    }
  }
  return false;
}

void FNCAnalyticsLogic::persistentSuccessed(bool success) {
  if (!success) FNC_LOG_ALWAYS("[Fennic][Error] Persistent analytics data failed");
}

void FNCAnalyticsLogic::reportSuccessed(bool success) {
  if (!success) FNC_LOG_ALWAYS("[Fennic][Error] Report analytics data failed");
  else FNC_LOG_DEBUG("[Fennic][Info] Report analytics data successed");
}

// ---- the module -----------------------------------------------------------------------------------

std::shared_ptr<FNCAnalyticsManager> FNCAnalyticsManager::sharedManager() {
  static std::shared_ptr<FNCAnalyticsManager> manager = create();  // lives for the process
  return manager;
}

// Instances must be owned by a shared_ptr, because the observers and the background task reach the
// module through weak_from_this.
std::shared_ptr<FNCAnalyticsManager> FNCAnalyticsManager::create(FNCAnalyticsEnvironment env) {
  return std::make_shared<FNCAnalyticsManager>(std::move(env));
}

// The base takes its store from env before env is moved into env_; center_ then reads env_, so
// env_ has to be initialised first.
FNCAnalyticsManager::FNCAnalyticsManager(FNCAnalyticsEnvironment env)
    : FNCAbstractModule(env.request.store),
      env_(std::move(env)),
      center_(env_.center ? *env_.center : platform::notify::NotificationCenter::defaultCenter()) {}

FNCAnalyticsManager::~FNCAnalyticsManager() {
  std::lock_guard g(observerLock_);
  if (lifecycleObserver_) center_.removeObserver(lifecycleObserver_);
  if (crashObserver_) center_.removeObserver(crashObserver_);
}

FNCLogicManager& FNCAnalyticsManager::logicManager() const {
  return env_.logicManager ? *env_.logicManager : FNCLogicManager::sharedManager();
}

// Does nothing when already enabled. The active time and the cold flag are set before recordEvent,
// whose background task reads both.
bool FNCAnalyticsManager::enableModule() {
  if (isEnabled()) return true;
  setJobFinished(false);
  {
    std::lock_guard g(observerLock_);
    // The callbacks hold a weak pointer, so the notification center doesn't keep the module alive
    // and a late notification finds nothing to call.
    std::weak_ptr<FNCAbstractModule> weak = weak_from_this();
    // A handle of 0 means not registered; the check keeps a second enable from adding the observer
    // twice.
    if (!lifecycleObserver_)
      lifecycleObserver_ = center_.addObserver(std::string(FNCApplicationLifecycleChangedNotification),
                                               [weak](const platform::notify::Notification& n) {
                                                 if (auto self = std::static_pointer_cast<FNCAnalyticsManager>(weak.lock()))
                                                   self->receivedEventNotification(n);
                                               });
    if (!crashObserver_)
      crashObserver_ = center_.addObserver(std::string(FNCAnalyticsCrashedNotification),
                                           [weak](const platform::notify::Notification&) {
                                             if (auto self = std::static_pointer_cast<FNCAnalyticsManager>(weak.lock()))
                                               self->applicationDidCrashed();
                                           });
  }
  // The job keeps its summaries in the analytics folder: that is where a new version's start
  // discards them.
  if (env_.request.theBundle().isVersionChanged())
    theStore().deleteFileWithKey(std::string(FNCPersistentUserInfoFileName), FNCPersistenceTypeAnalytics, false);
  const int64_t now = FNCHelper::currentTimeStamp();
  setLaunchTimestamp(now);
  setEnable(true);
  coldStart_ = true;
  // Marks the launch as already recorded, so a didBecomeActive that follows returns early and the
  // launch yields one summary, not two.
  inProgress_ = true;
  setActiveTimestamp(now);
  recordEvent();
  setJobFinished(true);
  return true;
}

bool FNCAnalyticsManager::disableModule() {
  {
    std::lock_guard g(observerLock_);
    if (lifecycleObserver_) center_.removeObserver(lifecycleObserver_);
    // Clearing the handle lets a later enableModule register the observer again.
    lifecycleObserver_ = 0;
  }
  setEnable(false);
  return true;
}

// Takes the event from the notification's own object, or from the shared environment info when the
// object is of another type. Codes outside 1 to 6 are ignored.
void FNCAnalyticsManager::receivedEventNotification(const platform::notify::Notification& n) {
  std::shared_ptr<const FNCEnvironmentInfo> info = n.object.objectAs<FNCEnvironmentInfo>();
  if (!info) info = FNCEnvironmentInfo::sharedInfo();
  if (!info) return;
  switch (info->lastEvent()) {
    case 1: didEnterBackgroundHandler(); break;
    case 2: willEnterForegroundHandler(); break;
    case 3: didFinishLaunchingHandler(); break;
    case 4: didBecomeActiveHandler(); break;
    case 5: willResignActiveHandler(); break;
    case 6: willTerminateHandler(); break;
    default: break;
  }
}

void FNCAnalyticsManager::didEnterBackgroundHandler() {
  FNC_LOG_DEBUG("[Fennic][Debug] \nFNCAnalyticsManager | lifecycle didEnterBackgroundHandler event\n");
  inProgress_ = false;
  coldStart_ = false;
}

void FNCAnalyticsManager::willEnterForegroundHandler() {
  FNC_LOG_DEBUG("[Fennic][Debug] \nFNCAnalyticsManager | lifecycle willEnterForegroundHandler event\n");
}

void FNCAnalyticsManager::didFinishLaunchingHandler() {
  FNC_LOG_DEBUG("[Fennic][Debug] \nFNCAnalyticsManager | lifecycle didFinishLaunchingHandler event\n");
}

// Acts only after the app has left the active state. The previous times are captured first, since
// setActiveTimestamp overwrites one and zeroes the other.
void FNCAnalyticsManager::didBecomeActiveHandler() {
  FNC_LOG_DEBUG("[Fennic][Debug] \nFNCAnalyticsManager | lifecycle didBecomeActiveHandler event\n");
  if (inProgress_) return;
  inProgress_ = true;
  recordPrevUseTime();
  setActiveTimestamp(FNCHelper::currentTimeStamp());
  recordEvent();
}

// Stamps the end of the active period. Clearing both flags makes the next activation record a new
// summary, as a warm start.
void FNCAnalyticsManager::willResignActiveHandler() {
  FNC_LOG_DEBUG("[Fennic][Debug] \nFNCAnalyticsManager | lifecycle willResignActiveHandler event\n");
  setInActiveTimestamp(FNCHelper::currentTimeStamp());
  inProgress_ = false;
  coldStart_ = false;
}

void FNCAnalyticsManager::willTerminateHandler() {
  FNC_LOG_DEBUG("[Fennic][Debug] \nFNCAnalyticsManager | lifecycle willTerminateHandler event\n");
  inProgress_ = false;
  coldStart_ = false;
  // An injected defaults object takes precedence over the standard one. A failed reset is only
  // logged, and termination goes on.
  auto defaults = env_.defaults ? env_.defaults : FNCHelper::standardUserDefaults();
  if (defaults) {
    if (auto reset = defaults->set(FNCPersistentExitedOnStartUpLimitKey, Value(int64_t(0))); !reset)
      FNC_LOG_ALWAYS("[Fennic][Warning] the start-up exit count was not reset: %@", reset.error());
  }
}

void FNCAnalyticsManager::applicationDidCrashed() {
  setInActiveTimestamp(FNCHelper::currentTimeStamp());
  theStore().saveValue(Value(lastSessionUseInfo()), std::string(FNCAnalyticsLastSessionUseInfo));
}

// Pairs the last active and inactive times: 1000 and 61000 give a used time of 60000, logged as 60
// seconds. The fields are zeroed first, so an incomplete or reversed pair leaves zeros, which
// lastSessionUseInfo takes as no data.
void FNCAnalyticsManager::recordPrevUseTime() {
  previousActive_ = 0;
  previousInActive_ = 0;
  previousUsedTime_ = 0;
  const int64_t active = activeTimestamp();
  const int64_t inactive = inActiveTimestamp();
  if (active != 0 && inactive != 0 && active < inactive) {
    previousActive_ = active;
    previousInActive_ = inactive;
    previousUsedTime_ = inactive - active;
    crashedLastSession_ = theStore().fetchValueForKey(std::string(FNCAnalyticsCrashedLastSession)).boolValue();
    FNC_LOG_DEBUG(
        "[Fennic][Debug] \nReocred Last Session Used Time:\npreviousActiveTimestamp %@\n previousInActiveTimestamp %@\n "
        "previousUsedTime %@\n crashedLastSession %@\n",
        active, inactive, double(inactive - active) / 1000.0, crashedLastSession_ ? "YES" : "NO");
    return;
  }
  FNC_LOG_DEBUG("[Fennic][Debug] %@ <= %@", inactive, active);
}

// Returns an empty dictionary unless recordPrevUseTime captured a full pair.
Dictionary FNCAnalyticsManager::lastSessionUseInfo() {
  Dictionary out;
  if (previousActive_ == 0 || previousInActive_ == 0 || previousUsedTime_ == 0) return out;
  // The delta shifts both ends but not the duration: with a delta of 50, 1000 and 61000 go out as
  // 1050 and 61050, and the used time stays 60000.
  const int64_t delta = storedInteger(theStore(), FNCTimeDeltaKey);
  const std::string session = std::to_string(previousActive_ + delta);
  out.set(Value("F02"), Value(session));
  out.set(Value("F03"), Value(std::to_string(previousInActive_ + delta)));
  out.set(Value("F05"), Value(std::to_string(int64_t(previousUsedTime_))));
  out.set(Value("F04"), Value(session));
  out.set(Value("F07"), Value(crashedLastSession_ ? "1" : "0"));
  return out;
}

// Returns null when there is nothing to record. A cold start is recorded even if the strategy is
// absent or has user info turned off; a warm start needs it enabled.
std::shared_ptr<FNCSummaryInfo> FNCAnalyticsManager::createSummaryInfo() {
  FNCDataManager& store = theStore();
  auto strategy = store.fetchValueForKey(std::string(FNCPersistentStrategy)).objectAs<FNCWexoStrategy>();
  // Read once, because a lifecycle handler may clear the flag while this runs in the background;
  // the start type and the cold field then agree.
  const bool cold = coldStart_;
  if (!((strategy && strategy->enableUserInfo) || cold)) {
    FNC_LOG_DEBUG("[Fennic][Debug] AppLifacycleManager | will not record start events because Reporter is disabled");
    return nullptr;
  }
  auto s = FNCSummaryInfo::object();
  s->startType = cold ? 1 : 2;
  s->coldStart = cold ? 1 : 0;
  s->startTime = FNCHelper::fixedTimestamp(activeTimestamp(), &store);
  // The session id is the corrected start time as text, and it is saved to the store as well as
  // put in the summary.
  s->sessionId = std::to_string(s->startTime);
  store.saveValue(Value(*s->sessionId), std::string(FNCAnalyticsSessionId));
  std::string user = store.fetchStringForKey(std::string(FNCTemporaryValueUserId));
  s->userId = user.empty() ? std::string("Unknown") : user;
  s->gatewayIp = store.fetchStringForKey(std::string(FNCPersistentGatewayIP));
  s->proceName = env_.request.theBundle().processName();
  s->valueMap = lastSessionUseInfo();
  return s;
}

// Builds the summary on a global queue, away from the caller. The weak pointer lets a module
// destroyed in the meantime drop the event.
void FNCAnalyticsManager::recordEvent() {
  std::weak_ptr<FNCAbstractModule> weak = weak_from_this();
  platform::dispatch::Queue::global().async([weak] {
    auto self = std::static_pointer_cast<FNCAnalyticsManager>(weak.lock());
    if (!self) return;
    auto summary = self->createSummaryInfo();
    if (!summary) return;
    FNC_LOG_DEBUG("[Fennic][Debug] \nFennicAppLifacycleManager | %@ will start logic with info : %@\n",
                  summary->coldStart ? "C" : "H", summary->description());
    self->startLogicWithSummaryInfo(summary);
  });
}

void FNCAnalyticsManager::startLogicWithSummaryInfo(const std::shared_ptr<FNCSummaryInfo>& summary) {
  logicManager().addLogic(std::make_shared<FNCAnalyticsLogic>(summary, env_.request));
  // Counts jobs handed over, whether or not they upload later.
  ++summariesStarted_;
}

// Returns the in-memory time, or loads it from the store when memory holds 0. Zero therefore means
// not loaded, and a time that is 0 in both places is looked up again on each call.
int64_t FNCAnalyticsManager::mirrored(std::atomic<int64_t>& field, std::string_view key) {
  if (int64_t v = field.load(); v != 0) return v;
  int64_t stored = storedInteger(theStore(), key);
  field = stored;
  return stored;
}

int64_t FNCAnalyticsManager::launchTimestamp() { return mirrored(launch_, FNCPersistentLaunchTimeKey); }
int64_t FNCAnalyticsManager::activeTimestamp() { return mirrored(active_, FNCPersistentActiveTimeKey); }
int64_t FNCAnalyticsManager::inActiveTimestamp() { return mirrored(inActive_, FNCPersistentInActiveTimeKey); }

// Zero is not written to the store, so the next getter call would bring the stored time back.
void FNCAnalyticsManager::setLaunchTimestamp(int64_t t) {
  launch_ = t;
  if (t != 0) theStore().persistValue(Value(t), std::string(FNCPersistentLaunchTimeKey));
}

void FNCAnalyticsManager::setActiveTimestamp(int64_t t) {
  active_ = t;
  if (t != 0) theStore().persistValue(Value(t), std::string(FNCPersistentActiveTimeKey));
  // A new active period has no end yet; a leftover inactive time must not be paired with it.
  setInActiveTimestamp(0);
}

void FNCAnalyticsManager::setInActiveTimestamp(int64_t t) {
  // Compares through the getter, so a time held only in the store is seen too. Setting 0 over it
  // must reach the store, or mirrored would load the old time again.
  if (inActiveTimestamp() == t) return;
  inActive_ = t;
  theStore().persistValue(Value(t), std::string(FNCPersistentInActiveTimeKey));
}

// The callback hands out the shared instance, so the registry and direct callers work on the same
// module.
void FNCRegisterAnalyticsModule(FNCModuleRegistry& registry) {
  registry.registerClass(FNCModuleClass::with("FNCAnalyticsManager", FNCAnalyticsManager::constructSelector(),
                                              [] { return FNCAnalyticsManager::sharedManager(); }));
}

}  // namespace fennic
