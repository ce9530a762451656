// Message 165: the first-level folders of a scan.
#pragma once

#include <memory>
#include <vector>

#include "frameworks/AGCommon/AGScanFolder.h"

class AGScanFolderMessage : public platform::archive::Archivable {
 public:
  std::string className() const override { return "AGScanFolderMessage"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::vector<std::shared_ptr<const AGScanFolder>> folderData;
};
