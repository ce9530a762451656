#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGXpcTransferService.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/Common/AGRequiredCollaborators.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGLogCollector.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGProductPlaces.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGSafeFiles.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/HeldItem.h"
#include "platform/fsevents/SelfChanges.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

using platform::Dictionary;
using platform::Error;
using platform::Status;
using platform::Value;
using platform::fs::UniqueFd;

namespace {

constexpr const char* kAppBundleName = "Aegiron.app";
constexpr const char* kAppIdentifier = "com.veltrano.Aegiron";
constexpr const char* kTrashFolder = platform::root::kTrashInHome;  // the home's trash
// The applications folder below the root (the root's place of "/Applications").
std::string applicationsBelowRoot() { return platform::root::under("/", "/Applications").substr(1); }
constexpr const char* kSuiteFolder = "/Applications/Halvera";
constexpr const char* kBundleResources = "/Applications/Aegiron.app/Contents/Resources/";

// Restores share the staging folder's name: one at a time.
std::mutex gRestoreMu;

const std::string* stringIn(const Dictionary& d, std::string_view key) { return d[key].asString(); }

// Root's (or the daemon's), and nobody else may change it (a link has no mode of its own).
bool closedToOthers(const struct stat& st, uid_t daemonUid) {
  bool ours = st.st_uid == 0 || st.st_uid == daemonUid;
  return ours && (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

// Every item of the tree belongs to root (or the daemon) and only its owner may change it.
Status checkTreeIsOurs(int folderFd, const std::string& name, uid_t daemonUid, int depth = 0) {
  auto st = ag_safe::statIn(folderFd, name);
  if (!st) return platform::fs::posixError(ENOENT, "check", name);
  if (!closedToOthers(*st, daemonUid))
    return Error::withDescription("AGXpcTransferService", 1, name + " is not root's, or others may change it");
  if (!S_ISDIR(st->st_mode)) return {};
  if (depth > 32) return Error::withDescription("AGXpcTransferService", 2, name + " is nested too deeply");
  UniqueFd dir(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return platform::fs::posixError(errno, "open", name);
  auto names = ag_safe::namesIn(dir.get());
  if (!names) return names.error();
  for (const auto& n : *names)
    if (Status s = checkTreeIsOurs(dir.get(), n, daemonUid, depth + 1); !s) return s;
  return {};
}

}  // namespace

// --- the instance ------------------------------------------------------------------------------

AGXpcTransferService& AGXpcTransferService::sharedInstance() { return AGInstalled<AGXpcTransferService>::get(); }

void AGXpcTransferService::installShared(std::shared_ptr<AGXpcTransferService> instance) {
  AGInstalled<AGXpcTransferService>::install(std::move(instance));
}

AGXpcTransferService::AGXpcTransferService(AGTransferEnvironment environment) : env_(std::move(environment)) {
  // Every collaborator is required: a forgotten one stops the daemon's start (or the test) here.
  const auto require = AGRequiredCollaborators("AGXpcTransferService");
  require(!env_.root.empty(), "root");
  require(env_.sender != nullptr, "sender");
  require(env_.launchd != nullptr, "launchd");
  require(bool(env_.uninstallApp), "uninstallApp");
  require(env_.kernelModules != nullptr, "kernelModules");
  require(bool(env_.isAppRunning), "isAppRunning");
  require(bool(env_.userHomeDir), "userHomeDir");
  require(bool(env_.setUserHomeDir), "setUserHomeDir");
  require(bool(env_.reportButtonClick), "reportButtonClick");
  require(bool(env_.exitProcess), "exitProcess");
  require(bool(env_.isMakerSigned), "isMakerSigned");
  require(bool(env_.verifyAppBundle), "verifyAppBundle");
  require(bool(env_.swVers), "swVers");
  require(bool(env_.hardwareProfileXml), "hardwareProfileXml");
  require(env_.processes != nullptr, "processes");
}

void AGXpcTransferService::start(AGXpcService& service) {
  service.addMessageHandlerDeleagte(static_cast<AGXpcMessageHandleDelegate*>(this));
}

// --- dispatch ---------------------------------------------------------------------------------

void AGXpcTransferService::logRefusal(uint64_t messageId, const AGPeerIdentity& sender, const char* why) const {
  AG_LOG("refused: message %llu from user %u (%@): %s", (unsigned long long)messageId, unsigned(sender.uid()),
         sender.description(), why);
}

void AGXpcTransferService::didReceiveMessageId(uint64_t messageId, const Value& data, uint64_t from,
                                               const AGPeerIdentity& sender) {
  // The door delivered the message only with a payload of its row's kind: each action takes it typed.
  switch (messageId) {
    case kAGMsgFastScan:
      AG_LOG("transfer service main app fast scan");
      env_.sender->sendMessageData(Value(kAGEmptyMessage), kAGMsgFastScan, kAGNodeApp);
      break;
    case kAGMsgFullScan:
      AG_LOG("transfer service main app full scan");
      env_.sender->sendMessageData(Value(kAGEmptyMessage), kAGMsgFullScan, kAGNodeApp);
      break;
    case kAGMsgOpenUpdater:
      env_.sender->sendMessageData(data, kAGMsgOpenUpdater, kAGNodeUpdater);
      break;
    case kAGMsgUnloadDaemon:
      unloadDaemon();
      break;
    case kAGMsgRestoreAppFromTrash:
      restoreApp(AGJudgedString(data));
      break;
    case kAGMsgUninstall:
      uninstall();
      break;
    case kAGMsgCollectLogs:
      collectLogs(AGJudgedString(data), sender);
      break;
    case kAGMsgPacketCaptureReadable:
      makeCaptureDevicesReadable();
      break;
    case kAGMsgEnableLaunchJob:
      enableLaunchJob(AGJudgedDictionary(data));
      break;
    case kAGMsgDisableLaunchJob:
      disableLaunchJob(AGJudgedDictionary(data));
      break;
    case kAGMsgUnloadLaunchJob:
      unloadLaunchJob(AGJudgedString(data));
      break;
    case kAGMsgDeletePath:
      deletePath(AGJudgedString(data), sender);
      break;
    case kAGMsgUnloadKext:
      unloadKext(AGJudgedString(data));
      break;
    case kAGMsgUninstallKext:
      uninstallKext(AGJudgedString(data));
      break;
    case kAGMsgKillProcess:
      killProcess(AGJudgedDictionary(data), sender);
      break;
    case kAGMsgUserHomePath:
      setHomePath(AGJudgedString(data), sender);
      break;
    case kAGMsgPCFilterSwitch:
    case kAGMsgPCFilterStatus:
    case kAGMsgPCComputerTime:
    case kAGMsgPCRestInterval:
    case kAGMsgPCBindPoll:
      relay(messageId, data, from, sender);
      break;
    default:
      break;
  }
}

void AGXpcTransferService::relay(uint64_t messageId, const Value& data, uint64_t from, const AGPeerIdentity& sender) {
  if (from == kAGNodeMonitor) {
    uint64_t askedBy = 0;
    {
      std::lock_guard lock(relayMu_);
      if (auto it = askedBy_.find(messageId); it != askedBy_.end()) askedBy = it->second;
    }
    env_.sender->replyMessageData(data, messageId, kAGNodeApp, askedBy);
  } else if (from == kAGNodeApp) {
    {
      std::lock_guard lock(relayMu_);
      askedBy_[messageId] = sender.connectionId;
    }
    // The monitor switches the filter off while the device is bound only at the request of root
    // or an administrator: it learns who asked from the daemon, which judged the sender by its
    // connection's credentials.
    if (messageId == kAGMsgPCFilterSwitch) {
      env_.sender->relayMessageData(data, messageId, kAGNodeMonitor, {sender.uid(), sender.isAdministrator()});
    } else {
      env_.sender->sendMessageData(data, messageId, kAGNodeMonitor);
    }
  }
}

std::optional<bool> AGXpcTransferService::getLaunchSystemStatusWithLabel(const std::string& label) {
  auto out = env_.launchd->list();
  if (!out || label.empty()) return false;
  size_t start = 0;
  bool heading = true;
  while (start < out->size()) {
    size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    std::string line = out->substr(start, end - start);
    start = end + 1;
    if (heading && line.rfind("PID\t", 0) == 0) {
      heading = false;
      continue;
    }
    heading = false;
    if (line.find(label) != std::string::npos) return true;
  }
  return false;
}

// --- 501, 602 ---------------------------------------------------------------------------------

void AGXpcTransferService::unloadDaemon() {
  env_.launchd->loadPlist(kAGHelperPlistPath);
  if (env_.isAppRunning()) return;
  AG_LOG("exit daemon");
  env_.launchd->unloadPlist(kAGDaemonPlistPath);
}

void AGXpcTransferService::uninstall() {
  env_.reportButtonClick(1002);
  env_.uninstallApp();
  AG_LOG("exit daemon.");
  env_.exitProcess(0);
}

// --- 601 --------------------------------------------------------------------------------------

namespace {

// Why a restore of the bundle stopped: a refusal (what was found is not what may be restored) or
// an error of the file system, each logged as it always was.
constexpr const char* kRestoreRefusedDomain = "AGXpcTransferService.restoreRefused";
Error restoreRefused(std::string why) { return Error::withDescription(kRestoreRefusedDomain, 1, std::move(why)); }

// One restore of the application's bundle from the user's trash, along its steps. It goes into a
// hidden folder of the applications folder first, under its own name: checked there, where only
// root may change it, then renamed into place. Whatever a step leaves when the restore stops early
// is put right once, when the restore ends: the bundle back in the trash (or the copy of it
// removed), the hidden folder removed.
class AppRestore {
 public:
  AppRestore(const std::string& trashPath, const std::string& root, uid_t daemonUid)
      : trashPath_(trashPath),
        root_(root),
        daemonUid_(daemonUid),
        stagingName_(std::string(".") + kAppBundleName + ".restoring." + std::to_string(::getpid())),
        appsPath_(platform::root::under(root, "/Applications")),
        stagingPath_(appsPath_ + "/" + stagingName_),
        stagedBundle_(stagingPath_ + "/" + kAppBundleName) {}
  AppRestore(const AppRestore&) = delete;
  AppRestore& operator=(const AppRestore&) = delete;
  ~AppRestore() { putBack(); }

  Status openPlaces(const std::string& home);
  Status makeStaging();
  Status takeBundle();
  Status verify(const std::function<Status(const std::string& bundlePath)>& verifyAppBundle);
  Status place();

 private:
  // Where the bundle is while the restore lasts.
  enum class Bundle { InTrash, Moved, Copied, Placed };

  bool isPrivateFolder(const struct stat& s) const {
    return S_ISDIR(s.st_mode) && s.st_uid == daemonUid_ && (s.st_mode & 077) == 0;
  }
  int createStagingFolder();
  void putBack();

  const std::string& trashPath_;
  const std::string& root_;
  const uid_t daemonUid_;
  const std::string stagingName_;
  const std::string appsPath_;
  const std::string stagingPath_;
  const std::string stagedBundle_;
  UniqueFd trash_;
  UniqueFd apps_;
  struct stat inTrash_ {};  // the bundle as looked at in the trash
  UniqueFd staging_;        // open once the hidden folder was made: it is then removed at the end
  Bundle bundle_ = Bundle::InTrash;
};

void AppRestore::putBack() {
  if (!staging_) return;
  if (bundle_ == Bundle::Copied) {
    (void)ag_safe::removeIn(staging_.get(), kAppBundleName, stagedBundle_);
  } else if (bundle_ == Bundle::Moved &&
             ::renameat2(staging_.get(), kAppBundleName, trash_.get(), kAppBundleName, RENAME_NOREPLACE) != 0) {
    AG_LOG("error = %@", platform::fs::posixError(errno, "move back", trashPath_));
    return;
  }
  ::unlinkat(apps_.get(), stagingName_.c_str(), AT_REMOVEDIR);
}

Status AppRestore::openPlaces(const std::string& home) {
  auto trash = ag_safe::openFolder(home, kTrashFolder);
  auto apps = ag_safe::openFolder(root_, applicationsBelowRoot());
  if (!trash || !apps) return !trash ? trash.error() : apps.error();
  trash_ = std::move(trash.value());
  apps_ = std::move(apps.value());
  auto st = ag_safe::statIn(trash_.get(), kAppBundleName);
  if (!st || !S_ISDIR(st->st_mode) || !closedToOthers(*st, daemonUid_))
    return restoreRefused(trashPath_ + " is not a folder of the daemon's that only it may change");
  inTrash_ = *st;
  if (ag_safe::statIn(apps_.get(), kAppBundleName))
    return platform::fs::posixError(EEXIST, "move to", appsPath_ + "/" + kAppBundleName);
  return {};
}

// The folder is made in the applications folder, closed to others (a name already there is not
// followed: a stale folder of the daemon's is removed, anything else refuses the restore); 0 or
// the errno.
int AppRestore::createStagingFolder() {
  if (::mkdirat(apps_.get(), stagingName_.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  // Left by an earlier daemon of this process id (restores of this one are one at a time).
  auto stale = ag_safe::statIn(apps_.get(), stagingName_);
  if (!stale || !isPrivateFolder(*stale) || !ag_safe::removeIn(apps_.get(), stagingName_, stagingPath_)) return EEXIST;
  return ::mkdirat(apps_.get(), stagingName_.c_str(), 0700) == 0 ? 0 : errno;
}

// What was opened is checked to be a folder of the daemon's that no one else may enter, and to be
// the one the bundle check reaches by its path.
Status AppRestore::makeStaging() {
  struct stat appsSt {};
  if (::fstat(apps_.get(), &appsSt) != 0 || !closedToOthers(appsSt, daemonUid_))
    return restoreRefused(appsPath_ + " is not root's, or others may change it");
  // The daemon's own changes in the watched applications folder: real-time protection and the
  // deletion guard are not to take them for the user's.
  using platform::fsevents::SelfChanges;
  SelfChanges::shared().expect(stagingPath_, platform::fsevents::kEventChangeFlags);
  SelfChanges::shared().expect(stagedBundle_, platform::fsevents::kEventChangeFlags);
  if (int err = createStagingFolder()) return platform::fs::posixError(err, "create", stagingPath_);
  staging_.reset(::openat(apps_.get(), stagingName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat stagingSt {};
  struct stat reached {};
  if (!staging_ || ::fstat(staging_.get(), &stagingSt) != 0 || !isPrivateFolder(stagingSt) ||
      ::stat(stagingPath_.c_str(), &reached) != 0 || !platform::fs::isSameItem(reached, stagingSt))
    return restoreRefused(stagingPath_ + " is not the folder of the daemon's that was made, or others may enter it");
  return {};
}

// Moved when the trash is on the same file system, copied otherwise.
Status AppRestore::takeBundle() {
  if (::renameat2(trash_.get(), kAppBundleName, staging_.get(), kAppBundleName, RENAME_NOREPLACE) == 0) {
    bundle_ = Bundle::Moved;
    return {};
  }
  if (errno != EXDEV) return platform::fs::posixError(errno, "move", trashPath_);
  bundle_ = Bundle::Copied;
  ag_safe::CopyOptions options{daemonUid_, 0, [this](const struct stat& s) { return closedToOthers(s, daemonUid_); }};
  return ag_safe::copyIn(trash_.get(), kAppBundleName, staging_.get(), kAppBundleName, options);
}

// What was moved is the folder that was looked at in the trash; the whole tree is root's, and the
// bundle the application's, signed by its maker.
Status AppRestore::verify(const std::function<Status(const std::string& bundlePath)>& verifyAppBundle) {
  Status verified;
  if (bundle_ == Bundle::Moved) {
    auto moved = ag_safe::statIn(staging_.get(), kAppBundleName);
    if (!moved || !platform::fs::isSameItem(*moved, inTrash_))
      verified = Error::withDescription("AGXpcTransferService", 1, trashPath_ + " changed while it was taken");
  }
  if (verified) verified = checkTreeIsOurs(staging_.get(), kAppBundleName, daemonUid_);
  if (verified) verified = verifyAppBundle(stagedBundle_);
  if (!verified) return restoreRefused(trashPath_ + ": " + verified.error().description());
  return {};
}

Status AppRestore::place() {
  using platform::fsevents::SelfChanges;
  SelfChanges::shared().expect(appsPath_ + "/" + kAppBundleName,
                               platform::fsevents::kEventFlagItemRenamed | platform::fsevents::kEventFlagItemCreated,
                               SelfChanges::identityOfPath(stagedBundle_));
  if (::renameat2(staging_.get(), kAppBundleName, apps_.get(), kAppBundleName, RENAME_NOREPLACE) != 0)
    return platform::fs::posixError(errno, "move", trashPath_);
  const bool copied = bundle_ == Bundle::Copied;
  bundle_ = Bundle::Placed;
  // The restore is done; what stays of it in the trash is only noted when it cannot go.
  if (copied)
    if (Status s = ag_safe::removeIn(trash_.get(), kAppBundleName, trashPath_); !s) AG_LOG("error = %@", s.error());
  return {};
}

// The restore of trashPath, which must be the application's bundle in the trash of home.
Status restoreAppFromTrash(const std::string& trashPath, const std::optional<std::string>& home,
                           const std::string& root, uid_t daemonUid,
                           const std::function<Status(const std::string& bundlePath)>& verifyAppBundle) {
  auto given = AGProductPlaces::components(trashPath);
  auto expected = home ? AGProductPlaces::components(*home + "/" + kTrashFolder + "/" + kAppBundleName) : std::nullopt;
  if (!given || !expected || *given != *expected)
    return restoreRefused(trashPath + " is not the application's bundle in the trash of the user's home folder");
  std::lock_guard restoring(gRestoreMu);
  AppRestore restore(trashPath, root, daemonUid);
  Status status = restore.openPlaces(*home);
  if (status) status = restore.makeStaging();
  if (status) status = restore.takeBundle();
  if (status) status = restore.verify(verifyAppBundle);
  if (status) status = restore.place();
  return status;
}

}  // namespace

void AGXpcTransferService::restoreApp(const std::string& trashPath) {
  AG_LOG("restore app, trashPath = %@", trashPath);
  auto home = env_.userHomeDir();
  Status restored = restoreAppFromTrash(trashPath, home, env_.root, env_.daemonUid, env_.verifyAppBundle);
  if (restored) return;
  if (restored.error().domain == kRestoreRefusedDomain) AG_LOG("refused: %@", restored.error().localizedDescription());
  else AG_LOG("error = %@", restored.error());
}

// --- 603, 604 ---------------------------------------------------------------------------------

void AGXpcTransferService::collectLogs(const std::string& home, const AGPeerIdentity& sender) {
  // Into the sender's own home only: the collection empties and fills a folder there.
  struct stat st {};
  if (!sender.isAdministrator() && (::lstat(home.c_str(), &st) != 0 || st.st_uid != sender.uid())) {
    logRefusal(kAGMsgCollectLogs, sender, "the home folder is not the sender's");
    return;
  }
  AGLogCollectorEnvironment env;
  env.root = env_.root;
  env.daemonUid = env_.daemonUid;
  env.swVers = env_.swVers;
  env.hardwareProfileXml = env_.hardwareProfileXml;
  env.launchctlList = [launchd = env_.launchd]() -> std::optional<std::string> {
    return launchd->list();
  };
  // The copies become the home owner's: root's and other users' logs only for root or an
  // administrator collecting into a home of their own; anybody else gets what she could read.
  const bool ownHome = ::lstat(home.c_str(), &st) == 0 && st.st_uid == sender.uid();
  env.ownerReadsEverything = ownHome && sender.isAdministrator();
  if (ownHome) {
    env.ownerGroups = sender.groups;
    env.ownerGroups.push_back(sender.gid());
  }
  (void)AGLogCollector(std::move(env)).collect(home);
}

void AGXpcTransferService::makeCaptureDevicesReadable() {
  int result = 1;
  if (auto dev = ag_safe::openFolder(env_.root, "dev")) {
    auto names = ag_safe::namesIn(dev->get());
    bool all = names && !names->empty();
    size_t changed = 0;
    for (const auto& name : names ? *names : std::vector<std::string>{}) {
      if (name.rfind("bpf", 0) != 0) continue;
      auto st = ag_safe::statIn(dev->get(), name);
      if (!st || !S_ISCHR(st->st_mode)) {
        AG_LOG("%@ is not a packet-capture device: left as it is", name);
        continue;
      }
      // Changed through a descriptor of the device node that was examined.
      UniqueFd node(::openat(dev->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat now {};
      bool same = node && ::fstat(node.get(), &now) == 0 && platform::fs::isSameItem(now, *st) && S_ISCHR(now.st_mode);
      if (same && ::chmod(platform::fs::pathOfHeld(node.get()).c_str(), 0644) == 0) {
        ++changed;
      } else {
        all = false;
      }
    }
    if (all && changed > 0) result = 0;
  }
  AG_LOG("chmod result = %d", result);
}

// --- 610, 611, 612 ----------------------------------------------------------------------------

void AGXpcTransferService::enableLaunchJob(const Dictionary& info) {
  const std::string* path = stringIn(info, "path");
  const std::string* label = stringIn(info, "label");
  if (!path || !label) return;
  AGProductPlaces places(env_.root, std::nullopt, env_.daemonUid);
  if (!AGProductPlaces::isProductLabel(*label)) {
    AG_LOG("refused: %@ is not a job of the product", *label);
    return;
  }
  auto job = places.openJobPlist(*path, *label);
  if (!job) {
    AG_LOG("refused: %@", job.error());
    return;
  }
  // Byte for byte the bundle's plist of that label, which the maker signed as part of the bundle.
  auto original = places.openJobPlist(kBundleResources + *label + ".plist", *label);
  if (!original || original->content != job->content || !env_.isMakerSigned(original->realPath, kAppIdentifier)) {
    AG_LOG("refused: %@ is not a job property list signed as part of the bundle", *path);
    return;
  }
  int ret = env_.launchd->launchctl({"enable", "system/" + *label});
  if (ret == 0) ret = env_.launchd->launchctl({"load", *path});
  AG_LOG("ret = %d", ret);
}

void AGXpcTransferService::disableLaunchJob(const Dictionary& info) {
  const std::string* path = stringIn(info, "path");
  const std::string* label = stringIn(info, "label");
  if (!path || !label) return;
  if (!AGProductPlaces::isProductLabel(*label)) {
    AG_LOG("refused: %@ is not a job of the product", *label);
    return;
  }
  auto job = AGProductPlaces(env_.root, std::nullopt, env_.daemonUid).openJobPlist(*path, *label);
  if (!job) {
    AG_LOG("refused: %@", job.error());
    return;
  }
  int ret = env_.launchd->launchctl({"disable", "system/" + *label});
  if (ret == 0) ret = env_.launchd->launchctl({"unload", *path});
  AG_LOG("ret = %d", ret);
}

void AGXpcTransferService::unloadLaunchJob(const std::string& path) {
  AG_LOG("path = %@", path);
  auto job = AGProductPlaces(env_.root, std::nullopt, env_.daemonUid).openJobPlist(path);
  if (!job) {
    AG_LOG("refused: %@", job.error());
    return;
  }
  int ret = env_.launchd->launchctl({"unload", path});
  AG_LOG("ret = %d", ret);
}

// --- 613, 614, 615 ----------------------------------------------------------------------------

void AGXpcTransferService::deletePath(const std::string& path, const AGPeerIdentity& sender) {
  auto home = env_.userHomeDir();
  auto item = AGProductPlaces(env_.root, home, env_.daemonUid).openItem(path);
  if (!item) {
    AG_LOG("refused: %@", item.error());
    return;
  }
  // The product's places on the system are for administrators; a home's, also for its owner.
  if (!sender.isAdministrator()) {
    struct stat homeSt {};
    bool owner = item->inHome && home && ::stat(home->c_str(), &homeSt) == 0 && homeSt.st_uid == sender.uid();
    if (!owner) {
      logRefusal(kAGMsgDeletePath, sender, "only root or a member of the administrators' group may ask for it");
      return;
    }
  }
  if (Status s = ag_safe::removeIn(item->folder.get(), item->name, path); !s) AG_LOG("error = %@", s.error());
}

void AGXpcTransferService::unloadKext(const std::string& bundleId) {
  if (!AGProductPlaces::isMakerIdentifier(bundleId)) {
    AG_LOG("refused: %@ is not a kernel extension of the maker", bundleId);
    return;
  }
  env_.kernelModules->unloadWithBundleId(bundleId);
}

void AGXpcTransferService::uninstallKext(const std::string& path) {
  bool allowed = AGProductPlaces(env_.root, std::nullopt, env_.daemonUid).openItem(path, false).ok();
  if (!allowed) {
    // An extension folder "<R>/Library/Extensions/<name>.kext" whose bundle is the maker's.
    auto parts = AGProductPlaces::components(path);
    auto rootParts = AGProductPlaces::components(env_.root);
    if (parts && rootParts && parts->size() == rootParts->size() + 3 &&
        std::equal(rootParts->begin(), rootParts->end(), parts->begin()) && (*parts)[rootParts->size()] == "Library" &&
        (*parts)[rootParts->size() + 1] == "Extensions" && parts->back().size() > 5 &&
        parts->back().compare(parts->back().size() - 5, 5, ".kext") == 0) {
      auto contents = ag_safe::openFolder(env_.root, "Library/Extensions/" + parts->back() + "/Contents");
      auto plist = contents ? ag_safe::readIn(contents->get(), "Info.plist") : platform::Result<std::string>(Error());
      auto info = plist ? platform::plist::decode(std::string_view(plist.value())) : platform::Result<Value>(Error());
      const std::string* id = info ? info.value()["CFBundleIdentifier"].asString() : nullptr;
      auto st = contents ? ag_safe::statIn(contents->get(), "Info.plist") : std::nullopt;
      allowed = id && AGProductPlaces::isMakerIdentifier(*id) && st && closedToOthers(*st, env_.daemonUid);
    }
  }
  if (!allowed)
    allowed = AGProductPlaces::isMakerIdentifier(env_.kernelModules->loadedBundleIdAt(path));
  if (!allowed) {
    AG_LOG("refused: %@ is not a kernel extension of the maker", path);
    return;
  }
  env_.kernelModules->uninstallWithPath(path);
}

// --- 616 --------------------------------------------------------------------------------------

void AGXpcTransferService::killProcess(const Dictionary& info, const AGPeerIdentity& sender) {
  const std::string* keyword = stringIn(info, "path");
  if (!keyword || keyword->empty()) {
    AG_LOG("%s stop kill process because key word is %@ ", __func__, info["path"]);
    return;
  }
  // A name, not a piece of path: "/" would match every process.
  if (keyword->find('/') != std::string::npos) {
    AG_LOG("%s stop kill process because key word is %@ ", __func__, *keyword);
    return;
  }
  pid_t pid = pid_t(int32_t(info["pid"].int64Value()));
  auto& processes = *env_.processes;
  auto startTime = pid > 0 ? processes.startTime(pid) : std::nullopt;
  auto name = pid > 0 ? processes.name(pid) : std::nullopt;
  auto path = pid > 0 ? processes.path(pid) : std::nullopt;
  AG_LOG("kill pid is %d, keyword is %@, name is %@, path is %@", int(pid), *keyword, name ? Value(*name) : Value(),
         path ? Value(*path) : Value());
  if (pid <= 0 || pid == processes.currentPid()) {
    AG_LOG("ret = %d", -1);
    return;
  }
  bool matches = (name && name->find(*keyword) != std::string::npos) || (path && path->find(*keyword) != std::string::npos);
  if (!matches) {
    AG_LOG("stop kill process because key word not match");
    return;
  }
  std::string bundle = platform::root::under(env_.root, "/Applications") + "/" + kAppBundleName + "/";
  std::string suite = platform::root::under(env_.root, kSuiteFolder) + "/";
  if (!path || (path->rfind(bundle, 0) != 0 && path->rfind(suite, 0) != 0) || !startTime) {
    AG_LOG("stop kill process because %@ is not a program of the product", path ? Value(*path) : Value());
    return;
  }
  if (!sender.isAdministrator()) {
    auto owner = processes.identity(pid);
    if (!owner || owner->realUid != sender.uid() || owner->effectiveUid != sender.uid()) {
      logRefusal(kAGMsgKillProcess, sender, "the process is not the sender's own");
      return;
    }
  }
  // Only while pid is still the process checked above.
  Status killed = processes.signalIfStill(pid, *startTime, SIGKILL);
  AG_LOG("ret = %d", killed.ok() ? 0 : -1);
}

// --- 620 --------------------------------------------------------------------------------------

void AGXpcTransferService::setHomePath(const std::string& home, const AGPeerIdentity& sender) {
  AG_LOG("home path: %@", home);
  auto parts = AGProductPlaces::components(home);
  struct stat st {};
  if (!parts || parts->empty() || ::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    AG_LOG("refused: %@ is not a folder", home);
    return;
  }
  if (!sender.isRoot() && sender.uid() != st.st_uid) {
    AG_LOG("refused: %@ belongs to user %u, not to the sender (user %u)", home, unsigned(st.st_uid),
           unsigned(sender.uid()));
    return;
  }
  env_.setUserHomeDir(home);
}
