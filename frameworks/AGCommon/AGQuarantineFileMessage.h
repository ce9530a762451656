// One quarantined file as the quarantine list shows it (messages 202, 203, 250).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frameworks/AGCommon/AGFieldList.h"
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

  // Every field, in the order of its archive; the coders read it from here.
  using Fields = AGFields<AGField<"origPath", &AGQuarantineFileMessage::origPath>,
                          AGField<"origMd5", &AGQuarantineFileMessage::origMd5>,
                          AGField<"virusName", &AGQuarantineFileMessage::virusName>,
                          AGField<"addTime", &AGQuarantineFileMessage::addTime>,
                          AGField<"detectEngine", &AGQuarantineFileMessage::detectEngine>,
                          AGField<"virusType", &AGQuarantineFileMessage::virusType>>;
};
