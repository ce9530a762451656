// The antivirus page's texts that depend on numbers (Qt-free, so they are tested without a display).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value/Value.h"

namespace agtext {

// A line of an end view's list: a path as the system names it and why it is there ("磁盘空间不足").
// The page cuts the path in its middle and keeps the reason whole.
struct PathLine {
  std::string path;
  std::string reason;
  bool operator==(const PathLine&) const = default;
};
// The lines an end view lists (at most kListedPaths) and, when there were more, "…等N个文件".
struct PathList {
  std::vector<PathLine> lines;
  std::string more;
  bool empty() const { return lines.empty(); }
};
inline constexpr size_t kListedPaths = 5;

// What a scan that ran to its end could not look at, from the user information of its 157's error
// (the daemon's "AGUnreadableFolderCount" / "AGUnreadableFolders" and "AGUnjudgedFileCount" /
// "AGUnjudgedFiles"): folders it could not read and files the engine could not judge. None when
// the error is a scan that did not run (no such keys, and not the unjudged code 4).
struct ScanShortfall {
  int64_t folderCount = 0;
  std::vector<std::string> folders;  // as the system names them
  int64_t fileCount = 0;
  std::vector<std::string> files;
};
std::optional<ScanShortfall> scanShortfall(const platform::Error& error);
// The no-result view's text and list, and the result view's title with threats.
std::string scanShortfallText(const ScanShortfall& shortfall);
PathList scanShortfallList(const ScanShortfall& shortfall);
std::string scanShortfallResultTitle(int64_t threats, const ScanShortfall& shortfall);
// What the daemon said of a scan that could not run, as a line under the failure text: the path it
// names (as the system names it) and its reason; empty when it said nothing more than its code.
PathList scanFailureReason(const platform::Error& error);

// The result view's title or the no-result view's text at the end of a scan.
std::string scanResultTitle(bool cancelled, int64_t threats);  // threats > 0
std::string scanNoResultText(bool cancelled);                   // no threats
// A scan that could not run (AGScanCriticalError): with threats the result view's title, without
// them the no-result view's text naming why.
std::string scanFailedResultTitle(int64_t threats);
std::string scanFailedText(int64_t errorCode);
// The end of a clean: every file moved, or how many were not ("N个风险文件未能清理："), and the
// list of which and why (path and AGCleanFailure code).
std::string cleanResultText(const std::vector<std::pair<std::string, int64_t>>& notCleaned);
PathList cleanResultList(const std::vector<std::pair<std::string, int64_t>>& notCleaned);
// The failure of a scan the daemon could not take or finish because it is not running (the link
// to it failed): the application's own code, beside the daemon's 1 to 3.
inline constexpr int64_t kAGScanFailedServiceNotRunning = -1;
// The record windows' text while the daemon cannot be reached.
std::string serviceNotRunningText();
// The scan view's title after 154 by scan type.
std::string scanningTitle(int64_t scanType);
// "%ld 项风险项清理中"
std::string cleanProgressTitle(int64_t count);
// "正在清理 %@"
std::string cleanProgressTips(const std::string& path);

// The badge's count: "" for none (the plain title), the number below 100, else "99+".
std::string quarantineCountText(size_t files);
// The protected-days count: whole days since the install time (seconds since 1970), at least 1; an
// install time of 0 (never written) gives 1.
int64_t protectedDays(double installTime, double now);

}  // namespace agtext
