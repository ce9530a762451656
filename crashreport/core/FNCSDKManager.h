// The SDK manager: the start sequence, the server strategy, the module list and its enabling, the
// user values and the report calls behind the public class.
//
// Start (startWithAppId, on the caller's thread, synchronously): once per manager; an identifier
// of at least 2 characters; the crash-on-start counter ("com.veltrano.fennic.exitedonstartUplimitkey":
// three or more starts in a row that did not live 5 s set crashedOverFlow; +1 now, back to 0 after
// 5 s on the main queue); the self-protection rule (below); then the self-protection stamp, the
// debug switch and the logging hub, the start's key-value entries, the bundle's channel and
// version, the crash module's exclusion filter, the strategy (stored, else the default one, stored
// and then subscribed to), the module list and the module start, after which the stamp goes.
//
// Self-protection (the first rule that applies): a debugger is attached - start; the stored SDK
// version ("com.veltrano.fennic.sdkVer") differs from this one - store this one and start (the key
// is never created); a stamp ("com.veltrano.fennic.sdk", seconds since 2001) lies more than 86400 s
// in the past - start, otherwise (a stamp within the day, or in the future) refuse; no stamp - start.
// The stamp is present from the accepted start until its modules have been started, so a process
// that dies in between keeps the SDK off for a day (tests remove it with the key above).
//
// Modules come from the module table (FNCModuleRegistry): the basic ones (FNCReachability,
// FNCEnvironmentInfo) always; FNCAnalyticsManager; with the strategy's enable FNCCrashManager and,
// with the value "B1" true and monitorEnabled, FNCMainRunloopMonitorManager; with
// viewControllerTrackingEnable FNCVospelTracker; with unexpectedTerminatingDetectionEnable
// FNCMemoryMonitorManager and FNCUnexpectedExitManager. All but the basic ones are left out while an
// unfinished-job stamp of theirs is younger than 86400 s.
//
// Strategy changes (while subscribed, i.e. after a first start that stored the default strategy)
// arrive on the storing thread: the new strategy's addresses are repaired from the current one,
// and a strategy that is not equal to the current one (another update time) becomes current and
// switches the crash module and the stall monitor. Every enabling reaches the module's enableModule,
// so a crash module switched off by one strategy is installed again by a later one.
//
// Strategy descriptions in the log never show the strategy's keys.
//
// Each manager stands for one process: tests build one per simulated launch over a store and a
// defaults file of their own; sharedManager() is the installed one (install()), else one on the
// process's shared store, standard defaults and module table.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/core/FNCException.h"
#include "crashreport/core/FNCModule.h"
#include "crashreport/core/FNCModuleRegistry.h"
#include "crashreport/core/FNCSDKConfig.h"
#include "crashreport/model/FNCWireModel.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/defaults/UserDefaults.h"

namespace fennic {

class FNCBundle;
class FNCDevice;
class FNCCrashModuleInterface;

inline constexpr std::string_view FNCPersistentExitedOnStartUpLimitKey = "com.veltrano.fennic.exitedonstartUplimitkey";
inline constexpr std::string_view FNCSelfProtectionStampKey = "com.veltrano.fennic.sdk";
inline constexpr std::string_view FNCLastSDKVersionKey = "com.veltrano.fennic.sdkVer";
inline constexpr std::string_view FNCTemporaryValueAppId = "com.veltrano.fennic.appid";
inline constexpr std::string_view FNCTemporaryValueSDKStartTime = "com.veltrano.fennic.sdkstarttime";
inline constexpr std::string_view FNCTemporaryValueApplicationGroupIdentifier =
    "com.veltrano.fennic.applicationGroupIdentifier";
inline constexpr std::string_view FNCCrashRequestURL = "FNCCrashRequestURL";
inline constexpr std::string_view FNCStrategyRequestURL = "FNCStrategyRequestURL";
inline constexpr std::string_view FNCPersistentStrategy = "com.veltrano.fennic.strategy";
inline constexpr std::string_view FNCTemporaryValueUserId = "com.veltrano.fennic.userid";
inline constexpr std::string_view FNCTemporaryValueTag = "com.veltrano.fennic.tag";
inline constexpr std::string_view FNCTemporaryValueUserKeyValue = "com.veltrano.fennic.userKV";
inline constexpr std::string_view FNCUserKeyValuePrefix = "C03_";

inline constexpr std::string_view FNCCrashManagerClassName = "FNCCrashManager";
inline constexpr std::string_view FNCAnalyticsManagerClassName = "FNCAnalyticsManager";
inline constexpr std::string_view FNCMainRunloopMonitorManagerClassName = "FNCMainRunloopMonitorManager";
inline constexpr std::string_view FNCVospelTrackerClassName = "FNCVospelTracker";
inline constexpr std::string_view FNCMemoryMonitorManagerClassName = "FNCMemoryMonitorManager";
inline constexpr std::string_view FNCUnexpectedExitManagerClassName = "FNCUnexpectedExitManager";

// The boolean reading of a value: a number that is not 0; a text whose first character after
// blanks, a sign and leading zeros is Y, y, T, t or a digit 1-9.
bool FNCBoolReading(const platform::Value& value);

struct FNCSDKManagerEnvironment {
  FNCDataManager* store = nullptr;                             // null: the shared store
  std::shared_ptr<platform::defaults::UserDefaults> defaults;  // null: FNCHelper::standardUserDefaults()
  FNCModuleRegistry* registry = nullptr;                       // null: the shared module table
  FNCBundle* bundle = nullptr;                                 // null: FNCBundle::currentBundle()
  FNCDevice* device = nullptr;                                 // null: FNCDevice::currentDevice()
  std::function<bool()> isDebuggerAttached;                    // empty: FNCHelper::isDebuggerAttached
  std::function<void(int status)> exitProcess;                 // empty: std::exit
};

class FNCSDKManager : public std::enable_shared_from_this<FNCSDKManager> {
 public:
  static FNCSDKManager& sharedManager();
  static void install(std::shared_ptr<FNCSDKManager> manager);
  static std::shared_ptr<FNCSDKManager> create(FNCSDKManagerEnvironment environment = {});

