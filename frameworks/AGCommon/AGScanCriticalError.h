// A scan task's fatal error (built by the scan server, never sent).
#pragma once

#include <memory>
#include <optional>

#include "frameworks/AGCommon/AGFieldList.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"

class AGScanCriticalError : public platform::archive::Archivable {
 public:
  std::string className() const override { return "AGScanCriticalError"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::shared_ptr<const AGTrojanScanTask> scanTask;
  std::optional<platform::Error> criticalError;

  // Every field, in the order of its archive; the coders read it from here.
  using Fields = AGFields<AGField<"scanTask", &AGScanCriticalError::scanTask>,
                          AGField<"criticalError", &AGScanCriticalError::criticalError>>;
};
