/*
 * Answers whether user info is stored and whether a flag is on, each from its own property list in
 * one shared state folder. Both shared managers are created on first use and never destroyed, so
 * they stay valid while the process exits.
 */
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

// Asks the shared manager, so a manager built with another path has no effect here.
bool AGUserInfoManager::isUserInfoExist() { return sharedManager().userInfoExists(); }

bool AGUserInfoManager::userInfoExists() const {
  platform::Dictionary record = platform::defaults::UserDefaults::atPath(path())->dictionaryRepresentation();
  for (auto& [key, value] : record) {
    const std::string* name = key.asString();
    if (!name) continue;
    // Another string key counts whatever its value, but the user name only as a non-empty string:
    // a record holding just an empty name gives false.
    if (*name != kUserNameKey) return true;
    if (const std::string* user = value.asString(); user && !user->empty()) return true;
  }
  return false;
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
