#include "App/AntiVirus/Session/AGAntiVirusTexts.h"

#include <cmath>

#include "App/AntiVirus/Session/AGVirusItem.h"
#include "frameworks/AGCommon/AGCleanFailure.h"
#include "platform/log/Log.h"

using platform::log::format;

namespace agtext {

std::string scanResultTitle(bool cancelled, int64_t threats) {
  return cancelled ? format("扫描被取消，发现%ld个恶意文件", threats) : format("扫描完成，发现%ld个恶意文件", threats);
}

std::string scanNoResultText(bool cancelled) {
  return cancelled ? "扫描过程被取消，暂未发现恶意文件" : "扫描完成，未发现恶意文件";
}

std::string scanFailedResultTitle(int64_t threats) { return format("扫描未能完成，已发现%ld个恶意文件", threats); }

std::string scanFailedText(int64_t errorCode) {
  switch (errorCode) {
    case 1: return "扫描未能完成：杀毒引擎无法启动，请稍后再试";
    case 2: return "扫描未能完成：杀毒引擎运行异常，请稍后再试";
    case 3: return "扫描未能开始：正在进行的扫描任务过多，请稍后再试";
    case 5: return "扫描未能完成：要扫描的位置不存在或无法读取";
    case kAGScanFailedServiceNotRunning: return "扫描未能进行：防护服务未运行，正在尝试重新连接，请稍后再试";
    default: return "扫描未能完成，请稍后再试";
  }
}

namespace {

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
  constexpr size_t kListed = 5;
  std::string text = format("%ld个风险文件未能清理：", int64_t(notCleaned.size()));
  for (size_t i = 0; i < notCleaned.size() && i < kListed; ++i)
    text += "\n" + notCleaned[i].first + "（" + cleanFailureText(notCleaned[i].second) + "）";
  if (notCleaned.size() > kListed) text += format("\n等%ld个文件", int64_t(notCleaned.size()));
  return text;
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

std::string quarantineCountText(size_t files) {
  if (files == 0) return {};
  return files < 100 ? format("%ld", int64_t(files)) : "99+";
}

int64_t protectedDays(double installTime, double now) {
  if (installTime == 0) return 1;
  // Whole seconds, then whole days (truncated towards zero); an install time in the future (a
  // clock set back) counts as the first day, as does the day of the install itself.
  int64_t seconds = int64_t(now - installTime);
  int64_t days = seconds / 60 / 60 / 24;
  return days < 1 ? 1 : days;
}

}  // namespace agtext

std::string AGVirusItem::virusTypeText() const {
  if (virusMsg && virusMsg->virusInfo && !virusMsg->virusInfo->virusName.empty()) return virusMsg->virusInfo->virusName;
  return "未知类型";
}

std::string AGVirusItem::description() const { return virusMsg ? virusMsg->virusFilePath : std::string("(none)"); }
