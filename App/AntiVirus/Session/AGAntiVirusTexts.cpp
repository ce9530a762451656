/*
 * Turns the numbers, error codes and paths of scans and cleans into the sentences and short lists
 * the page shows. The functions keep no state: what they return follows from their arguments and
 * fixed tables. For a scan that ended with an error, scanShortfall decides whether it ran to its
 * end, and its result feeds the shortfall texts and list; scanFailedText and scanFailureReason
 * word the scan that could not run. The path lists of cleans and shortfalls go through listOf,
 * which applies the common limit.
 */
#include "App/AntiVirus/Session/AGAntiVirusTexts.h"

#include <algorithm>
#include <cmath>

#include "App/AntiVirus/Session/AGVirusItem.h"
#include "frameworks/AGCommon/AGCleanFailure.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::log::format;

namespace agtext {

std::string scanResultTitle(bool cancelled, int64_t threats) {
  return cancelled ? format("扫描被取消，发现%ld个恶意文件", threats) : format("扫描完成，发现%ld个恶意文件", threats);
}

std::string scanNoResultText(bool cancelled) {
  return cancelled ? "扫描过程被取消，暂未发现恶意文件" : "扫描完成，未发现恶意文件";
}

std::string scanFailedResultTitle(int64_t threats) { return format("扫描未能完成，已发现%ld个恶意文件", threats); }

// Code 4 has no case here because scanShortfall accepts it as a scan that did run. Any code not
// listed gets the general sentence.
std::string scanFailedText(int64_t errorCode) {
  switch (errorCode) {
    case 1: return "扫描未能完成：杀毒引擎无法启动，请稍后再试";
    case 2: return "扫描未能完成：杀毒引擎运行异常，请稍后再试";
    case 3: return "扫描未能开始：正在进行的扫描任务过多，请稍后再试";
    case 6: return "扫描未能完成：要扫描的位置不存在或无法读取";
    case kAGScanFailedServiceNotRunning: return "扫描未能进行：防护服务未运行，正在尝试重新连接，请稍后再试";
    default: return "扫描未能完成，请稍后再试";
  }
}

namespace {

// The default covers every code without a case, so a new failure code reads as a quarantine that
// could not store the file until it gets its own line.
std::string cleanFailureText(int64_t code) {
  switch (code) {
    case kAGCleanFailureGone: return "文件已不存在";
    case kAGCleanFailureUnreadable: return "文件无法读取";
    case kAGCleanFailureChanged: return "文件在发现后已被修改";
    case kAGCleanFailureNoSpace: return "磁盘空间不足";
    case kAGCleanFailureNotRemoved: return "已存入隔离区，但原文件无法删除";
    case kAGCleanFailureNotDetected: return "文件不再被判定为风险文件";
    case kAGCleanFailureNotPermitted: return "该文件属于其他用户，只有管理员可以清理";
    default: return "隔离区无法存入该文件";
  }
}

}  // namespace

std::string cleanResultText(const std::vector<std::pair<std::string, int64_t>>& notCleaned) {
  if (notCleaned.empty()) return "清理完成，风险文件已移入隔离区";
  return format("%ld个风险文件未能清理：", int64_t(notCleaned.size()));
}

namespace {

// total may exceed the lines given, since a sender can count more paths than it names; it is
// raised when it is smaller. The closing line gives the full total, not the rest: 7 files show 5
// lines and "…等7个文件", and 2 named folders out of 9 show 2 lines and "…等9个文件夹".
PathList listOf(std::vector<PathLine> all, int64_t total, const char* unit) {
  PathList list;
  if (total < int64_t(all.size())) total = int64_t(all.size());
  if (all.size() > kListedPaths) all.resize(kListedPaths);
  list.lines = std::move(all);
  if (total > int64_t(list.lines.size())) list.more = format("…等%ld个%s", total, std::string(unit));
  return list;
}

// A value that is no array gives an empty list; entries that are not strings or are empty are left
// out.
std::vector<std::string> systemPaths(const platform::Value& paths) {
  std::vector<std::string> out;
  if (const platform::Array* array = paths.asArray())
    for (const auto& p : *array)
      if (const std::string* path = p.asString(); path && !path->empty()) out.push_back(platform::root::systemPath(*path));
  return out;
}

}  // namespace

PathList cleanResultList(const std::vector<std::pair<std::string, int64_t>>& notCleaned) {
  std::vector<PathLine> lines;
  for (const auto& [path, code] : notCleaned) lines.push_back({platform::root::systemPath(path), cleanFailureText(code)});
  return listOf(std::move(lines), int64_t(notCleaned.size()), "文件");
}

std::optional<ScanShortfall> scanShortfall(const platform::Error& error) {
  const platform::Value& folderCount = error.userInfo["AGUnreadableFolderCount"];
  const platform::Value& folders = error.userInfo["AGUnreadableFolders"];
  const platform::Value& fileCount = error.userInfo["AGUnjudgedFileCount"];
  const platform::Value& files = error.userInfo["AGUnjudgedFiles"];
  // One of the four keys is enough to make this a shortfall, whatever the code. Code 4 counts even
  // without them; both counts can then be 0, and scanShortfallText falls through to its general
  // sentence.
  bool named = !folderCount.isNull() || !folders.isNull() || !fileCount.isNull() || !files.isNull();
  if (!named && error.code != 4) return std::nullopt;
  ScanShortfall s;
  s.folders = systemPaths(folders);
  s.files = systemPaths(files);
  // A count is never below the number of paths kept: a count of 1 with three folders named becomes
  // 3.
  s.folderCount = std::max<int64_t>(folderCount.int64Value(), int64_t(s.folders.size()));
  s.fileCount = std::max<int64_t>(fileCount.int64Value(), int64_t(s.files.size()));
  return s;
}

std::string scanShortfallText(const ScanShortfall& s) {
  if (s.folderCount > 0 && s.fileCount > 0)
    return format("扫描完成，%ld个文件夹无法读取、%ld个文件未能判定，未能确认安全：", s.folderCount, s.fileCount);
  if (s.folderCount > 0) return format("扫描完成，%ld个文件夹无法读取，未能扫描：", s.folderCount);
  if (s.fileCount > 0) return format("扫描完成，%ld个文件未能判定，未能确认安全：", s.fileCount);
  return "扫描完成，部分文件未能检查";
}

// Folders come first, so files are the ones cut at the limit: 4 folders and 3 files list the 4
// folders, 1 file and a total of 7. The unit names folders or files when only one kind occurs, and
// a neutral word when both do.
PathList scanShortfallList(const ScanShortfall& s) {
  std::vector<PathLine> lines;
  for (const auto& f : s.folders) lines.push_back({f, "无法读取"});
  for (const auto& f : s.files) lines.push_back({f, "未能判定"});
  const char* unit = s.fileCount == 0 ? "文件夹" : s.folderCount == 0 ? "文件" : "项";
  return listOf(std::move(lines), s.folderCount + s.fileCount, unit);
}

std::string scanShortfallResultTitle(int64_t threats, const ScanShortfall& s) {
  std::string title = format("扫描完成，发现%ld个恶意文件", threats);
  if (s.folderCount > 0) title += format("，%ld个文件夹未能扫描", s.folderCount);
  if (s.fileCount > 0) title += format("，%ld个文件未能判定", s.fileCount);
  return title;
}

PathList scanFailureReason(const platform::Error& error) {
  // The daemon's description of a root it cannot read: "<what>: <path>: <strerror>".
  const std::string* description = error.userInfo[std::string(platform::kLocalizedDescriptionKey)].asString();
  if (!description) return {};
  std::string text = *description;
  // The path starts at the first ": /" and the reason after the last ": ", so a path may itself
  // contain ": ". From "scan: /a: b: Permission denied" come the path "/a: b" and the reason
  // "Permission denied", which the table then translates. Without a ": /" there is no path to show
  // and the list stays empty.
  size_t pathAt = text.find(": /");
  if (pathAt == std::string::npos) return {};
  std::string rest = text.substr(pathAt + 2);
  size_t reasonAt = rest.rfind(": ");
  std::string path = reasonAt == std::string::npos ? rest : rest.substr(0, reasonAt);
  std::string reason = reasonAt == std::string::npos ? std::string() : rest.substr(reasonAt + 2);
  static const std::pair<const char*, const char*> kKnown[] = {
      {"Permission denied", "没有读取权限"},
      {"No such file or directory", "不存在"},
      {"Not a directory", "不存在"},
      {"Operation not permitted", "没有读取权限"},
      {"Too many levels of symbolic links", "是符号链接，不扫描"},
  };
  // Only an exact match is translated; another reason is shown as it came, and an empty one gets
  // the general wording below.
  for (const auto& [english, chinese] : kKnown)
    if (reason == english) reason = chinese;
  PathList list;
  list.lines.push_back({platform::root::systemPath(path), reason.empty() ? "无法读取" : reason});
  return list;
}

std::string serviceNotRunningText() { return "防护服务未运行，正在尝试重新连接…"; }

std::string scanningTitle(int64_t scanType) {
  switch (scanType) {
    case 1: return "正在全盘杀毒";
    case 2: return "正在杀毒";
    default: return "正在闪电杀毒";
  }
}

std::string cleanProgressTitle(int64_t count) { return format("%ld 项风险项清理中", count); }

std::string cleanProgressTips(const std::string& path) { return format("正在清理 %@", path); }

// 99 files give "99" and 100 give "99+".
std::string quarantineCountText(size_t files) {
  if (files == 0) return {};
  return files < 100 ? format("%ld", int64_t(files)) : "99+";
}

int64_t protectedDays(double installTime, double now) {
  if (installTime == 0) return 1;
  // Whole seconds, then whole days (truncated towards zero); an install time in the future (a
  // clock set back) counts as the first day, as does the day of the install itself.
  int64_t seconds = int64_t(now - installTime);
  // 172799 seconds still give 1 day and 172800 give 2. A negative difference ends up below 1 and
  // is raised to 1 as well.
  int64_t days = seconds / 60 / 60 / 24;
  return days < 1 ? 1 : days;
}

}  // namespace agtext

// virusMsg and its virusInfo can each be null, and the name can be empty; all three cases end in
// the text for an unknown type.
std::string AGVirusItem::virusTypeText() const {
  if (virusMsg && virusMsg->virusInfo && !virusMsg->virusInfo->virusName.empty()) return virusMsg->virusInfo->virusName;
  return "未知类型";
}

std::string AGVirusItem::description() const { return virusMsg ? virusMsg->virusFilePath : std::string("(none)"); }
