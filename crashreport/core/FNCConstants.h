// The SDK's constants: versions and identifier, the error domain and codes, the report addresses
// (deployment settings, see crashreport/env/FNCSettings.h), the debug switch and the must-log line.
//
// The must-log line (level()): written to the process's log as "[Fennic] <text>" unless the debug
// switch is on and the hub's threshold is not 0, and in every case handed to the logging hub at the
// always-logged level 32. It goes through the hub's bounded queue, so code that runs in a signal
// handler uses FNCSignalSafeLog (crashreport/logging/FNCSignalSafeLog.h) instead.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crashreport/store/FNCDataManager.h"
#include "platform/log/Log.h"

namespace fennic {

inline constexpr std::string_view FNCSDKVersion = "2.5.2.1";
inline constexpr std::string_view FNCSDKUserFriendlyVersion = "2.5.2.1-KX";
inline constexpr std::string_view FNCSDKIdentifier = "com.veltrano.fennic.kx";

enum FennicErrorCode : int64_t {
  FennicErrorDataManager = 100,
  FennicErrorHttpRequest = 101,
  FennicErrorLogic = 102,
  FennicErrorLogicManager = 103,
  FennicErrorKeychainUtils = 104,
  FennicErrorMessage = 105,
};

class FNCConstants {
 public:
  // "http://<report host>/analytics/wexosync" and "https://<report host>/analytics/wexosync".
  static std::string defaultRequestUrl();
  static std::string defaultTLSRequestUrl();
  static void enableDebugLog(bool enabled);
  static bool isDebugLogEnabled();
  // A must-log line (the level argument is not used: such lines always go at level 32).
  static void level(uint64_t level, const std::string& text);
  template <class... Args>
  static void level(uint64_t lvl, std::string_view format, const Args&... args) {
    level(lvl, platform::log::format(format, args...));
  }
};

}  // namespace fennic

extern "C" {
// "@(#)PROGRAM:FennicKXMac  PROJECT:FennicCocoa-1\n" and 1.0.
extern const unsigned char FennicKXMacVersionString[];
extern const double FennicKXMacVersionNumber;
}
