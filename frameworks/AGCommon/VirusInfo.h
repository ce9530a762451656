// What the engine reported for one detection.
#pragma once

#include <cstdint>
#include <string>

#include "frameworks/AGCommon/AGFieldList.h"
#include "platform/archive/Archive.h"

class VirusInfo : public platform::archive::Archivable {
 public:
  std::string className() const override { return "VirusInfo"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::string virusName;
  uint32_t virusId = 0;
  uint32_t virusType = 0;
  int64_t detectEngine = 0;  // 2 the engine

  // Every field, in the order of its archive; the coders read it from here.
  using Fields = AGFields<AGField<"virusName", &VirusInfo::virusName>,
                          AGField<"virusId", &VirusInfo::virusId>,
                          AGField<"virusType", &VirusInfo::virusType>,
                          AGField<"detectEngine", &VirusInfo::detectEngine>>;
};
