/*
 * Runs the SDK's life in the process: it decides whether a start may go ahead, copies the
 * configuration into the store, picks a strategy, builds the module list from both and switches
 * the modules on. A start goes through startWithAppId, loadStrategy, constructModules and start in
 * that order, since each step reads what the one before it left. Later strategy changes arrive as
 * store notifications and turn single modules on or off, while user reports are built on a global
 * queue and handed to the crash module. lock_ guards the flags, strategy, configuration and module
 * list; enabledLock_ guards only the list of enabled modules.
 */
#include "crashreport/core/FNCSDKManager.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/core/FNCConstants.h"
#include "crashreport/core/FNCCrashModuleInterface.h"
#include "crashreport/core/FNCCrashUserException.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCCallStack.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/env/FNCSettings.h"
#include "crashreport/logging/FNCLogMessage.h"
#include "crashreport/logging/FNCLogger.h"
#include "platform/dispatch/Queue.h"

namespace fennic {

using platform::Value;

namespace {

// Seconds in one day. Both the SDK-wide stamp and the per-module stamps block a start until they
// are older than this.
constexpr double kProtectionWindow = 86400;

// Guards gShared for both lazy creation and replacement. It is not recursive, so code run by the
// constructor must not call sharedManager().
std::mutex gSharedMutex;
std::shared_ptr<FNCSDKManager> gShared;

// Stamps are written and compared on this one time base; mixing in another epoch would break the
// window arithmetic.
double nowSince2001() { return platform::Date::now().secondsSinceReferenceDate; }

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Reads a switch from a number or from text. In text, leading blanks, one sign and zeros are
// skipped and the next character decides: " -007" stops at 7 and is true, "true" stops at t and is
// true, "000" and "NO" are false. Values of other types are false.
bool FNCBoolReading(const Value& value) {
  if (value.isNumber()) return value.boolValue();
  const std::string* s = value.asString();
  if (!s) return false;
  size_t i = 0;
  while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
  // Just one sign is skipped, so "--1" stops at the second minus and reads as false.
  if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
  while (i < s->size() && (*s)[i] == '0') ++i;
  // Reached at the end of the text by an empty string, blanks alone, or zeros such as "0".
  if (i >= s->size()) return false;
  const char c = (*s)[i];
  // Only this one character counts; whatever follows is ignored, so "1abc" is true.
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Hands the store's strategy notifications to the manager while it lives.
class FNCSDKManager::StrategySubscriber final : public FNCDataManagerKVOProtocol {
 public:
  // Holds the manager weakly because the manager owns this subscriber; a strong reference would
  // form a cycle and neither would be freed.
  explicit StrategySubscriber(std::weak_ptr<FNCSDKManager> manager) : manager_(std::move(manager)) {}
  void dataManagerNotifyValue(const Value& value, const std::string& key) override {
    // The lock keeps the manager alive for the whole call; once it is gone, notifications are
    // dropped silently.
    if (auto m = manager_.lock()) m->dataManagerNotifyValue(value, key);
  }

 private:
  std::weak_ptr<FNCSDKManager> manager_;
};

// ---- the manager and its collaborators -----------------------------------------------------------

FNCSDKManager& FNCSDKManager::sharedManager() {
  // The lock covers the check and the creation together, so two first callers cannot build two
  // managers.
  std::lock_guard g(gSharedMutex);
  if (!gShared) gShared = create();
  return *gShared;
}

// Replaces the shared manager and lets go of the previous one, so a reference obtained earlier
// from sharedManager() stays valid only while another owner holds that manager. Installing null
// makes the next sharedManager() call create a new one.
void FNCSDKManager::install(std::shared_ptr<FNCSDKManager> manager) {
  std::lock_guard g(gSharedMutex);
  gShared = std::move(manager);
}

// Managers have to be owned by a shared_ptr, because the strategy subscription and the report
// methods use weak_from_this(); without such an owner they would get an empty pointer and do
// nothing.
std::shared_ptr<FNCSDKManager> FNCSDKManager::create(FNCSDKManagerEnvironment environment) {
  return std::make_shared<FNCSDKManager>(std::move(environment));
}

// Fills in the process-wide collaborators the caller left out, so later code uses these four
// members without null checks. The store, bundle and device are resolved at each use instead.
FNCSDKManager::FNCSDKManager(FNCSDKManagerEnvironment environment) : env_(std::move(environment)) {
  if (!env_.defaults) env_.defaults = FNCHelper::standardUserDefaults();
  if (!env_.registry) env_.registry = &FNCModuleRegistry::shared();
  if (!env_.isDebuggerAttached) env_.isDebuggerAttached = [] { return FNCHelper::isDebuggerAttached(); };
  if (!env_.exitProcess) env_.exitProcess = [](int status) { std::exit(status); };
}

// Falls back to the shared instance on every call, so that instance is not touched until something
// first needs it.
FNCDataManager& FNCSDKManager::store() const { return env_.store ? *env_.store : FNCDataManager::sharedManager(); }
FNCBundle& FNCSDKManager::bundle() const { return env_.bundle ? *env_.bundle : FNCBundle::currentBundle(); }
FNCDevice& FNCSDKManager::device() const { return env_.device ? *env_.device : FNCDevice::currentDevice(); }

std::string FNCSDKManager::sdkVersion() { return std::string(FNCSDKVersion); }
std::string FNCSDKManager::userFriendlyVersion() { return std::string(FNCSDKUserFriendlyVersion); }

std::string FNCSDKManager::loggableDescription(const std::shared_ptr<const FNCWexoStrategy>& strategy) {
  // The security block prints its keys hidden (FNCWexoSecurity::description).
  return strategy ? strategy->description() : std::string("(null)");
}

// ---- state --------------------------------------------------------------------------------------

bool FNCSDKManager::isStarted() const {
  std::lock_guard g(lock_);
  return started_;
}

bool FNCSDKManager::inProgress() const {
  std::lock_guard g(lock_);
  return inProgress_;
}

bool FNCSDKManager::crashedOverFlow() const {
  std::lock_guard g(lock_);
  return crashedOverFlow_;
}

// Returns a copy, so callers can walk the list without holding the lock.
std::vector<std::shared_ptr<FNCModule>> FNCSDKManager::modules() const {
  std::lock_guard g(lock_);
  return modules_;
}

std::vector<std::shared_ptr<FNCModule>> FNCSDKManager::enabledModules() const {
  std::lock_guard g(enabledLock_);
  return enabledModules_;
}

std::shared_ptr<const FNCWexoStrategy> FNCSDKManager::strategy() const {
  std::lock_guard g(lock_);
  return strategy_;
}

// Swaps the whole object. Strategies are handed out as const, so readers holding the old one keep
// a consistent snapshot.
void FNCSDKManager::setStrategy(std::shared_ptr<const FNCWexoStrategy> strategy) {
  std::lock_guard g(lock_);
  strategy_ = std::move(strategy);
}

std::shared_ptr<const FNCSDKConfig> FNCSDKManager::config() const {
  std::lock_guard g(lock_);
  return config_;
}

// Marks the span in which a start is under way and mirrors it in the user defaults as a time
// stamp. If the process dies inside the span, the stamp survives and shouldEnableSDK finds it at
// the next launch.
void FNCSDKManager::setInProgress(bool inProgress) {
  std::lock_guard g(lock_);
  // Without a change nothing is written, so repeating the call does not renew the time of an
  // existing stamp.
  if (inProgress_ == inProgress) return;
  inProgress_ = inProgress;
  auto stamped = inProgress ? env_.defaults->set(FNCSelfProtectionStampKey, Value(nowSince2001()))
                            : env_.defaults->remove(FNCSelfProtectionStampKey);
  if (!stamped) FNC_LOG_ALWAYS("[Fennic][Warning] the self-protection stamp was not stored: %@", stamped.error());
}

// ---- the start sequence --------------------------------------------------------------------------

void FNCSDKManager::startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                                   std::shared_ptr<const FNCSDKConfig> config) {
  // A repeated start must leave before the exit counter is touched, or it would be counted as
  // another launch.
  if (isStarted()) {
    FNC_LOG_DEBUG("[Fennic][Info] has started!");
    return;
  }
  // An app id is required and must have a length of at least 2; a refused call changes no stored
  // state.
  if (!appId || FNCUTF16Length(*appId) < 2) {
    FNC_LOG_DEBUG("[Fennic][Info] inavlid params!");
    return;
  }
  // A missing configuration becomes one with every switch off, so the code below can read config
  // without checks.
  if (!config) config = std::make_shared<const FNCSDKConfig>();

  // Crash-on-start counter: starts that have not lived 5 s.
  const int64_t count = env_.defaults->integer(FNCPersistentExitedOnStartUpLimitKey);
  FNC_LOG_DEBUG("[Fennic][Info] crashCount = %ld", count);
  // With launches that each end within 5 s, the counter reads 0, 1, 2 and then 3, so the fourth
  // launch in a row sets the flag. The flag alone does not stop the start; it is only exposed
  // through crashedOverFlow().
  if (static_cast<uint64_t>(count) >= 3) {
    std::lock_guard g(lock_);
    crashedOverFlow_ = true;
  }
  // Counted before any further start work, so that a crash in that work is already included at the
  // next launch.
  if (auto counted = env_.defaults->set(FNCPersistentExitedOnStartUpLimitKey, Value(int64_t(count + 1))); !counted)
    FNC_LOG_ALWAYS("[Fennic][Warning] the start-up exit count was not stored: %@", counted.error());
  // The delayed block captures the defaults rather than the manager, so the reset happens even if
  // the manager has been released by then.
  auto defaults = env_.defaults;
  platform::dispatch::Queue::main().after(platform::clock::seconds(5), [defaults] {
    if (auto reset = defaults->set(FNCPersistentExitedOnStartUpLimitKey, Value(int64_t(0))); !reset)
      FNC_LOG_ALWAYS("[Fennic][Warning] the start-up exit count was not reset: %@", reset.error());
  });

  // The counter above has already been raised and its reset scheduled when the start is refused
  // here; started_ stays false, so a later call may try again.
  if (!shouldEnableSDK(appId)) {
    FNC_LOG_ALWAYS("[Fennic][Error] will not start sdk this time!");
    return;
  }
  // Must come before the work it protects: from here until start() has tried the modules, a crash
  // leaves the stamp behind.
  setInProgress(true);
  {
    // Set together under one lock, so a reader taking the lock never finds the manager marked as
    // started by this call without its configuration.
    std::lock_guard g(lock_);
    started_ = true;
    config_ = config;
  }

  // Logging is set up before the store and the modules are used, so that their messages already
  // follow the configured level.
  FNCConstants::enableDebugLog(config->debugMode);
  FNCLogger::initLogger(config->customizedLogLevelReport, config->debugMode);

  store().saveValue(Value(*appId), Value(std::string(FNCTemporaryValueAppId)), false,
                    [](const std::optional<platform::Error>& e) {
                      if (e) FNC_LOG_ALWAYS("[Fennic][Error] persist appid error : %@", e->localizedDescription());
                    });
  store().saveValue(Value(std::to_string(FNCHelper::currentTimeStamp())), std::string(FNCTemporaryValueSDKStartTime));

  // The channel only has to be present, so an empty one is passed on; the version below must also
  // be non-empty.
  if (config->channel) bundle().setCustomizedChannel(*config->channel);
  if (nonEmpty(config->version)) bundle().setCustomizedVersion(*config->version);

  if (nonEmpty(config->deviceIdentifier))
    store().saveValue(Value(*config->deviceIdentifier), Value(std::string(FNCPersistentDeviceId)), false,
                      [](const std::optional<platform::Error>& e) {
                        if (e) FNC_LOG_ALWAYS("[Fennic][Error] persist device id error : %@", e->localizedDescription());
                      });
  if (nonEmpty(config->applicationGroupIdentifier))
    store().saveValue(Value(*config->applicationGroupIdentifier),
                      Value(std::string(FNCTemporaryValueApplicationGroupIdentifier)), false,
                      [](const std::optional<platform::Error>& e) {
                        if (e)
                          FNC_LOG_ALWAYS("[Fennic][Error] persist applicationGroupIdentifier error : %@",
                                         e->localizedDescription());
                      });

  setCrashRequestURL(config->crashServerUrl);
  if (developmentDevice) device().setDevelopmentDevice(true);
  // The filter is given to the crash module before start() enables it, so it is in place when the
  // module begins to work.
  if (auto crash = crashModule()) crash->setExcludeModuleFilter(config->excludeModuleFilter);

  // The strategy must be set before constructModules, which reads its enable flag and value map to
  // choose the modules.
  loadStrategy();
  FNC_LOG_DEBUG("[Fennic][Debug] self.stratety: %@", loggableDescription(strategy()));
  constructModules();
  start();
}

// Decides whether this launch may start the SDK. An attached debugger wins over everything, then a
// changed SDK version, and only then does a stamp left by an unfinished start count. No stamp
// means yes.
bool FNCSDKManager::shouldEnableSDK(const std::optional<std::string>&) {
  if (env_.isDebuggerAttached()) return true;
  // A stamp left under another SDK version does not block this one; the new version is stored so
  // that the exception applies to a single launch.
  if (auto stored = env_.defaults->string(FNCLastSDKVersionKey); stored && *stored != sdkVersion()) {
    if (auto written = env_.defaults->set(FNCLastSDKVersionKey, Value(sdkVersion())); !written)
      FNC_LOG_ALWAYS("[Fennic][Warning] the SDK version was not stored: %@", written.error());
    FNC_LOG_DEBUG("[Fennic][Debug] SDK ver changed");
    return true;
  }
  Value stamp = env_.defaults->object(FNCSelfProtectionStampKey);
  if (!stamp.isNull()) {
    const double then = stamp.doubleValue();
    const double now = nowSince2001();
    // A stamp 90000 s old lets the start through, one 3600 s old refuses it, and exactly 86400 s
    // still refuses. An expired stamp is not removed here; the start that follows overwrites it
    // and clears it at the end.
    if (now - then > kProtectionWindow) {
      FNC_LOG_DEBUG("[Fennic][Debug] enable sdk last exception time : %@ now: %@ Interval : %@", then, now, now - then);
      return true;
    }
    FNC_LOG_DEBUG("[Fennic][Debug] SDK self protection ! ! ! will not start this time");
    return false;
  }
  return true;
}

// Null and empty addresses are refused with a log line, so the address already in the store stays
// in force. Nothing else about the address is checked.
void FNCSDKManager::setCrashRequestURL(const std::optional<std::string>& url) {
  if (!nonEmpty(url)) {
    FNC_LOG_ALWAYS("[Fennic][Error] setCrashRequestURL can't be nil");
    return;
  }
  store().saveValue(Value(*url), std::string(FNCCrashRequestURL));
  FNC_LOG_DEBUG("[Fennic][Debug] setCrashRequestURL: %@ has been set", *url);
}

void FNCSDKManager::setStrategyRequestURL(const std::optional<std::string>& url) {
  if (!nonEmpty(url)) {
    FNC_LOG_ALWAYS("[Fennic][Error] setStrategyRequestURL can't be nil");
    return;
  }
  store().saveValue(Value(*url), std::string(FNCStrategyRequestURL));
  FNC_LOG_DEBUG("[Fennic][Debug] setStrategyRequestURL: %@ has been set", *url);
}

// Builds the strategy used when the store holds none: everything enabled, with addresses and keys
// from the current settings. The value map uses the text "1", which FNCBoolReading reads as true.
std::shared_ptr<FNCWexoStrategy> FNCSDKManager::defaultStrategy() const {
  const FNCSettings settings = FNCSettings::current();
  auto s = std::make_shared<FNCWexoStrategy>();
  s->enable = 1;
  s->enableUserInfo = 1;
  s->enableQuery = 1;
  s->strategylastUpdateTime = 0;
  s->url = settings.httpRequestUrl();
  s->expUrl = settings.httpRequestUrl();
  s->httpsUrl = settings.tlsRequestUrl();
  s->httpsExpUrl = settings.tlsRequestUrl();
  s->valueMap = platform::Dictionary{{"B1", "1"}, {"B2", "1"}};
  s->security = std::make_shared<FNCWexoSecurity>();
  s->security->encKey = settings.encKey;
  s->security->encPubKey = settings.strategyKey;
  s->eventRecordCount = 0;
  s->eventTimeInterval = 60;
  return s;
}

// Takes the stored strategy if there is one. Otherwise it sets the default at once, so the start
// can continue without waiting, and then saves it and subscribes to later changes.
void FNCSDKManager::loadStrategy() {
  Value stored = store().fetchValueForKey(std::string(FNCPersistentStrategy));
  if (auto s = stored.objectAs<FNCWexoStrategy>()) {
    setStrategy(s);
    FNC_LOG_DEBUG("[Fennic][Debug] load strategy from kv");
    return;
  }
  FNC_LOG_DEBUG("[Fennic][Debug] load default strategy");
  std::shared_ptr<const FNCWexoStrategy> fallback = defaultStrategy();
  setStrategy(fallback);
  // The manager keeps the subscriber alive through subscriber_; the completion below holds it only
  // weakly, so a pending save does not prolong its life.
  if (!subscriber_) subscriber_ = std::make_shared<StrategySubscriber>(weak_from_this());
  std::weak_ptr<StrategySubscriber> subscriber = subscriber_;
  // The completion captures this plain pointer, so the store has to outlive the save.
  FNCDataManager* s = &store();
  s->saveValue(Value(fallback), Value(std::string(FNCPersistentStrategy)), true,
               [s, subscriber](const std::optional<platform::Error>& e) {
                 if (e) {
                   FNC_LOG_ALWAYS("[Fennic][Error] %@", e->description());
                   return;
                 }
                 // The subscription is made only after a successful save, and not at all if the
                 // manager and its subscriber have gone meanwhile.
                 if (auto sub = subscriber.lock()) s->addSubscriber(sub, std::string(FNCPersistentStrategy));
               });
}

std::vector<std::string> FNCSDKManager::basicModules() { return {"FNCReachability", "FNCEnvironmentInfo"}; }

// Wraps whatever the registry returns for the name. A wrapper without a class is harmless in the
// list, because toggleModule checks for it and returns false.
std::shared_ptr<FNCModule> FNCSDKManager::moduleWithClassName(std::string_view className) const {
  return std::make_shared<FNCModule>(env_.registry->classNamed(className));
}

// Applies the one-day rule to a single module, whose stamp is stored under its class name. A
// missing or non-numeric stamp allows the module; a numeric one blocks it until more than 86400 s
// have passed.
bool FNCSDKManager::shouldEnableModule(std::string_view className) {
  Value stamp = store().fetchValueForKey(std::string(className));
  if (!stamp.isNumber()) {
    FNC_LOG_DEBUG("[Fennic][Debug] enable module : %@ last exception time : %@", std::string(className), stamp);
    return true;
  }
  const double then = stamp.doubleValue();
  const double now = nowSince2001();
  if (now - then > kProtectionWindow) {
    FNC_LOG_DEBUG("[Fennic][Debug] enable module : %@ last exception time : %@ now: %@ Interval : %@",
                  std::string(className), then, now, now - then);
    return true;
  }
  FNC_LOG_DEBUG("[Fennic][Debug] disable module : %@ last exception time : %@ now: %@", std::string(className), then,
                now);
  return false;
}

// Turns strategy and configuration into the ordered module list that start() walks. The basic
// modules are listed unconditionally, while each other one must first pass shouldEnableModule.
void FNCSDKManager::constructModules() {
  std::vector<std::string> names = basicModules();
  auto strategy = this->strategy();
  auto config = this->config();
  if (!config) config = std::make_shared<const FNCSDKConfig>();
  // Returns whether the name was taken, so the caller can tell a listed module from one held back
  // by its stamp.
  auto add = [&](std::string_view name) {
    if (!shouldEnableModule(name)) return false;
    names.emplace_back(name);
    return true;
  };
  add(FNCAnalyticsManagerClassName);
  if (strategy && strategy->enable) {
    if (add(FNCCrashManagerClassName)) FNC_LOG_DEBUG("[Fennic][Debug] add module crash");
    // The monitor needs consent from both sides: B1 in the strategy and monitorEnabled in the
    // configuration. It is also nested under the strategy's enable flag, so a disabled strategy
    // leaves it out whatever B1 says.
    const bool b1 = strategy->valueMap && FNCBoolReading((*strategy->valueMap)["B1"]);
    if (b1 && config->monitorEnabled) add(FNCMainRunloopMonitorManagerClassName);
  }
  if (config->viewControllerTrackingEnable) add(FNCVospelTrackerClassName);
  if (config->unexpectedTerminatingDetectionEnable) {
    add(FNCMemoryMonitorManagerClassName);
    add(FNCUnexpectedExitManagerClassName);
  }
  platform::Array shown;
  for (const auto& n : names) shown.emplace_back(n);
  FNC_LOG_DEBUG("[Fennic][Debug] moduleNames:%@", Value(shown));
  std::vector<std::shared_ptr<FNCModule>> built;
  // Built outside the lock, which is then held only for the swap.
  for (const auto& n : names) built.push_back(moduleWithClassName(n));
  std::lock_guard g(lock_);
  modules_ = std::move(built);
}

// Enables the listed modules in order, at most once per manager however many threads call it.
// Callers arriving meanwhile wait until the first run ends, so a module must not call start() from
// its own enableModule().
void FNCSDKManager::start() {
  FNC_LOG_DEBUG("[Fennic][Info] start!");
  std::call_once(moduleStart_, [this] {
    {
      std::lock_guard g(lock_);
      started_ = true;
    }
    for (const auto& module : modules()) {
      bool already = false;
      {
        // Equality is by isEqual and not by pointer, since separate wrappers can stand for the
        // same module. The lock is released before toggleModule, so module code runs without it.
        std::lock_guard g(enabledLock_);
        already = std::any_of(enabledModules_.begin(), enabledModules_.end(),
                              [&](const auto& m) { return m->isEqual(*module); });
      }
      if (already) continue;
      // A module that fails is logged and left out of the enabled list, and the loop goes on with
      // the next.
      if (toggleModule(module, true)) {
        std::lock_guard g(enabledLock_);
        enabledModules_.push_back(module);
      } else {
        FNC_LOG_DEBUG("[Fennic][Debug] enable module error [ %@ ]", module->moduleName());
      }
    }
    // Reached only when each module has been tried, including those that returned false. This
    // removes the stamp, so the next launch is not held back.
    setInProgress(false);
  });
}

void FNCSDKManager::stop() {
  FNC_LOG_DEBUG("[Fennic][Info] stop!");
  if (!isStarted()) return;
  // Walks a copy, because toggleModule erases the entry from enabledModules_ and takes
  // enabledLock_ itself.
  for (const auto& module : enabledModules()) toggleModule(module, false);
  {
    std::lock_guard g(enabledLock_);
    enabledModules_.clear();
  }
  std::lock_guard g(lock_);
  started_ = false;
}

// Resolves the module's instance through its class's construct selector and enables or disables
// it. A missing wrapper, class, selector, method or instance gives false without a log line.
// Enabling does not add to enabledModules_, that is left to the caller, whereas disabling removes
// the entry here.
bool FNCSDKManager::toggleModule(const std::shared_ptr<FNCModule>& module, bool enable) {
  if (!module || !module->className()) return false;
  const FNCModuleClass& cls = *module->className();
  if (cls.constructSelector.empty()) return false;
  auto method = cls.classMethods.find(cls.constructSelector);
  if (method == cls.classMethods.end() || !method->second) return false;
  std::shared_ptr<FNCAbstractModule> instance = method->second();
  if (!instance) return false;
  const char* action = enable ? "enable" : "disable";
  // The instance can veto being enabled, but it is not asked when it is being disabled.
  if (enable && !instance->shouldEnable()) {
    FNC_LOG_DEBUG("[Fennic][Debug] Module Manager : cannot %@ [ %@ ] cause shouldEnable = NO", action,
                  module->moduleName());
    return false;
  }
  FNC_LOG_DEBUG("[Fennic][Debug] Module Manager : start %@ [ %@ ]", action, module->moduleName());
  const bool done = enable ? instance->enableModule() : instance->disableModule();
  // The entry is removed even when disableModule() returned false.
  if (!enable) {
    std::lock_guard g(enabledLock_);
    std::erase_if(enabledModules_, [&](const auto& m) { return m->isEqual(*module); });
  }
  if (done) FNC_LOG_DEBUG("[Fennic][Debug] Module Manager : %@ [ %@ ] successed", action, module->moduleName());
  else FNC_LOG_ALWAYS("[Fennic][Error] Module Manager : %@ [ %@ ] failed", action, module->moduleName());
  return done;
}

bool FNCSDKManager::hasEnabledModule(std::string_view className) const { return findModuleWithClass(className) != nullptr; }

// Entries are matched by class name, and the result is null when the class is not among the
// enabled ones.
std::shared_ptr<FNCModule> FNCSDKManager::findModuleWithClass(std::string_view className) const {
  std::lock_guard g(enabledLock_);
  for (const auto& m : enabledModules_)
    if (m->className() && m->className()->name == className) return m;
  return nullptr;
}

// Brings the crash module and the main run loop monitor in line with a new strategy. Other modules
// are not touched, and a null strategy changes nothing.
void FNCSDKManager::updateModule(const std::shared_ptr<const FNCWexoStrategy>& strategy) {
  FNC_LOG_DEBUG("[Fennic][Debug] update module with strategy : %@", loggableDescription(strategy));
  if (!strategy) return;
  if (strategy->enable && !hasEnabledModule(FNCCrashManagerClassName))
    toggleModule(moduleWithClassName(FNCCrashManagerClassName), true);
  else if (!strategy->enable)
    toggleModule(moduleWithClassName(FNCCrashManagerClassName), false);

  const bool b1 = strategy->valueMap && FNCBoolReading((*strategy->valueMap)["B1"]);
  const bool monitorOn = hasEnabledModule(FNCMainRunloopMonitorManagerClassName);
  auto config = this->config();
  if (config && config->monitorEnabled) {
    // Skipped only if the monitor is wanted and already on. With B1 true and the monitor off it is
    // enabled; with B1 false it is disabled whether or not it is listed as on.
    if (!(b1 && monitorOn)) toggleModule(moduleWithClassName(FNCMainRunloopMonitorManagerClassName), b1);
  } else if (!b1) {
    // When the configuration does not ask for the monitor, the strategy can only switch it off and
    // B1 being true has no effect.
    toggleModule(moduleWithClassName(FNCMainRunloopMonitorManagerClassName), false);
  }
}

// Takes over a strategy saved in the store: repairs its addresses, compares it with the one in use
// and, if it differs, sets it and updates the modules. Other keys and values that are not
// strategies are only logged.
void FNCSDKManager::dataManagerNotifyValue(const Value& value, const std::string& key) {
  auto incoming = value.objectAs<FNCWexoStrategy>();
  FNC_LOG_DEBUG("=========================KVO==========================");
  FNC_LOG_DEBUG("[Fennic][Debug] %@ : %@", key, incoming ? loggableDescription(incoming) : value.description());
  FNC_LOG_DEBUG("=========================KVO==========================");
  if (key != FNCPersistentStrategy || !incoming) return;
  auto current = strategy();
  // The stored object stays as it was sent; the one in use gets the repaired addresses.
  auto repaired = std::make_shared<FNCWexoStrategy>(*incoming);
  auto startsWith = [](const std::optional<std::string>& s, std::string_view prefix) { return s && s->starts_with(prefix); };
  if (current) {
    // An address without the expected prefix, missing ones included, is replaced by the one in
    // use. The first pair accepts "http" and therefore also "https"; the second pair insists on
    // "https". If no strategy is in use yet, the addresses stay as sent.
    if (!startsWith(repaired->url, "http")) repaired->url = current->url;
    if (!startsWith(repaired->expUrl, "http")) repaired->expUrl = current->expUrl;
    if (!startsWith(repaired->httpsUrl, "https")) repaired->httpsUrl = current->httpsUrl;
    if (!startsWith(repaired->httpsExpUrl, "https")) repaired->httpsExpUrl = current->httpsExpUrl;
  }
  // Compared after the repair, so a strategy that differs only in unusable addresses counts as
  // unchanged and toggles no module.
  if (current && current->isEqual(*repaired)) return;
  setStrategy(repaired);
  updateModule(repaired);
}

// ---- user values ----------------------------------------------------------------------------------

void FNCSDKManager::setUserInfo(const Value& userId) {
  // Only the type is checked, so an empty string is accepted and stored.
  if (!userId.isString()) {
    FNC_LOG_ALWAYS("[Fennic][Error] userid can't be nil");
    return;
  }
  store().saveValue(userId, std::string(FNCTemporaryValueUserId));
  FNC_LOG_DEBUG("[Fennic][Debug] Userid: %@ has been set", userId);
}

std::string FNCSDKManager::getUserInfo() { return store().fetchStringForKey(std::string(FNCTemporaryValueUserId)); }

void FNCSDKManager::setTag(uint64_t tag) {
  store().saveValue(Value(static_cast<unsigned long long>(tag)), std::string(FNCTemporaryValueTag));
  FNC_LOG_DEBUG("[Fennic][Info] Tag: %@ has been set", static_cast<unsigned long long>(tag));
}

uint64_t FNCSDKManager::currentTag() {
  return store().fetchValueForKey(std::string(FNCTemporaryValueTag)).uint64Value();
}

// Adds one entry to the dictionary of user values. The lock spans reading, changing and saving,
// since two calls at once could otherwise each save their own copy and lose the other's entry.
void FNCSDKManager::setUserValue(const std::optional<std::string>& value, const std::optional<std::string>& key) {
  std::lock_guard g(lock_);
  if (!nonEmpty(key) || !nonEmpty(value)) return;
  // The limits are inclusive: a key of 64 and a value of 512 pass, 65 or 513 do not. The prefix
  // added below is not counted.
  if (FNCUTF16Length(*key) > 64 || FNCUTF16Length(*value) > 512) {
    FNC_LOG_ALWAYS("[Fennic][Error] Invalide string out of limit length[64, 512] for [%@ : %@]", *key, *value);
    return;
  }
  Value stored = store().fetchValueForKey(std::string(FNCTemporaryValueUserKeyValue));
  platform::Dictionary values = stored.asDictionary() ? *stored.asDictionary() : platform::Dictionary();
  // The prefix becomes part of the stored key, so allUserValues() returns the keys with it.
  values.set(Value(std::string(FNCUserKeyValuePrefix) + *key), Value(*value));
  store().saveValue(Value(std::move(values)), std::string(FNCTemporaryValueUserKeyValue));
  FNC_LOG_DEBUG("[Fennic][Info] [%@:%@] has been set", *key, *value);
}

// Returns a copy, empty when nothing has been stored under the key yet.
platform::Dictionary FNCSDKManager::allUserValues() {
  Value stored = store().fetchValueForKey(std::string(FNCTemporaryValueUserKeyValue));
  return stored.asDictionary() ? *stored.asDictionary() : platform::Dictionary();
}

// Sets the version on the bundle for this process and also persists it in the store; a null or
// empty version leaves both as they are.
void FNCSDKManager::updateAppVersion(const std::optional<std::string>& version) {
  if (!nonEmpty(version)) return;
  bundle().setCustomizedVersion(*version);
  store().persistValue(Value(*version), std::string(FNCPersistentAppVersion));
}

std::string FNCSDKManager::deviceIdentify() { return device().deviceIdentifier(); }

// ---- reports ------------------------------------------------------------------------------------

std::optional<std::vector<std::string>> FNCSDKManager::fixCallStackSymbols(
    const std::optional<std::vector<std::string>>& lines, size_t skip) {
  // Drops the first skip lines and renumbers the rest from 0. There is no result when skip is 0 or
  // would leave no line. With skip 2, the lines "0 a", "1 b", "2 c", "3 d" become "0 c", "1 d".
  if (!lines || lines->empty() || skip == 0 || skip >= lines->size()) return std::nullopt;
  // A line that starts with its frame number and one blank gets its new number.
  auto numberLength = [](const std::string& line) -> size_t {
    // Returns the length of the number plus one blank, or 0 when the line does not begin that way.
    // For "12 main" that is 3, so the text kept is "main"; further blanks used for alignment stay
    // in the text.
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == 0 || digits == line.size() || !std::isspace(static_cast<unsigned char>(line[digits]))) return 0;
    return digits + 1;
  };
  std::vector<std::string> out;
  for (size_t i = skip; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    // Empty lines are left out before numbering, and because the number is the size of the output,
    // no gap appears.
    if (line.empty()) continue;
    if (size_t n = numberLength(line))
      out.push_back(std::to_string(out.size()) + " " + line.substr(n));
    else
      out.push_back(line);
  }
  return out;
}

// Finds the crash module through the registry whether or not it is enabled. The result is null if
// the class is not registered, its construct method is missing, or the instance does not implement
// the interface.
std::shared_ptr<FNCCrashModuleInterface> FNCSDKManager::crashModule() const {
  auto cls = env_.registry->classNamed(FNCCrashManagerClassName);
  if (!cls || cls->constructSelector.empty()) return nullptr;
  auto method = cls->classMethods.find(cls->constructSelector);
  if (method == cls->classMethods.end() || !method->second) return nullptr;
  return std::dynamic_pointer_cast<FNCCrashModuleInterface>(method->second());
}

// Passes the finished exception to the crash module and, if asked, ends the process with status 0
// after 3 s.
void FNCSDKManager::handToCrashModule(const std::shared_ptr<FNCCrashUserException>& exception, bool terminateApp) {
  if (terminateApp) {
    // The exit is scheduled before the report, so it comes even if there is no crash module or
    // reporting takes long. It runs on the main queue and so depends on that queue being served.
    auto exitProcess = env_.exitProcess;
    platform::dispatch::Queue::main().after(platform::clock::seconds(3), [exitProcess] { exitProcess(0); });
  }
  if (auto crash = crashModule()) crash->reportUserException(exception);
  else FNC_LOG_DEBUG("[Fennic][Debug] no crash module: user exception %@ dropped", exception->exceptionName());
}

void FNCSDKManager::reportCustomizedException(uint64_t category, const std::optional<std::string>& name,
                                              const std::optional<std::string>& reason,
                                              const std::optional<std::vector<std::string>>& callStack,
                                              const std::optional<platform::Dictionary>& extraInfo, bool terminateApp) {
  if (!FNCCrashUserException::isSupportedCategory(category)) {
    FNC_LOG_ALWAYS("[Fennic][Warning] Unsupported exception category %@, please set the valide "
                   "category(Cocoa=3,CSharp=4,JS=5,Lua=6) to report exception",
                   static_cast<unsigned long long>(category));
    return;
  }
  // Taken here on the caller's thread, because inside the block below the stack would be that of
  // the queue's worker. The first two lines are dropped.
  auto threadStack = fixCallStackSymbols(FNCCallStackSymbols(), 2);
  std::weak_ptr<FNCSDKManager> weak = weak_from_this();
  // The arguments are captured by value, since the caller's references may be gone when the block
  // runs. The manager is held weakly, so a report still waiting when it is released is dropped.
  platform::dispatch::Queue::global().async([weak, category, name, reason, callStack, extraInfo, terminateApp,
                                             threadStack] {
    auto self = weak.lock();
    if (!self) return;
    auto e = FNCCrashUserException::exceptionWithCategory(category, name);
    // A non-empty stack from the caller wins; the captured one is used only when there is none.
    if (callStack && !callStack->empty()) e->userCallStack = *callStack;
    else if (threadStack) e->userCallStack = *threadStack;
    if (reason) e->reason = *reason;
    if (extraInfo) e->extraInfo = *extraInfo;
    self->handToCrashModule(e, terminateApp);
  });
}

void FNCSDKManager::reportException(const FNCException& exception, const std::optional<std::string>&,
                                    const std::optional<platform::Dictionary>&) {
  std::optional<std::vector<std::string>> stack;
  // The current stack is taken only when the exception brings no symbols of its own, for example
  // because it was never thrown.
  if (exception.callStackSymbols.empty()) stack = fixCallStackSymbols(FNCCallStackSymbols(), 2);
  std::weak_ptr<FNCSDKManager> weak = weak_from_this();
  platform::dispatch::Queue::global().async([weak, exception, stack] {
    auto self = weak.lock();
    if (!self) return;
    auto e = FNCCrashUserException::exceptionWithException(exception);
    if (stack) e->userCallStack = *stack;
    self->handToCrashModule(e, false);
  });
}

void FNCSDKManager::reportError(const platform::Error& error, const std::optional<std::string>&,
                                const std::optional<platform::Dictionary>&) {
  // Captured before the switch to the global queue, as in the other report methods, so that the
  // stack shows who reported the error.
  auto stack = fixCallStackSymbols(FNCCallStackSymbols(), 2);
  std::weak_ptr<FNCSDKManager> weak = weak_from_this();
  platform::dispatch::Queue::global().async([weak, error, stack] {
    auto self = weak.lock();
    if (!self) return;
    auto e = FNCCrashUserException::exceptionWithError(error);
    if (stack) e->userCallStack = *stack;
    self->handToCrashModule(e, false);
  });
}

}  // namespace fennic
