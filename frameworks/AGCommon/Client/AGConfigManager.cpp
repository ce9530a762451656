/*
 * Looks up and stores settings by category in the device state file and keeps no copy in memory,
 * so a lookup sees what was last written there. A category's key is the decimal text of its
 * number: category 4 lives under "4".
 */
#include "frameworks/AGCommon/Client/AGConfigManager.h"

#include "frameworks/AGCommon/Client/AGSharedState.h"

using platform::Dictionary;
using platform::Value;

AGConfigManager& AGConfigManager::sharedManager() {
  static AGConfigManager* instance = new AGConfigManager();
  return *instance;
}

std::optional<AGConfig> AGConfigManager::currentConfigWithCategory(int64_t category) const {
  Dictionary state = agstate::read(agstate::deviceStatePath());
  const Dictionary* configs = state["Config"].asDictionary();
  if (!configs) return std::nullopt;
  const Dictionary* config = (*configs)[std::to_string(category)].asDictionary();
  if (!config) return std::nullopt;
  const std::string* url = (*config)["baseUrl"].asString();
  if (!url || url->empty()) return std::nullopt;
  return AGConfig{*url};
}

platform::Status AGConfigManager::setConfig(int64_t category, const AGConfig& config) {
  return agstate::update(agstate::deviceStatePath(), [&](Dictionary& d) {
    // Starts from a copy of the old "Config" so that the other categories survive the write. The
    // category's own dictionary is replaced whole, not merged.
    Dictionary configs;
    if (const Dictionary* old = d["Config"].asDictionary()) configs = *old;
    configs.set(Value(std::to_string(category)), Value(Dictionary{{"baseUrl", config.baseUrl}}));
    d.set("Config", Value(std::move(configs)));
  });
}
