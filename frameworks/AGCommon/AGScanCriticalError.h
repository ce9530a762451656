// A scan task's fatal error (built by the scan server, never sent).
#pragma once

#include <memory>
#include <optional>

#include "frameworks/AGCommon/AGTrojanScanTask.h"

class AGScanCriticalError : public platform::archive::Archivable {
 public:
  std::string className() const override { return "AGScanCriticalError"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::shared_ptr<const AGTrojanScanTask> scanTask;
  std::optional<platform::Error> criticalError;
};
