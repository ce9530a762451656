// One first-level folder of a scan and its progress.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frameworks/AGCommon/AGFieldList.h"
#include "platform/archive/Archive.h"

class AGScanFolder : public platform::archive::Archivable {
 public:
  enum : int64_t { kWaiting = 1, kScanning = 2, kDone = 3 };

  static constexpr std::string_view kClassName = "AGScanFolder";
  std::string className() const override { return std::string(kClassName); }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::string path;
  int64_t status = kWaiting;
  int64_t scanCount = 0;

  // Every field, in the order of its archive; the coders read it from here.
  using Fields = AGFields<AGField<"path", &AGScanFolder::path>,
                          AGField<"status", &AGScanFolder::status>,
                          AGField<"scanCount", &AGScanFolder::scanCount>>;
};
