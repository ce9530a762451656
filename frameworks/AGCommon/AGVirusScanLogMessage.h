// One scan's summary (message 302) and one row of the scan history (message 301).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGFieldList.h"
#include "frameworks/AGCommon/AGFoundVirusMessage.h"

class AGVirusScanLogMessage : public platform::archive::Archivable {
 public:
  std::string className() const override { return "AGVirusScanLogMessage"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  // The text of the scan-log window's detail, one field a line ("扫描时间：yyyy/MM/dd HH:mm:ss" in
  // local time, "扫描类型：", "扫描结果：有风险|无风险" with "（扫描被取消）", "扫描耗时：%.1f秒" but
  // for real-time rows, "扫描文件数：" when counted, "发现风险文件：%llu个" (the larger of the list's
  // length and foundVirusNum), "已处理：" when counted), then each threat: "<n>. <path>",
  // "    病毒名称：" (or "未知类型"), "    文件MD5：", "    检测来源：".
  std::string detailDescription() const;
  // "闪电查杀", "全盘查杀", "指定位置查杀", "实时防护" for the types 0-3, "" for any other.
  static const char* scanTypeText(int64_t scanType);

  int64_t scanType = 0;  // 0-2 the task types, 3 real-time protection
  std::optional<platform::Date> scanBeginTime;
  double scanCostSeconds = 0;
  bool isCancled = false;
  uint64_t scanFileNum = 0;
  uint64_t foundVirusNum = 0;
  uint64_t handleVirusSucNum = 0;
  std::vector<std::shared_ptr<const AGFoundVirusMessage>> virusData;  // empty when new, never absent

  // Every field, in the order of its archive; the coders read it from here.
  using Fields = AGFields<AGField<"scanType", &AGVirusScanLogMessage::scanType>,
                          AGField<"scanBeginTime", &AGVirusScanLogMessage::scanBeginTime>,
                          AGField<"scanCostSeconds", &AGVirusScanLogMessage::scanCostSeconds>,
                          AGField<"isCancled", &AGVirusScanLogMessage::isCancled>,
                          AGField<"scanFileNum", &AGVirusScanLogMessage::scanFileNum>,
                          AGField<"foundVirusNum", &AGVirusScanLogMessage::foundVirusNum>,
                          AGField<"handleVirusSucNum", &AGVirusScanLogMessage::handleVirusSucNum>,
                          AGField<"virusData", &AGVirusScanLogMessage::virusData>>;
};
