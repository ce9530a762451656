// The antivirus page's texts that depend on numbers (Qt-free, so they are tested without a display).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace agtext {

// The result view's title or the no-result view's text at the end of a scan.
std::string scanResultTitle(bool cancelled, int64_t threats);  // threats > 0
std::string scanNoResultText(bool cancelled);                   // no threats
// A scan that could not run (AGScanCriticalError): with threats the result view's title, without
// them the no-result view's text naming why.
std::string scanFailedResultTitle(int64_t threats);
std::string scanFailedText(int64_t errorCode);
// The end of a clean: every file moved, or which were not and why (path and AGCleanFailure code).
std::string cleanResultText(const std::vector<std::pair<std::string, int64_t>>& notCleaned);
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
