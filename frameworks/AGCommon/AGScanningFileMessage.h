// Message 155: the file being scanned and the fraction done.
#pragma once

#include <memory>
#include <string>

#include "frameworks/AGCommon/AGTrojanScanTask.h"

class AGScanningFileMessage : public platform::archive::Archivable {
 public:
  std::string className() const override { return "AGScanningFileMessage"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::shared_ptr<const AGTrojanScanTask> scanTask;
  std::string scanningFilePath;
  float progressValue = 0;  // files scanned / files enumerated, once enumeration has finished
};