  // "2.5.2.1" and "2.5.2.1-KX".
  static std::string sdkVersion();
  static std::string userFriendlyVersion();

  // ---- the start sequence ----
  void startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                      std::shared_ptr<const FNCSDKConfig> config);
  // Enables the built modules, once per manager; then the self-protection stamp goes.
  void start();
  // Disables the enabled modules (nothing in the SDK calls it).
  void stop();
  bool shouldEnableSDK(const std::optional<std::string>& appId);
  void loadStrategy();
  std::shared_ptr<FNCWexoStrategy> defaultStrategy() const;
  void constructModules();
  static std::vector<std::string> basicModules();
  std::shared_ptr<FNCModule> moduleWithClassName(std::string_view className) const;
  bool shouldEnableModule(std::string_view className);
  bool toggleModule(const std::shared_ptr<FNCModule>& module, bool enable);
  void updateModule(const std::shared_ptr<const FNCWexoStrategy>& strategy);
  // The first enabled module of that class, or null.
  std::shared_ptr<FNCModule> findModuleWithClass(std::string_view className) const;
  // The store's notification of a changed strategy.
  void dataManagerNotifyValue(const platform::Value& value, const std::string& key);
  void setCrashRequestURL(const std::optional<std::string>& url);
  void setStrategyRequestURL(const std::optional<std::string>& url);

  // ---- state ----
  bool isStarted() const;
  bool inProgress() const;
  bool crashedOverFlow() const;
  std::vector<std::shared_ptr<FNCModule>> modules() const;
  std::vector<std::shared_ptr<FNCModule>> enabledModules() const;
  std::shared_ptr<const FNCWexoStrategy> strategy() const;
  std::shared_ptr<const FNCSDKConfig> config() const;

  // ---- user values ----
  // A text under "com.veltrano.fennic.userid" (memory); anything else is refused with an error line.
  void setUserInfo(const platform::Value& userId);
  std::string getUserInfo();
  void setTag(uint64_t tag);
  uint64_t currentTag();
  // Under "C03_<key>" in the dictionary "com.veltrano.fennic.userKV" (memory); empty or missing
  // parts are ignored, a key over 64 or a value over 512 characters refused.
  void setUserValue(const std::optional<std::string>& value, const std::optional<std::string>& key);
  platform::Dictionary allUserValues();
  // A non-empty version becomes the bundle's custom version and is stored persistently.
  void updateAppVersion(const std::optional<std::string>& version);
  std::string deviceIdentify();
  bool isAppCrashedOnStartUpExceedTheLimit() const { return crashedOverFlow(); }

  // ---- reports (the stack is taken on the caller's thread, the report made on a global queue) ----
  void reportCustomizedException(uint64_t category, const std::optional<std::string>& name,
                                 const std::optional<std::string>& reason,
                                 const std::optional<std::vector<std::string>>& callStack,
                                 const std::optional<platform::Dictionary>& extraInfo, bool terminateApp);
  void reportException(const FNCException& exception, const std::optional<std::string>& reason = {},
                       const std::optional<platform::Dictionary>& extraInfo = {});
  void reportError(const platform::Error& error, const std::optional<std::string>& reason = {},
                   const std::optional<platform::Dictionary>& extraInfo = {});
  // The lines from index skip on, renumbered from 0 where they begin with a number and white space;
  // empty lines dropped; nothing for no lines, a skip of 0 or a skip not below the line count.
  static std::optional<std::vector<std::string>> fixCallStackSymbols(const std::optional<std::vector<std::string>>& lines,
                                                                    size_t skip);

  // A strategy's description as the log may show it (its keys hidden).
  static std::string loggableDescription(const std::shared_ptr<const FNCWexoStrategy>& strategy);

  explicit FNCSDKManager(FNCSDKManagerEnvironment environment);

 private:
  class StrategySubscriber;

  FNCDataManager& store() const;
  FNCBundle& bundle() const;
  FNCDevice& device() const;
  void setInProgress(bool inProgress);
  void setStrategy(std::shared_ptr<const FNCWexoStrategy> strategy);
  bool hasEnabledModule(std::string_view className) const;
  std::shared_ptr<FNCCrashModuleInterface> crashModule() const;
  void handToCrashModule(const std::shared_ptr<class FNCCrashUserException>& exception, bool terminateApp);

  FNCSDKManagerEnvironment env_;
  mutable std::mutex lock_;  // the manager's lock
  bool inProgress_ = false;
  bool started_ = false;
  bool crashedOverFlow_ = false;
  std::shared_ptr<const FNCSDKConfig> config_;
  std::shared_ptr<const FNCWexoStrategy> strategy_;
  std::vector<std::shared_ptr<FNCModule>> modules_;
  mutable std::mutex enabledLock_;  // the enabled list's lock
  std::vector<std::shared_ptr<FNCModule>> enabledModules_;
  std::once_flag moduleStart_;
  std::shared_ptr<StrategySubscriber> subscriber_;
};

}  // namespace fennic
