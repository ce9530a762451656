// Messages 251 and 253: the result for one deleted or restored quarantined file.
#pragma once

#include <memory>

#include "frameworks/AGCommon/AGFieldList.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"

class AGHandleQuarantineFileMessage : public platform::archive::Archivable {
 public:
  enum : int64_t { kSuccess = 100, kFailure = 101 };

  std::string className() const override { return "AGHandleQuarantineFileMessage"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::shared_ptr<const AGQuarantineFileMessage> quarantineFile;
  int64_t errorCode = 0;

  // Every field, in the order of its archive; the coders read it from here.
  using Fields = AGFields<AGField<"quarantineFile", &AGHandleQuarantineFileMessage::quarantineFile>,
                          AGField<"errorCode", &AGHandleQuarantineFileMessage::errorCode>>;
};
