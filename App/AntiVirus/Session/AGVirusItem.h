// One row of the threat list: the detection as the daemon reported it (message 156, sent back
// whole in 102) and whether the row is selected for cleaning (every row starts selected).
#pragma once

#include <memory>
#include <string>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"

struct AGVirusItem {
  std::shared_ptr<const AGFoundVirusMessage> virusMsg;
  bool selected = true;

  // What the row shows as the threat's type: its name, or "未知类型" without one.
  std::string virusTypeText() const;
  // For logs: the detected file.
  std::string description() const;
};
