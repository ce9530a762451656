// One first-level folder of a scan and its progress.
#pragma once

#include <cstdint>
#include <string>

#include "platform/archive/Archive.h"

class AGScanFolder : public platform::archive::Archivable {
 public:
  enum : int64_t { kWaiting = 1, kScanning = 2, kDone = 3 };

  std::string className() const override { return "AGScanFolder"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::string path;
  int64_t status = kWaiting;
  int64_t scanCount = 0;
};
