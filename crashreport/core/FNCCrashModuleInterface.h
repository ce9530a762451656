// What the SDK core asks of the crash module. The crash module's class in the module table
// ("FNCCrashManager", construct selector "sharedManager") gives an instance that implements this
// besides FNCAbstractModule; without such a module the calls below are skipped (a user exception is
// then dropped with a debug line).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/core/FNCCrashUserException.h"

namespace fennic {

class FNCCrashModuleInterface {
 public:
  virtual ~FNCCrashModuleInterface() = default;
  // The module names whose crashes are not reported (the configuration's excludeModuleFilter).
  virtual void setExcludeModuleFilter(const std::optional<std::vector<std::string>>& filter) = 0;
  // Turns the exception into an exception record and queues its upload.
  virtual void reportUserException(const std::shared_ptr<FNCCrashUserException>& exception) = 0;
};

}  // namespace fennic
