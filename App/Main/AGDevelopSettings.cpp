/*
 * Settles whether the development menu shows, with the build option first and the user default
 * second, and hands out the stored channel environment only while it does; null defaults give no
 * environment.
 */
#include "App/Main/AGDevelopSettings.h"

bool AGDevelopMenuBuilt() {
#ifdef AEGIRON_DEVELOP_MENU
  return true;
#else
  return false;
#endif
}

bool AGDevelopMenuEnabled(const platform::defaults::UserDefaults* defaults) {
  return AGDevelopMenuBuilt() || (defaults && defaults->boolValue(kAGShowDevelopMenuKey));
}

std::optional<std::string> AGChosenChannelEnvironment(const platform::defaults::UserDefaults* defaults) {
  if (!defaults || !AGDevelopMenuEnabled(defaults)) return std::nullopt;
  return defaults->string(kAGChannelEnvironmentKey);
}
