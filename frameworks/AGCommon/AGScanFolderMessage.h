// Message 165: the first-level folders of a scan.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "frameworks/AGCommon/AGFieldList.h"
#include "frameworks/AGCommon/AGScanFolder.h"

class AGScanFolderMessage : public platform::archive::Archivable {
 public:
  static constexpr std::string_view kClassName = "AGScanFolderMessage";
  std::string className() const override { return std::string(kClassName); }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::vector<std::shared_ptr<const AGScanFolder>> folderData;

  // Every field, in the order of its archive; the coders read it from here.
  using Fields = AGFields<AGField<"folderData", &AGScanFolderMessage::folderData>>;
};
