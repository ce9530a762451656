// A scan request: what to scan and how the task behaves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frameworks/AGCommon/AGFieldList.h"
#include "platform/archive/Archive.h"

class AGTrojanScanTask : public platform::archive::Archivable {
 public:
  static constexpr std::string_view kClassName = "AGTrojanScanTask";
  std::string className() const override { return std::string(kClassName); }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  // Every field equal (the same paths in the same order).
  bool isEqualToTrojanScanTask(const AGTrojanScanTask& other) const;

  int64_t scanType = 0;  // 0 the users' folders, 1 the data volume, 2 the paths in scanPaths
  std::vector<std::string> scanPaths;
  bool background = false;
  bool needDelete = false;  // quarantine the detections when the task ends

  // Every field, in the order of its archive: each coder of the task, and its equality, read it
  // from here.
  using Fields = AGFields<AGField<"scanType", &AGTrojanScanTask::scanType>,
                          AGField<"scanPaths", &AGTrojanScanTask::scanPaths>,
                          AGField<"background", &AGTrojanScanTask::background>,
                          AGField<"needDelete", &AGTrojanScanTask::needDelete>>;
};
