// The public face of the crash and usage reporting SDK.
//
// The application calls startWithAppId() once, on the main thread, while it finishes launching.
// It may install the crash capture before that (installCrashCapture()): the hooks of the crash
// module and the folder its raw dumps go to, and nothing else. A crash between the two leaves its
// raw dump, which the crash module of the next start turns into a report and sends; a start that
// builds no crash module (a strategy without it, self-protection) takes the hooks away again.
// The public start reads the main bundle's information keys that fill gaps in the configuration
// ("FennicAppIDString", "FennicAppChannelString", "FennicAppVersionString", "FennicDebugEnable"),
// copies the configuration into the SDK's own and hands over to the SDK manager; from then on (even
// when the manager refused to start) the calls marked "after start" act.
//
// Thread-safety: every function may be called from any thread; the report calls take the call
// stack on the caller's thread and hand the report over on a global queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "crashreport/core/FNCException.h"
#include "crashreport/fennic/FennicConfig.h"
#include "platform/value/Value.h"

namespace fennic {

class FNCDataManager;

// Set once the public start has handed over to the manager.
extern std::atomic<bool> gSdkManagerInitilized;

inline constexpr std::string_view FennicAppIDStringKey = "FennicAppIDString";
inline constexpr std::string_view FennicAppChannelStringKey = "FennicAppChannelString";
inline constexpr std::string_view FennicAppVersionStringKey = "FennicAppVersionString";
inline constexpr std::string_view FennicDebugEnableKey = "FennicDebugEnable";

class Fennic {
 public:
  static void startWithAppId(const std::optional<std::string>& appId);
  static void startWithAppId(const std::optional<std::string>& appId, std::shared_ptr<const FennicConfig> config);
  static void startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                             std::shared_ptr<const FennicConfig> config);
  // Starts with the empty identifier, which the manager refuses as too short.
  static void startWithConfig(std::shared_ptr<const FennicConfig> config);
  // The crash module's hooks (mask 23) with the crash folder of the store (null: the shared one,
  // which the crash module uses) for the raw dumps, ahead of the start: no report is read,
  // converted or sent, no strategy or file of the store is read. Nothing when the hooks are in.
  static void installCrashCapture(FNCDataManager* store = nullptr);

  static void setUserIdentifier(const platform::Value& userId);
  static std::string fennicUserIdentifier();
  static void updateAppVersion(const std::optional<std::string>& version);  // after start
  static void setTag(uint64_t tag);
  static uint64_t currentTag();
  static void setUserValue(const std::optional<std::string>& value, const std::optional<std::string>& key);
  static platform::Dictionary allUserValues();

  // After start. A call stack that is given (not null) but is not an array ends the call; the name
  // defaults to "CustomException"; extra information that is given but is not a dictionary becomes
  // an empty dictionary.
  static void reportExceptionWithCategory(uint64_t category, const std::optional<std::string>& name,
                                          const std::optional<std::string>& reason, const platform::Value& callStack,
                                          const platform::Value& extraInfo, bool terminateApp);
  static void reportException(const FNCException& exception);  // after start
  static void reportException(const std::exception& exception);  // after start
  static void reportError(const platform::Error& error);        // after start

  static std::string sdkVersion();
  static std::string appVersion();
  static std::string fennicDeviceId();
  static bool isAppCrashedOnStartUpExceedTheLimit();
  // Records the component's version in the user-defaults dictionary "FennicSDKInfos" (reported with
  // every crash as component information); empty parts are not recorded.
  static void setComponentIdentifier(const std::optional<std::string>& identifier,
                                     const std::optional<std::string>& version);
  // Level index 0..5 to the hub's level 0, 1, 2, 4, 8, 16; above 5: 16.
  static uint64_t convert(uint64_t levelIndex);
};

}  // namespace fennic
