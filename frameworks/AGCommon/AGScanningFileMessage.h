// Message 155: the file being scanned and the fraction done.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "frameworks/AGCommon/AGTrojanScanTask.h"

class AGScanningFileMessage : public platform::archive::Archivable {
 public:
  static constexpr std::string_view kClassName = "AGScanningFileMessage";
  std::string className() const override { return std::string(kClassName); }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::shared_ptr<const AGTrojanScanTask> scanTask;
  std::string scanningFilePath;
  float progressValue = 0;  // files scanned / files enumerated, once enumeration has finished

  // Every field, in the order of its archive (a null task is left out).
  using Fields = AGFields<AGField<"scanTask", &AGScanningFileMessage::scanTask>,
                          AGField<"scanningFilePath", &AGScanningFileMessage::scanningFilePath>,
                          AGField<"progressValue", &AGScanningFileMessage::progressValue>>;
};
