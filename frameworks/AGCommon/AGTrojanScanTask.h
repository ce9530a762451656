// A scan request: what to scan and how the task behaves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/archive/Archive.h"

class AGTrojanScanTask : public platform::archive::Archivable {
 public:
  std::string className() const override { return "AGTrojanScanTask"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  // Same type, the same paths in the same order, the same flags.
  bool isEqualToTrojanScanTask(const AGTrojanScanTask& other) const;

  int64_t scanType = 0;  // 0 the users' folders, 1 the data volume, 2 the paths in scanPaths
  std::vector<std::string> scanPaths;
  bool background = false;
  bool needDelete = false;  // quarantine the detections when the task ends
};
