/*
 * Acts when the application bundle is missing from its place. checkAppExist turns parental
 * control, user information and the quarantine count into a reason: 0 uninstalls the product and
 * ends the process, while any other value has the bundle moved back from a trash, the monitor
 * started if it is not running, and a notification posted with the outcome. Apart from file
 * operations, the surroundings are reached through the callbacks of the environment, which
 * daemonEnvironment fills in for the daemon.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/AGAppDeleteGuard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/FileSystem.h"
#include "platform/fsevents/SelfChanges.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/root/Root.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"

namespace fs = platform::fs;

namespace {

constexpr const char* kBundleName = "Aegiron.app";
// Bounds the search of the users folder; entries after the first hundred listed are not looked at.
constexpr size_t kMaxUserEntries = 100;

// Tells whether the item may be moved back: a real folder, owned by owner, that neither group nor
// others may write to. Mode 0755 passes and 0775 does not. The reason is written to why only when
// the answer is false.
bool isTrustedBundle(const std::string& path, uid_t owner, std::string* why) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the trash is judged as a link and refused
  // as not being a folder.
  if (::lstat(path.c_str(), &st) != 0) {
    *why = "no bundle in the trash";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "the item in the trash is not a folder";
    return false;
  }
  if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "the bundle in the trash is not the daemon's own (owner or mode)";
    return false;
  }
  return true;
}

}  // namespace

AGAppDeleteGuard::AGAppDeleteGuard(AGAppDeleteGuardEnvironment environment) : env_(std::move(environment)) {
  // The methods call these functions without testing them first, so a missing one has to show up
  // here and not when the bundle disappears.
  const auto require = AGRequiredCollaborators("AGAppDeleteGuard");
  require(!env_.appBundlePath.empty(), "appBundlePath");
  require(!env_.usersDir.empty(), "usersDir");
  require(bool(env_.isParentalControlEnabled), "isParentalControlEnabled");
  require(bool(env_.isUserInfoExist), "isUserInfoExist");
  require(bool(env_.countOfRecords), "countOfRecords");
  require(bool(env_.userHomeDir), "userHomeDir");
  require(bool(env_.trashFolder), "trashFolder");
  require(bool(env_.isMonitorAppRunning), "isMonitorAppRunning");
  require(bool(env_.launchMonitorApp), "launchMonitorApp");
  require(bool(env_.reportButtonClick), "reportButtonClick");
  require(bool(env_.uninstallApp), "uninstallApp");
  require(bool(env_.postNotification), "postNotification");
  require(bool(env_.wait), "wait");
  require(bool(env_.exitProcess), "exitProcess");
}

// Returns the configured trash folder, or the default when none is set or the value does not pass
// the check of its parts.
std::string AGAppDeleteGuard::trashFolderSetting() {
  auto value = platform::defaults::UserDefaults::forDaemon(kAGDaemonDefaultsId)->string(kAGTrashFolderKey);
  if (!value) return kAGDefaultTrashFolder;
  bool usable = value->size() > 1 && value->front() == '/';
  size_t start = 1;
  // Checks each part between slashes. "/a/../b" fails on "..", which would lead out of the folder
  // above it, and "/a//b" on an empty part. Because start may equal the size, "/a/" is also seen
  // to end in an empty part and fails.
  while (usable && start <= value->size()) {
    size_t end = value->find('/', start);
    if (end == std::string::npos) end = value->size();
    std::string part = value->substr(start, end - start);
    if (part.empty() || part == "." || part == "..") usable = false;
    start = end + 1;
  }
  if (!usable) {
    AG_LOG("the trash folder setting %@ is not a folder below the home; %s is used", *value, kAGDefaultTrashFolder);
    return kAGDefaultTrashFolder;
  }
  return *value;
}

AGAppDeleteGuardEnvironment AGAppDeleteGuard::daemonEnvironment(const AGDaemonCollaborators& c,
                                                                 AGUninstallApp uninstallApp) {
  AGAppDeleteGuardEnvironment env;
  if (!c.quarantine) throw std::invalid_argument("AGAppDeleteGuard: the collaborators have no quarantine");
  if (!c.userHome) throw std::invalid_argument("AGAppDeleteGuard: the collaborators have no userHome");
  // The callbacks below capture these plain pointers, so both objects must outlive the environment
  // and the guard that uses it.
  AGQuarantineManager* store = c.quarantine;
  AGAppRunningUtil* home = c.userHome;
  env.appBundlePath = platform::root::path(kAGAppBundlePath);
  env.usersDir = platform::root::usersFolder();
  env.isParentalControlEnabled = [] { return AGPCMCommonManager::sharedManager().isEnabled(); };
  env.isUserInfoExist = [] { return AGUserInfoManager::isUserInfoExist(); };
  env.countOfRecords = [store]() -> std::optional<uint64_t> { return store->countOfRecords(); };
  env.userHomeDir = [home]() -> std::optional<std::string> { return home->userHomeDir(); };
  env.trashFolder = [] { return trashFolderSetting(); };
  env.isMonitorAppRunning = [home] { return home->isMonitorAppRunning(); };
  env.launchMonitorApp = [home] { return home->launchMonitorApp(); };
  env.reportButtonClick = [](int64_t id) { AGReport::reportButtonClick(id); };
  env.uninstallApp = std::move(uninstallApp);
  env.postNotification = [](const platform::Dictionary& userInfo) {
    auto posted = platform::notify::DistributedNotificationCenter::defaultCenter().post(
        kAGAppDidDeleteNotification, platform::Value(), userInfo);
    if (!posted) AG_LOG("post %s error = %@", kAGAppDidDeleteNotification, posted.error());
  };
  env.wait = [](platform::clock::Duration d) {
    // Mutex and condition are local and the predicate stays false, so no one can end this wait
    // early; it lasts the full duration by the platform clock.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    platform::clock::waitFor(lock, cv, d, [] { return false; });
  };
  // _exit ends the process at once, without running exit handlers or static destructors.
  env.exitProcess = [](int status) { ::_exit(status); };
  env.ownerUid = ::geteuid();
  return env;
}

// Maps the state to the reason code, with parental control before everything else. A count that
// could not be read is taken as files present: no count and no user gives 4, with a user 6. A
// count of 0 gives 2 with a user and 0 without.
uint64_t AGAppDeleteGuard::reasonFor(bool parentalControl, bool userInfo, std::optional<uint64_t> quarantineCount) {
  if (parentalControl) return 1;
  bool files = !quarantineCount || *quarantineCount > 0;
  if (files) return userInfo ? 6 : 4;
  return userInfo ? 2 : 0;
}

// With a known home the path is returned whether or not the bundle is there; restoreApp finds that
// out. Without one, the users' trashes are searched, and only a single match counts.
std::optional<std::string> AGAppDeleteGuard::trashBundlePath() const {
  std::string trash = env_.trashFolder();
  if (auto home = env_.userHomeDir(); home && !home->empty())
    return platform::root::inHome(*home, trash) + "/" + kBundleName;
  // No home known yet: the one user whose trash holds the bundle.
  auto entries = fs::contents(env_.usersDir);
  if (!entries) return std::nullopt;
  std::optional<std::string> found;
  size_t n = 0;
  for (const auto& name : *entries) {
    if (n++ >= kMaxUserEntries) break;
    std::string candidate = platform::root::inHome(env_.usersDir + "/" + name, trash) + "/" + kBundleName;
    if (!fs::exists(candidate)) continue;
    // A second match gives up the search, since the order of the listing is no ground for choosing
    // between two bundles.
    if (found) {
      AG_LOG("no home folder is known and several trashes hold the bundle");
      return std::nullopt;
    }
    found = candidate;
  }
  return found;
}

// Moves the bundle from the trash back to its place. Error 1 means no path was found, 2 that the
// item was refused by isTrustedBundle; otherwise the result is that of the move.
platform::Status AGAppDeleteGuard::restoreApp() {
  auto trashPath = trashBundlePath();
  AG_LOG("restore app, trashPath = %@", trashPath.value_or(std::string("(none)")));
  platform::Status result;
  std::string why;
  if (!trashPath) {
    result = platform::Error::withDescription("AGAppDeleteGuard", 1, "the bundle was found in no trash");
  } else if (!isTrustedBundle(*trashPath, env_.ownerUid, &why)) {
    result = platform::Error::withDescription("AGAppDeleteGuard", 2, why);
  } else {
    // The move is the daemon's own change: the protected folders must not scan it as new.
    platform::fsevents::SelfChanges::shared().expect(
        env_.appBundlePath, platform::fsevents::kEventFlagItemRenamed | platform::fsevents::kEventFlagItemCreated,
        platform::fsevents::SelfChanges::identityOfPath(*trashPath));
    // The expectation is registered before the move because its events can arrive before moveItem
    // returns, and the identity has to be read while the bundle is still at trashPath.
    result = fs::moveItem(*trashPath, env_.appBundlePath);
  }
  if (!result) AG_LOG("error = %@", result.error());
  return result;
}

void AGAppDeleteGuard::checkAppExist() {
  if (fs::exists(env_.appBundlePath)) return;
  uint64_t reason;
  if (env_.isParentalControlEnabled()) {
    // Parental control settles the reason as 1, so the other two arguments are placeholders and
    // neither the user information nor the quarantine is asked.
    reason = reasonFor(true, false, 0);
  } else {
    bool user = env_.isUserInfoExist();
    std::optional<uint64_t> count = env_.countOfRecords();
    if (count) {
      AG_LOG("quarantine file count = %lu", (unsigned long)*count);
    } else {
      AG_LOG("quarantine file count cannot be read: taken as quarantined files, the product stays");
    }
    reason = reasonFor(false, user, count);
  }
  AG_LOG("reason = %lu", (unsigned long)reason);

  if (reason == 0) {
    env_.reportButtonClick(kAGReportUninstall);
    env_.uninstallApp();
    AG_LOG("exit daemon.");
    env_.exitProcess(0);
    // exitProcess is a callback and may return, for instance when a test supplies it; without this
    // return the bundle would then be restored after the uninstall.
    return;
  }

  env_.wait(std::chrono::milliseconds(100));
  platform::Status restored = restoreApp();

  // Done whether or not the restore worked, so that the notification can find a listener in both
  // cases.
  if (!env_.isMonitorAppRunning()) {
    AG_LOG("monitor not exist, launch monitor");
    env_.launchMonitorApp();
    // A notification reaches only observers already registered, so a monitor just launched gets a
    // second to start before the post.
    env_.wait(std::chrono::seconds(1));
  }

  platform::Dictionary userInfo;
  userInfo.set(platform::Value(kAGAppDeleteInterruptedReasonKey), platform::Value(uint64_t(reason)));
  // The error key is set only when the restore failed; its absence tells the receiver that the
  // bundle is back.
  if (!restored) userInfo.set(platform::Value(kAGAppRestoreErrorKey), platform::Value(restored.error().localizedDescription()));
  env_.postNotification(userInfo);
}
