// The application's configuration of the crash and usage reporting SDK, with its defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/core/FennicDelegate.h"

namespace fennic {

struct FennicConfig {
  bool debugMode = false;                          // the SDK's debug log and the hub's printing
  std::optional<std::string> channel;              // distribution channel
  std::optional<std::string> version;              // reported instead of the bundle's version
  std::optional<std::string> deviceIdentifier;     // reported instead of the SDK's own
  bool blockMonitorEnable = false;                 // allows the main run-loop stall monitor
  double blockMonitorTimeout = 3.0;                // seconds
  std::optional<std::string> applicationGroupIdentifier;
  bool symbolicateInProcessEnable = true;          // reports carry symbol names
  bool unexpectedTerminatingDetectionEnable = false;
  bool viewControllerTrackingEnable = true;        // the page and lifecycle breadcrumbs
  std::shared_ptr<FennicDelegate> delegate;
  uint64_t reportLogLevel = 0;                     // level index 0..5 of the logging hub; 0 is off
  std::optional<std::vector<std::string>> excludeModuleFilter;
  bool consolelogEnable = true;
  uint64_t crashAbortTimeout = 5;
  std::optional<std::string> crashServerUrl;
};

}  // namespace fennic
