/*
 * Turns the calls of the Fennic interface into calls on the shared SDK manager, bundle, device and
 * defaults. The start variants all end in the longest startWithAppId(), which fills gaps in the
 * configuration from Info.plist, copies it, registers the modules and starts the manager. Only
 * then is gSdkManagerInitilized set; reports and updateAppVersion() are dropped before that, while
 * user values and tags go to the manager at any time. installCrashCapture() can run ahead of the
 * start, which then decides whether those hooks stay.
 */
#include "crashreport/fennic/Fennic.h"

#include <algorithm>
#include <cctype>

#include "crashreport/core/FNCModuleRegistry.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/crash/capture/FNCCrashReporter.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/fennic/FNCSDKModules.h"
#include "crashreport/logging/FennicLog.h"

namespace fennic {

using platform::Value;

// Set once the manager's start has returned, so a report made by another thread during the start
// is still dropped.
std::atomic<bool> gSdkManagerInitilized{false};

namespace {

// A missing key, a value that is not text and an empty text all read as nothing, so callers have
// one case to handle.
std::optional<std::string> plistText(std::string_view key) {
  Value v = FNCBundle::currentBundle().objectValueFromInfoPlist(key);
  const std::string* s = v.asString();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// Words that name a secret in a key of the component dictionary.
bool namesASecret(std::string key) {
  // Lower case makes "ApiKey" match "key". The words are found anywhere in the name, so a harmless
  // "monkey" is hidden as well.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* word : {"key", "secret", "token", "password", "passwd", "pwd"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

// The dictionary as the log may show it: values under keys that name a secret are hidden.
std::string loggable(const platform::Dictionary& d) {
  platform::Dictionary shown;
  // Only the value is replaced, so the log still shows that the key is there. The stored
  // dictionary is not touched.
  for (const auto& [k, v] : d) shown.set(k, namesASecret(k.description()) ? Value("<hidden>") : v);
  return Value(shown).description();
}

bool afterStart() { return gSdkManagerInitilized.load(); }

// The capture was installed ahead of the start and no crash module has taken it over yet.
std::atomic<bool> gCaptureAheadOfStart{false};

}  // namespace

void Fennic::startWithAppId(const std::optional<std::string>& appId) {
  FNC_LOG_DEBUG("[Fennic][Debug] appId = %@", appId ? Value(*appId) : Value());
  startWithAppId(appId, nullptr);
}

void Fennic::startWithAppId(const std::optional<std::string>& appId, std::shared_ptr<const FennicConfig> config) {
  startWithAppId(appId, false, std::move(config));
}

void Fennic::startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                            std::shared_ptr<const FennicConfig> given) {
  // The caller's configuration is shared and const, so gaps are filled in a copy; without one the
  // defaults apply.
  FennicConfig config = given ? *given : FennicConfig();
  // Info.plist can switch debug mode on but not off: a false entry leaves the configuration's own
  // setting.
  if (FNCBoolReading(FNCBundle::currentBundle().objectValueFromInfoPlist(FennicDebugEnableKey)) && !config.debugMode) {
    config.debugMode = true;
    FNC_LOG_DEBUG("[Fennic][Info] Enable debug from Info.plist");
  }
  // A channel in the configuration wins; Info.plist is asked only when there is none. The version
  // below follows the same rule.
  if (!config.channel) {
    if (auto channel = plistText(FennicAppChannelStringKey)) {
      config.channel = channel;
      FNC_LOG_DEBUG("[Fennic][Info] Loading channel:%@ from Info.plist", *channel);
    }
  }
  if (!config.version) {
    if (auto version = plistText(FennicAppVersionStringKey)) {
      config.version = version;
      FNC_LOG_DEBUG("[Fennic][Info] Loading version:%@ from Info.plist", *version);
    }
  }
  // The fields are copied one by one, so a new field of FennicConfig has no effect on the manager
  // until it is added here.
  auto copy = std::make_shared<FNCSDKConfig>();
  copy->debugMode = config.debugMode;
  copy->channel = config.channel;
  copy->version = config.version;
  copy->deviceIdentifier = config.deviceIdentifier;
  copy->monitorEnabled = config.blockMonitorEnable;
  copy->monitorTimeout = config.blockMonitorTimeout;
  copy->delegate = config.delegate;
  copy->viewControllerTrackingEnable = config.viewControllerTrackingEnable;
  copy->unexpectedTerminatingDetectionEnable = config.unexpectedTerminatingDetectionEnable;
  copy->symbolicateInProcessEnable = config.symbolicateInProcessEnable;
  copy->applicationGroupIdentifier = config.applicationGroupIdentifier;
  copy->customizedLogLevelReport = convert(config.reportLogLevel);
  copy->excludeModuleFilter = config.excludeModuleFilter;
  copy->consolelogEnable = config.consolelogEnable;
  copy->crashServerUrl = config.crashServerUrl;
  copy->crashAbortTimeout = config.crashAbortTimeout;

  std::optional<std::string> identifier = appId;
  // Only an absent identifier is looked up in Info.plist. An empty one counts as given and goes on
  // as it is.
  if (!identifier) {
    if (auto fromPlist = plistText(FennicAppIDStringKey)) {
      identifier = fromPlist;
      FNC_LOG_DEBUG("[Fennic][Info] Loading appid:%@ from Info.plist", *fromPlist);
    }
  }
  // This has to come before the manager's start, which builds its module list from the table. A
  // repeated start does no harm, as registering is idempotent.
  FNCRegisterSDKModules(FNCModuleRegistry::shared());
  FNCSDKManager::sharedManager().startWithAppId(identifier, developmentDevice, copy);
  gSdkManagerInitilized = true;
  // The hooks installed ahead of the start stay only under a crash module of this start.
  if (FNCSDKManager::sharedManager().findModuleWithClass(FNCCrashManagerClassName)) {
    // From here on the crash module answers for the hooks, so a later start without one does not
    // remove them through this flag.
    gCaptureAheadOfStart = false;
  } else if (gCaptureAheadOfStart.exchange(false)) {
    // exchange() reads and clears the flag in one step, so of two starts at the same time only one
    // takes the capture down.
    FNC_LOG_DEBUG("[Fennic][Info] no crash module in this start: the crash capture goes");
    FNCCrashReporter::sharedReporter().disableCrashReporter();
  }
}

void Fennic::installCrashCapture(FNCDataManager* store) {
  // With a handler already in place, neither the dump folder nor the flag changes, so a capture
  // owned by a crash module is not marked as an early one.
  if (FNCCrashSignalHandler::sharedHandler().isInstalled()) return;
  // The folder is set before the hooks go in, so a crash right after that already has a place for
  // its dump. Without a given store the shared one names it.
  FNCSetRawDumpFolder((store ? *store : FNCDataManager::sharedManager()).crashLogDirectoryPath());
  FNCCrashReporter::sharedReporter().enableCrashReporter();
  gCaptureAheadOfStart = true;
}

void Fennic::startWithConfig(std::shared_ptr<const FennicConfig> config) { startWithAppId(std::string(), std::move(config)); }

void Fennic::setUserIdentifier(const Value& userId) { FNCSDKManager::sharedManager().setUserInfo(userId); }
std::string Fennic::fennicUserIdentifier() { return FNCSDKManager::sharedManager().getUserInfo(); }

void Fennic::updateAppVersion(const std::optional<std::string>& version) {
  if (afterStart()) FNCSDKManager::sharedManager().updateAppVersion(version);
}

void Fennic::setTag(uint64_t tag) { FNCSDKManager::sharedManager().setTag(tag); }
uint64_t Fennic::currentTag() { return FNCSDKManager::sharedManager().currentTag(); }

void Fennic::setUserValue(const std::optional<std::string>& value, const std::optional<std::string>& key) {
  FNCSDKManager::sharedManager().setUserValue(value, key);
}

platform::Dictionary Fennic::allUserValues() { return FNCSDKManager::sharedManager().allUserValues(); }

void Fennic::reportExceptionWithCategory(uint64_t category, const std::optional<std::string>& name,
                                         const std::optional<std::string>& reason, const Value& callStack,
                                         const Value& extraInfo, bool terminateApp) {
  if (!afterStart()) return;
  std::optional<std::vector<std::string>> lines;
  if (!callStack.isNull()) {
    // A call stack that is there but is not an array drops the whole report, while a null one is
    // passed on as no stack. Entries that are not text are turned into their description.
    const platform::Array* a = callStack.asArray();
    if (!a) return;
    lines.emplace();
    for (const Value& line : *a) lines->push_back(line.description());
  }
  std::optional<platform::Dictionary> extra;
  // Extra information of the wrong type does not cost the report: it becomes an empty dictionary.
  if (!extraInfo.isNull()) extra = extraInfo.asDictionary() ? *extraInfo.asDictionary() : platform::Dictionary();
  FNCSDKManager::sharedManager().reportCustomizedException(
      category, name && !name->empty() ? *name : std::string("CustomException"), reason, lines, extra, terminateApp);
}

void Fennic::reportException(const FNCException& exception) {
  if (afterStart()) FNCSDKManager::sharedManager().reportException(exception);
}

void Fennic::reportException(const std::exception& exception) {
  if (afterStart()) FNCSDKManager::sharedManager().reportException(FNCException::fromException(exception));
}

void Fennic::reportError(const platform::Error& error) {
  if (afterStart()) FNCSDKManager::sharedManager().reportError(error);
}

std::string Fennic::sdkVersion() { return FNCSDKManager::userFriendlyVersion(); }
std::string Fennic::appVersion() { return FNCBundle::currentBundle().fullBundleVersion(); }
std::string Fennic::fennicDeviceId() { return FNCDevice::currentDevice().deviceIdentifier(); }
bool Fennic::isAppCrashedOnStartUpExceedTheLimit() {
  return FNCSDKManager::sharedManager().isAppCrashedOnStartUpExceedTheLimit();
}

void Fennic::setComponentIdentifier(const std::optional<std::string>& identifier,
                                    const std::optional<std::string>& version) {
  auto defaults = FNCHelper::standardUserDefaults();
  // Nothing stored yet reads as an empty dictionary, so the first component starts the list.
  platform::Dictionary infos = defaults->dictionary(FNCSDKInfosKey).value_or(platform::Dictionary());
  FNC_LOG_DEBUG("[Fennic] FennicSDKInfos: %@", loggable(infos));
  // Checked after the log line, so a call without identifier or version still shows the current
  // list but changes nothing.
  if (!identifier || identifier->empty() || !version || version->empty()) return;
  // An identifier already in the list gets its version replaced, and the whole dictionary is
  // written back. FNCHelper::componentInfos() reads the same key and shows "a" with "1.0" as
  // "[a,1.0] ".
  infos.set(Value(*identifier), Value(*version));
  auto st = defaults->set(FNCSDKInfosKey, Value(std::move(infos)));
  // The caller gets no result, so a failed save is only visible in the log.
  if (!st.ok()) FNC_LOG_ALWAYS("[Fennic][Error] FennicSDKInfos not saved: %@", st.error().localizedDescription());
}

uint64_t Fennic::convert(uint64_t levelIndex) { return FennicLog::convert(levelIndex); }

}  // namespace fennic
