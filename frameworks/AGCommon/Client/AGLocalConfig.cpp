/*
 * Holds one optional string behind a mutex; the getter returns a copy, so no caller keeps a
 * reference into guarded storage.
 */
#include "frameworks/AGCommon/Client/AGLocalConfig.h"

AGLocalConfig& AGLocalConfig::getInstance() {
  static AGLocalConfig* instance = new AGLocalConfig();
  return *instance;
}

std::optional<std::string> AGLocalConfig::pinCodeStr() const {
  std::lock_guard lock(mu_);
  return pinCode_;
}

void AGLocalConfig::setPinCodeStr(std::optional<std::string> code) {
  std::lock_guard lock(mu_);
  pinCode_ = std::move(code);
}
