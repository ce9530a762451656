// One scan's summary (message 302) and one row of the scan history (message 301).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"

class AGVirusScanLogMessage : public platform::archive::Archivable {
 public:
  std::string className() const override { return "AGVirusScanLogMessage"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  // A readable text of every field (for logs).
  std::string detailDescription() const;

  int64_t scanType = 0;  // 0-2 the task types, 3 real-time protection
  std::optional<platform::Date> scanBeginTime;
  double scanCostSeconds = 0;
  bool isCancled = false;
  uint64_t scanFileNum = 0;
  uint64_t foundVirusNum = 0;
  uint64_t handleVirusSucNum = 0;
  std::vector<std::shared_ptr<const AGFoundVirusMessage>> virusData;  // empty when new, never absent
};
