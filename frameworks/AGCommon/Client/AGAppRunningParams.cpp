/*
 * Keeps one optional string behind a mutex; the getter returns a copy, so callers hold no
 * reference once the lock is released.
 */
#include "frameworks/AGCommon/Client/AGAppRunningParams.h"

AGAppRunningParams& AGAppRunningParams::sharedInstance() {
  static AGAppRunningParams* instance = new AGAppRunningParams();
  return *instance;
}

std::optional<std::string> AGAppRunningParams::startParamStr() const {
  std::lock_guard lock(mu_);
  return startParam_;
}

void AGAppRunningParams::setStartParamStr(std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  startParam_ = std::move(value);
}
