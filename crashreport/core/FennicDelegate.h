// What the application may give the SDK through its configuration: a text to attach to exception
// reports.
#pragma once

#include <optional>
#include <string>

#include "crashreport/core/FNCException.h"

namespace fennic {

class FennicDelegate {
 public:
  virtual ~FennicDelegate() = default;
  // A text to attach to the report of the exception; nothing by default.
  virtual std::optional<std::string> attachmentForException(const FNCException&) { return std::nullopt; }
};

}  // namespace fennic
