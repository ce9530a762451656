// The helper's own log: its standard error goes to a file named after its executable with the
// extension "log", in path("/Library/Logs") when it runs as root (real user id 0), otherwise in the
// Library/Logs folder of the effective user's home under the root (platform::root::homeOf; never
// $HOME, which may lie outside the root). A file created
// more than kAGHelperLogMaxAge ago is started afresh (removed and made anew, so its creation date
// is new); otherwise lines are appended.
//
// The creation date is the file's birth time where the file system keeps one; elsewhere the
// stamp the helper wrote on the file when it made it (the extended attribute kAGCreationStampKey,
// seconds since 1970). A file with neither is never started afresh. The time now is the platform
// clock's wall reading.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/clock/Clock.h"

inline constexpr std::chrono::seconds kAGHelperLogMaxAge{604800};
inline constexpr const char* kAGCreationStampKey = "user.aegiron.created";

// Redirects standard error (descriptor 2) to the log file; a file that cannot be made or opened
// leaves it where it was.
void redirctNSLog();

// The log file's path for this process.
std::string AGHelperLogPath();
// Opens the log file at path as described above (making it and its folder when missing); the
// descriptor, or -1.
int AGHelperOpenLog(const std::string& path);

// The file's birth time, when the file system reports one.
std::optional<platform::clock::WallTime> AGFileBirthTime(const std::string& path);
// The creation stamp written on the file, when it has one.
std::optional<platform::clock::WallTime> AGFileCreationStamp(const std::string& path);
// The birth time, else the stamp.
std::optional<platform::clock::WallTime> AGFileCreationDate(const std::string& path);
