// The update state the application's version panel shows: the installed versions of the
// application and of the engine, the newest published ones the back end reported, their download
// addresses, and whether an application upgrade is under way.
//
// Installed versions are read at every call: the application's from its bundle's Info.plist
// (CFBundleShortVersionString of "<R>/Applications/Aegiron.app"), the engine's from the device state
// file's "Update" → "sorvVersion" (AGSharedState.h), else from the newest engine executable's name
// ("Sorv-<version>" in the engine folder), else "1.0.0". The published versions and addresses live
// for the process.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// The updater: its bundle identifier, its bundle under the root, and its launch words.
inline constexpr const char* kAGUpdaterBundleId = "com.veltrano.Aegiron.update";
inline constexpr const char* kAGUpdateAppRuningAppUpgrade = "AGUpdateAppRuningAppUpgrade";
inline constexpr const char* kAGUpdateAppRuningSorvUpgrade = "AGUpdateAppRuningSorvUpgrade";
// "/Applications/Aegiron.app/Contents/Library/LoginItems/AGUpdate.app" under the root.
std::string AGUpdaterBundlePath();
// What the updater and the monitor post while an upgrade runs (distributed notifications).
inline constexpr const char* kAGAppUpgradingNotification = "AppUpgradingNotification";
inline constexpr const char* kAGAppUpdateFailedNotification = "AppUpdateFailedNotification";
inline constexpr const char* kAGUpgradeSorvFinishedNotification = "UpgradeSorvFinishedNotification";
inline constexpr const char* kAGMonitorExitNotification = "MonitorExitNotification";

class AGUpdateManager {
 public:
  static AGUpdateManager& sharedManager();

  std::string curVersionStr() const;
  std::string strNewVersion() const;
  void setStrNewVersion(std::string version);
  std::string packageUrl() const;
  void setPackageUrl(std::string url);
  std::string versionInfo() const;
  void setVersionInfo(std::string info);
  // 1 while an application upgrade is under way.
  int64_t upgradeStatus() const;
  void setUpgradeStatus(int64_t status);
  // Keeps version as the newest known one when it is newer than the one kept.
  void updateCurrentNewAppVersion(const std::string& version);
  std::string newestKnownVersion() const;

 private:
  mutable std::mutex mu_;
  std::string newVersion_, packageUrl_, versionInfo_, newest_;
  int64_t upgradeStatus_ = 0;
};

class AGSorvUpdateManager {
 public:
  static AGSorvUpdateManager& sharedManager();

  std::string curVersionStr() const;
  std::string strNewVersion() const;
  void setStrNewVersion(std::string version);
  std::string sorvUrl() const;
  void setSorvUrl(std::string url);
  void updateCurrentNewSorvVersion(const std::string& version);
  std::string newestKnownVersion() const;

 private:
  mutable std::mutex mu_;
  std::string newVersion_, sorvUrl_, newest_;
};
