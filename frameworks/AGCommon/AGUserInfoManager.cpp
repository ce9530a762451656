#include "frameworks/AGCommon/AGUserInfoManager.h"

#include <unistd.h>

#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/root/Root.h"

namespace {

std::string stateFolder() { return platform::root::path("/Library/Application Support/Aegiron/AGCommon"); }

}  // namespace

AGUserInfoManager& AGUserInfoManager::sharedManager() {
  static auto* manager = new AGUserInfoManager();
  return *manager;
}

AGUserInfoManager::AGUserInfoManager(std::string path) : path_(std::move(path)) {}

std::string AGUserInfoManager::defaultPath() { return stateFolder() + "/userinfo.plist"; }

bool AGUserInfoManager::isUserInfoExist() { return sharedManager().userInfoExists(); }

bool AGUserInfoManager::userInfoExists() const {
  auto name = platform::defaults::UserDefaults::atPath(path())->string(kUserNameKey);
  return name && !name->empty();
}

void AGUserInfoManager::deleteUserInfo() { ::unlink(path().c_str()); }

AGPCMCommonManager& AGPCMCommonManager::sharedManager() {
  static auto* manager = new AGPCMCommonManager();
  return *manager;
}

AGPCMCommonManager::AGPCMCommonManager(std::string path) : path_(std::move(path)) {}

std::string AGPCMCommonManager::defaultPath() { return stateFolder() + "/pcm.plist"; }

bool AGPCMCommonManager::isEnabled() const {
  return platform::defaults::UserDefaults::atPath(path())->boolValue(kEnabledKey);
}
