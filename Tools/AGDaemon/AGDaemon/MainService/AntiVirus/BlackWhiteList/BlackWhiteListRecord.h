// One entry of the black/white list: a file known by its cloud MD5 and size, and its risk type.
// Archived with the keys "cloudMd5", "fileSize" and "riskType".
#pragma once

#include <cstdint>
#include <string>

#include "platform/archive/Archive.h"

class BlackWhiteListRecord : public platform::archive::Archivable {
 public:
  static constexpr const char* kClassName = "BlackWhiteListRecord";
  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::string cloudMd5;
  uint64_t fileSize = 0;
  int64_t riskType = 0;
};
