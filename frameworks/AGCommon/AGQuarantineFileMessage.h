// One quarantined file as the quarantine list shows it (messages 202, 203, 250).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/archive/Archive.h"

class AGQuarantineFileMessage : public platform::archive::Archivable {
 public:
  std::string className() const override { return "AGQuarantineFileMessage"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  // Every field equal.
  bool isEqualTo(const AGQuarantineFileMessage& other) const { return isEqual(other); }

  std::string origPath;
  std::string origMd5;
  std::string virusName;
  std::optional<platform::Date> addTime;
  int64_t detectEngine = 0;
  int64_t virusType = 0;
};
