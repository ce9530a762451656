// The SDK's own copy of the application's configuration, made by the public start and held by the
// SDK manager for the life of the process. Every field starts as NO, nothing or 0 until copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/core/FennicDelegate.h"

namespace fennic {

struct FNCSDKConfig {
  bool debugMode = false;
  std::optional<std::string> channel;
  std::optional<std::string> version;
  bool defaultVersionFieldUsed = false;
  std::optional<std::string> deviceIdentifier;
  bool monitorEnabled = false;   // from blockMonitorEnable
  double monitorTimeout = 0;     // from blockMonitorTimeout
  std::shared_ptr<FennicDelegate> delegate;
  bool symbolicateInProcessEnable = false;
  bool unexpectedTerminatingDetectionEnable = false;
  bool viewControllerTrackingEnable = false;
  std::optional<std::string> applicationGroupIdentifier;
  uint64_t customizedLogLevelReport = 0;  // the hub's level, converted from the level index
  std::optional<std::vector<std::string>> excludeModuleFilter;
  bool consolelogEnable = false;
  uint64_t crashAbortTimeout = 0;
  std::optional<std::string> crashServerUrl;
};

}  // namespace fennic
