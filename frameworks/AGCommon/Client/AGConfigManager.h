// The configurations the back end hands the product, by category, from the device state file
// (AGSharedState.h, "Config"). Category 4 holds the organisation's administration console
// ({"baseUrl"}).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/Value.h"

struct AGConfig {
  std::string baseUrl;
};

class AGConfigManager {
 public:
  static AGConfigManager& sharedManager();

  // None when the category has no configuration (or no non-empty "baseUrl").
  std::optional<AGConfig> currentConfigWithCategory(int64_t category) const;
  platform::Status setConfig(int64_t category, const AGConfig& config);
};
