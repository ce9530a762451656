// An exception as the SDK reports it: its name, its reason, its user information and the call-stack
// lines it carries (none when it was not raised with them).
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "platform/value/Value.h"

namespace fennic {

struct FNCException {
  std::string name;
  std::string reason;
  platform::Dictionary userInfo;
  std::vector<std::string> callStackSymbols;

  // The exception of the object runtime keeps its name; any other exception is named after its
  // (demangled) type; the reason is what() in both cases.
  static FNCException fromException(const std::exception& e);
};

}  // namespace fennic
