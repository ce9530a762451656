/*
 * Answers which versions are installed and remembers what was learned about published ones.
 * Installed versions are looked up on disk at each call, without a lock; the published values are
 * plain members behind each manager's own mutex. The application and the engine have separate
 * managers that share only the fallback version and the rule for keeping the newest.
 */
#include "frameworks/AGCommon/Client/AGUpdateManager.h"

#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/Client/AGSharedState.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/AGCommon/SorvLibMgr.h"
#include "platform/fs/FileSystem.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

namespace {

constexpr const char* kFallbackVersion = "1.0.0";

// The kept version only ever rises: from "1.2.0", "1.10.0" replaces it, while "1.2" does not
// because it compares equal. An empty candidate is ignored. When kept is a member, the caller must
// already hold its mutex.
void keepNewest(std::string& kept, const std::string& candidate) {
  if (!candidate.empty() && (kept.empty() || compareVersion(candidate, kept))) kept = candidate;
}

}  // namespace

std::string AGUpdaterBundlePath() {
  return platform::root::path("/Applications/Aegiron.app/Contents/Library/LoginItems/AGUpdate.app");
}

AGUpdateManager& AGUpdateManager::sharedManager() {
  static AGUpdateManager* instance = new AGUpdateManager();
  return *instance;
}

// Reading the bundle each time means a replaced application is noticed without a restart. An
// unreadable file and a missing or empty version all end in the fallback, so the result is never
// empty.
std::string AGUpdateManager::curVersionStr() const {
  auto info = platform::plist::readFile(platform::root::path(kAGAppBundlePath) + "/Contents/Info.plist");
  if (info)
    if (const std::string* v = (*info)["CFBundleShortVersionString"].asString(); v && !v->empty()) return *v;
  return kFallbackVersion;
}

// Accessors lock for themselves alone and return copies. The new version, its address and its
// description are set by separate calls, not as one unit.
std::string AGUpdateManager::strNewVersion() const {
  std::lock_guard lock(mu_);
  return newVersion_;
}
void AGUpdateManager::setStrNewVersion(std::string version) {
  std::lock_guard lock(mu_);
  newVersion_ = std::move(version);
}
std::string AGUpdateManager::packageUrl() const {
  std::lock_guard lock(mu_);
  return packageUrl_;
}
void AGUpdateManager::setPackageUrl(std::string url) {
  std::lock_guard lock(mu_);
  packageUrl_ = std::move(url);
}
std::string AGUpdateManager::versionInfo() const {
  std::lock_guard lock(mu_);
  return versionInfo_;
}
void AGUpdateManager::setVersionInfo(std::string info) {
  std::lock_guard lock(mu_);
  versionInfo_ = std::move(info);
}
int64_t AGUpdateManager::upgradeStatus() const {
  std::lock_guard lock(mu_);
  return upgradeStatus_;
}
void AGUpdateManager::setUpgradeStatus(int64_t status) {
  std::lock_guard lock(mu_);
  upgradeStatus_ = status;
}
// Unlike setStrNewVersion(), which overwrites, this ignores a version older than the one held.
void AGUpdateManager::updateCurrentNewAppVersion(const std::string& version) {
  std::lock_guard lock(mu_);
  keepNewest(newest_, version);
}
std::string AGUpdateManager::newestKnownVersion() const {
  std::lock_guard lock(mu_);
  return newest_;
}

AGSorvUpdateManager& AGSorvUpdateManager::sharedManager() {
  static AGSorvUpdateManager* instance = new AGSorvUpdateManager();
  return *instance;
}

std::string AGSorvUpdateManager::curVersionStr() const {
  platform::Dictionary state = agstate::read(agstate::deviceStatePath());
  // A recorded version wins even if the engine folder holds a newer executable; the folder is
  // searched only when the record is missing, empty or not a string.
  if (const platform::Dictionary* update = state["Update"].asDictionary())
    if (const std::string* v = (*update)["sorvVersion"].asString(); v && !v->empty()) return *v;
  std::string newest;
  if (auto names = platform::fs::contents(SorvLibMgr::sorvFolder())) {
    const std::string prefix = std::string(SorvLibMgr::kExecutableName) + "-";
    // Only names that start with the prefix count, and what follows it is the version. The listing
    // order does not matter: suffixes "1.9" and "1.10" give "1.10" either way round. A bare prefix
    // leaves an empty candidate, which is skipped.
    for (const std::string& name : names.value())
      if (name.rfind(prefix, 0) == 0) keepNewest(newest, name.substr(prefix.size()));
  }
  // Also reached when the folder cannot be listed, which leaves newest empty.
  return newest.empty() ? kFallbackVersion : newest;
}

std::string AGSorvUpdateManager::strNewVersion() const {
  std::lock_guard lock(mu_);
  return newVersion_;
}
void AGSorvUpdateManager::setStrNewVersion(std::string version) {
  std::lock_guard lock(mu_);
  newVersion_ = std::move(version);
}
std::string AGSorvUpdateManager::sorvUrl() const {
  std::lock_guard lock(mu_);
  return sorvUrl_;
}
void AGSorvUpdateManager::setSorvUrl(std::string url) {
  std::lock_guard lock(mu_);
  sorvUrl_ = std::move(url);
}
// Raises the engine's own newest_; the application's is a separate member under another mutex.
void AGSorvUpdateManager::updateCurrentNewSorvVersion(const std::string& version) {
  std::lock_guard lock(mu_);
  keepNewest(newest_, version);
}
std::string AGSorvUpdateManager::newestKnownVersion() const {
  std::lock_guard lock(mu_);
  return newest_;
}
