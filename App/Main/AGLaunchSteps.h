// The start-up's decisions, without windows: the launch word from the argument vector, the
// enrolment code from the installer package's name in "code.txt", and the paths and identifiers
// start-up uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frameworks/AGCommon/Client/AGUpdateManager.h"

inline constexpr const char* kAGMonitorBundleId = "com.veltrano.Aegiron.monitor";
inline constexpr const char* kAGAppRunningNormal = "AGAppRunningNormal";
inline constexpr const char* kAGFennicAppId = "3c04be1f58";
inline constexpr double kAGReportTimerSeconds = 21600;

// "/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app" under the root (the
// updater's is AGUpdateManager.h's).
std::string AGMonitorBundlePath();
// "<home>/Library/Application Support/Aegiron/code.txt".
std::string AGEnrolmentFilePath(const std::string& home);
// "<home>/Library/Caches/com.veltrano.Aegiron" and its "LogInfoTemp".
std::string AGCachesFolder(const std::string& home);
std::string AGLogCollectionFolder(const std::string& home);

// The start parameter: with exactly two entries in argv, the second when it equals one of the
// three launch words (compared in their table order); otherwise none.
std::optional<std::string> AGStartParamFromArguments(const std::vector<std::string>& argv);

// The enrolment code in text: the first line (in text order) holding a name "..._<8 word
// characters>XX.pkg" (XX and pkg in any case), taking the last such name on that line, as the
// platform's leftmost and greedy search of ".+_\w{8}XX\.pkg" does; the code is its 8 characters.
// Word characters are the ASCII letters, digits and "_". None when no name matches.
std::optional<std::string> AGEnrolmentCodeFromText(std::string_view text);

// The outcome of reading "code.txt".
struct AGEnrolmentRead {
  enum Status { NoFile, Unreadable, NoCode, Found } status = NoFile;
  std::string code;
};
// Reads the file (at most kAGEnrolmentFileLimit bytes; a larger file counts as unreadable, as does
// text that is not UTF-8) and searches it.
inline constexpr size_t kAGEnrolmentFileLimit = 64 * 1024;
AGEnrolmentRead AGReadEnrolmentCode(const std::string& path);
