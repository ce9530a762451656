// Stateless helpers of the SDK: identifiers, time stamps and time texts, SHA-1, debugger and parent
// process queries, the component list, and the application's standard user defaults.
//
// Times read the platform clock (platform/clock), so tests move them with a virtual clock; local
// time follows the process's time zone (TZ, /etc/localtime).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/UserDefaults.h"
#include "platform/value/Value.h"

namespace fennic {

class FNCDataManager;

inline constexpr std::string_view FNCSDKInfosKey = "FennicSDKInfos";
inline constexpr std::string_view FNCTimeDeltaKey = "com.veltrano.fennic.timedelta";

class FNCHelper {
 public:
  // A new random UUID in its canonical upper-case text form.
  static std::string generateUUID();
  // Now in milliseconds since 1970 (seconds x 1000, truncated).
  static int64_t currentTimeStamp();
  // The time plus the server's clock offset in milliseconds stored under
  // "com.veltrano.fennic.timedelta", when that is a number (store null: the shared store).
  static int64_t fixedTimestamp(int64_t timestamp, FNCDataManager* store = nullptr);
  // YES for nothing, a value that is not a text, or the empty text.
  static bool isEmptyString(const platform::Value& value);
  static bool isEmptyString(const std::optional<std::string>& value) { return !value || value->empty(); }
  // The bytes as hexadecimal digits, two per byte.
  static std::string hexString(const uint8_t* bytes, size_t length, bool upperCase);
  // 40 lower-case hexadecimal digits of the SHA-1 of the text's UTF-8 bytes; "" for "".
  static std::string SHA1(std::string_view text);
  // The same over a file's bytes; nothing when the file cannot be opened.
  static std::optional<std::string> fileSHA1(const std::string& path);
  // YES when the main bundle carries no "embedded.mobileprovision" resource.
  static bool isTheAppStoreEnvironment();
  // "[<key>,<value>] " for every entry of the user-defaults dictionary "FennicSDKInfos", in its
  // order; "" when it is missing, not a dictionary or empty.
  static std::string componentInfos();
  // Whether a tracer (debugger) is attached to this process; determined once per process.
  static bool isDebuggerAttached();
  // The TracerPid of a "/proc/<pid>/status" text is not 0 (NO when the line is missing).
  static bool statusShowsTracer(std::string_view statusText);
  static std::string getParentProcessName();
  static pid_t getParentProcessId();
  static pid_t getProcessId();
  // Local time now as "%d-%02d-%02d %02d:%02d:%02d.%03d %+05d" (the last field the zone as hours
  // and minutes east of UTC, e.g. +0800, -0500, +0530).
  static std::string getFullTimeMsStr();
  // The text above for a broken-down local time, its microseconds and its offset east of UTC.
  static std::string formatFullTimeMs(const std::tm& local, long microseconds, long secondsEastOfUTC);
  // A time in seconds since 1970 as local "%d-%02d-%02d %02d:%02d:%02d".
  static std::string getFullTimeStrBy(double secondsSince1970);
  // "unknown": this platform has no receipt, simulator or debug build type to report.
  static std::string getBuildType();

  // The application's standard user defaults: the installed ones, else the standard defaults of
  // the main bundle's identifier (the process name outside a bundle).
  static std::shared_ptr<platform::defaults::UserDefaults> standardUserDefaults();
  static void setStandardUserDefaults(std::shared_ptr<platform::defaults::UserDefaults> defaults);
};

}  // namespace fennic
