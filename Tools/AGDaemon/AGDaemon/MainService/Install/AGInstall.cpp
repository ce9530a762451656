#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/TrustedPlace.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/workspace/Workspace.h"
#include "Tools/AGDaemon/AGDaemon/AGDaemonMain.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpgradeJournal.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"

namespace fs = platform::fs;
using platform::Error;
using platform::Status;

namespace {

// --- environment ----------------------------------------------------------------------------------

std::optional<std::string> storedHome(const AGInstallEnvironment& env) {
  auto home = env.userHomeDir ? env.userHomeDir() : std::nullopt;
  if (home && home->empty()) return std::nullopt;
  return home;
}

bool restoringFiles(const AGInstallEnvironment& env) { return env.isRestoringFiles && env.isRestoringFiles(); }

void waitFor(const AGInstallEnvironment& env, platform::clock::Duration d) {
  if (env.wait) {
    env.wait(d);
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  platform::clock::waitFor(lock, cv, d, [] { return false; });
}

// --- places ---------------------------------------------------------------------------------------

std::string sys(const char* systemPath) { return platform::root::path(systemPath); }
std::string appBundle() { return sys(kAGAppBundlePath); }
std::string inBundle(const std::string& bundle, const char* relative) { return bundle + "/" + relative; }

// The private folder beside the installed bundle where a new bundle waits for its checks, and
// where the old one waits while the new one is installed.
std::string stagingFolder() { return AGUpgradeStagingFolder(); }

// "root" / "admin" where the group exists, root's group otherwise. Only a root daemon can give
// files away; otherwise they stay the daemon's own.
void setRootAdminOwner(const std::string& path) {
  if (::geteuid() != 0) return;
  if (::lchown(path.c_str(), 0, AGAdministratorsGroup()) != 0) AG_LOG("chown %@ error = %s", path, std::strerror(errno));
}

// Copies a file of the bundle to a place of the system, creating the system folder above it when
// the root has none yet.
// The copy is the installer's own and refuses links (fs::copyItemAsOwn): what the system runs or
// reads as root is never reached through one.
Status installCopy(const std::string& source, const std::string& destination) {
  if (auto made = fs::createDirectories(fs::deletingLastPathComponent(destination), 0755); !made) return made;
  return fs::copyItemAsOwn(source, destination);
}

// Copies source beside destination and then replaces destination with the copy in one step.
Status replaceFromBundle(const std::string& source, const std::string& destination) {
  if (auto made = fs::createDirectories(fs::deletingLastPathComponent(destination), 0755); !made) return made;
  const std::string temporary = destination + ".installing";
  (void)fs::removeItem(temporary);
  if (auto copied = fs::copyItemAsOwn(source, temporary); !copied) {
    (void)fs::removeItem(temporary);
    return copied;
  }
  if (auto replaced = fs::replaceItem(destination, temporary); !replaced) {
    (void)fs::removeItem(temporary);
    return replaced;
  }
  return {};
}

// A real folder (not a link) of this process's user or root that nobody else may write.
bool isOwnFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
         (st.st_mode & 022) == 0;
}

// --- killing by name -------------------------------------------------------------------------------

// The prefix every executable under the root has.
std::string rootPrefix() {
  std::string root = platform::root::directory();
  return root == "/" ? root : root + "/";
}

bool isUnderRoot(const std::string& path, const std::string& prefix) {
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Sends SIGKILL to pid after checking once more that it runs the named executable under the root,
// and only while it is still the process checked.
bool killChecked(platform::proc::Processes& processes, pid_t pid, const std::string& name, const std::string& prefix) {
  // The start time first: a pid recycled after it was read fails the signal's own check.
  auto startTime = processes.startTime(pid);
  auto path = processes.path(pid);
  auto exeName = processes.name(pid);
  if (!startTime || !path || !exeName || *exeName != name || !isUnderRoot(*path, prefix)) return false;
  return processes.signalIfStill(pid, *startTime, SIGKILL).ok();
}

// --- the upgrade's parts ----------------------------------------------------------------------------

// Puts the item at a where b is and b where a is; when b does not exist, moves a to b.
int exchange(const std::string& a, const std::string& b) {
  if (!fs::exists(b)) return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

Error bundleError(int64_t code, const std::string& text) {
  return Error::withDescription(std::string(kAGInstallErrorDomain), code, text);
}

}  // namespace

std::string AGMakerRequirement(const std::string& identifier) {
  return AGMakerRequirementOf(AGCertificateNameSetting(), identifier);
}

std::string AGMakerRequirementOf(const std::string& maker, const std::string& identifier) {
  std::string quoted = "\"";
  for (char c : identifier) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return AGServiceDelegate::requirement1(maker) + " and identifier " + quoted;
}

void killProcessByExecname(const std::vector<std::string>& names, const AGInstallEnvironment& env) {
  AG_LOG("%s", __func__);
  std::shared_ptr<platform::proc::Processes> processes = env.processes;
  if (!processes) processes = std::make_shared<platform::proc::SystemProcesses>();
  const pid_t self = processes->currentPid();
  const std::string prefix = rootPrefix();
  for (const platform::proc::ProcessExecutable& e : processes->executables()) {
    if (e.pid == self || e.pid <= 0 || !isUnderRoot(e.path, prefix)) continue;
    auto name = processes->name(e.pid);
    if (!name || std::find(names.begin(), names.end(), *name) == names.end()) continue;
    if (killChecked(*processes, e.pid, *name, prefix)) AG_LOG("kill: '%@' Process ID:'%d'", *name, int(e.pid));
  }
}

void killProcess() {
  killProcessByExecname({"Aegiron", "AGMonitor", "com.veltrano.Aegiron.daemon", "com.veltrano.Aegiron.helper"});
}

void delFileOrDir(const std::string& path) {
  auto removed = fs::removeItem(path);
  if (removed) {
    AG_LOG("removeAllFiles %@ success: %@", path, std::string("YES"));
  } else {
    AG_LOG("removeAllFiles %@ error: %@", path, removed.error());
  }
}

std::optional<std::string> getCacheFilePath(const AGInstallEnvironment& env, const std::string& name) {
  auto home = storedHome(env);
  if (!home) return std::nullopt;
  return platform::root::inHome(*home, "Library/Caches/" + name);
}

void removeSupportDir(const AGInstallEnvironment& env) {
  if (restoringFiles(env)) {
    AG_LOG("restoring file...");
    waitFor(env, platform::clock::seconds(1));
    if (restoringFiles(env)) {
      AG_LOG("restoring file...");
      return;
    }
  }
  delFileOrDir(sys(kAGSupportDirPath));
}

void cleanFiles(const AGInstallEnvironment& env) {
  if (auto home = storedHome(env)) {
    for (const char* rel : {"/Library/Group Containers/Q7XW2LM4PZ.com.veltrano.Aegiron",
                            "/Library/Application Support/com.veltrano.Aegiron.monitor",
                            "/Library/Application Support/com.veltrano.Aegiron", "/Library/Application Support/Aegiron"})
      delFileOrDir(platform::root::inHome(*home, rel));
  }
  for (const char* place : {kAGDaemonPlistPath, kAGHelperPlistPath, kAGStartupPlistPath, kAGAppBundlePath})
    delFileOrDir(sys(place));
  if (auto home = storedHome(env)) {
    for (const char* rel : {"/Library/Preferences/com.veltrano.Aegiron.plist",
                            "/Library/Preferences/com.veltrano.Aegiron.monitor.plist",
                            "/Library/Preferences/com.veltrano.Aegiron.update.plist"})
      delFileOrDir(platform::root::inHome(*home, rel));
  }
  for (const char* name : {"com.veltrano.Aegiron", "com.veltrano.Aegiron.monitor", "com.veltrano.Aegiron.update"}) {
    if (auto cache = getCacheFilePath(env, name)) delFileOrDir(*cache);
  }
  removeSupportDir(env);
  // Preferences are plain files here, with no preferences daemon holding them in memory.
  // The jobs' property lists are gone by now: the jobs are removed by label, the daemon's last
  // (the supervisor ends this process with it).
  unloadPlistByLable(kAGHelperLabel);
  unloadPlistByLable(kAGDaemonLabel);
}

void uninstallApp(const AGInstallEnvironment& env) {
  killProcessByExecname({"Aegiron"}, env);
  killProcessByExecname({"AGMonitor"}, env);
  killProcessByExecname({"AGUpdate"}, env);
  cleanFiles(env);
}

void unloadAndRemoveFiles() {
  unloadPlist(kAGHelperPlistPath);
  unloadPlist(kAGDaemonPlistPath);
  delFileOrDir(sys(kAGDaemonPlistPath));
  delFileOrDir(sys(kAGHelperPlistPath));
  delFileOrDir(sys(kAGStartupPlistPath));
  delFileOrDir(sys(kAGSorvDirPath));
}

bool moveFile(const std::string& source, const std::string& destination) {
  auto replaced = fs::replaceItem(destination, source);
  if (!replaced) AG_LOG("error = %@", replaced.error());
  return replaced.ok();
}

int copyFilesIfNeed() {
  const std::string support = sys(kAGSupportDirPath);
  if (!fs::exists(support)) AG_LOG("create App Support path");
  // Created 0755 and the daemon's own; an existing one is checked, and repaired when the daemon
  // made it with a looser mode.
  if (auto trusted = fs::ensureTrustedFolder(support, ::geteuid(), 0755, 0755); !trusted) {
    AG_LOG("app support file create failed error = %@", trusted.error());
    return kAGInstallNoSupportDir;
  }
  const std::string bundle = appBundle();
  // Each property list when it is missing: copied from the bundle, the jobs' given to root.
  struct Plist {
    const char* source;
    const char* destination;
    const char* announce;
    const char* failure;
    bool rootAdmin;
  };
  const Plist plists[] = {
      {kAGBundleDaemonPlist, kAGDaemonPlistPath, "move daemon plist file", "AGDaemon plist file move failed, error = %@", true},
      {kAGBundleHelperPlist, kAGHelperPlistPath, "move daemon helper plist file",
       "AGDaemon helper plist file move failed, error = %@", true},
      {kAGBundleStartupPlist, kAGStartupPlistPath, "move monitor startup plist file",
       "monitor startup plist file move failed, error = %@", false},
  };
  for (const Plist& p : plists) {
    const std::string destination = sys(p.destination);
    if (fs::exists(destination)) continue;
    AG_LOG(p.announce);
    if (auto copied = installCopy(inBundle(bundle, p.source), destination); !copied) {
      AG_LOG(p.failure, copied.error());
      return kAGInstallPlistFailed;
    }
    if (p.rootAdmin) setRootAdminOwner(destination);
  }
  const std::string sorv = sys(kAGSorvDirPath);
  if (fs::exists(sorv) && isOwnFolder(sorv)) {
    AG_LOG("sorv lib exist");
  } else if (fs::exists(sorv)) {
    // The engine the daemon runs as root from here is never reached through a link nor kept where
    // another user could change it: it is put in place afresh from the bundle.
    AG_LOG("%@ is not a folder of the daemon's own that only it may change: installed afresh", sorv);
    if (auto placed = replaceFromBundle(inBundle(bundle, kAGBundleSorvDir), sorv); !placed) {
      AG_LOG("copySorvLib failed, error = %@", placed.error());
      return kAGInstallSorvFailed;
    }
  } else {
    AG_LOG("copy sorv lib");
    if (auto copied = fs::copyItemAsOwn(inBundle(bundle, kAGBundleSorvDir), sorv); !copied) {
      AG_LOG("copySorvLib failed, error = %@", copied.error());
      return kAGInstallSorvFailed;
    }
  }
  return kAGInstallSuccess;
}

void copySorvLib() {
  const std::string sorv = sys(kAGSorvDirPath);
  if (fs::exists(sorv)) {
    AG_LOG("sorv lib exist");
    return;
  }
  AG_LOG("copy sorv lib");
  if (auto copied = fs::copyItemAsOwn(inBundle(appBundle(), kAGBundleSorvDir), sorv); !copied)
    AG_LOG("copySorvLib failed error = %@", copied.error());
}

bool AGRestoreEngineFiles() {
  static std::mutex turns;
  std::lock_guard lock(turns);
  const std::string support = sys(kAGSupportDirPath);
  if (auto trusted = fs::ensureTrustedFolder(support, ::geteuid(), 0755, 0755); !trusted) {
    AG_LOG("the support folder cannot be made again: %@", trusted.error());
    return false;
  }
  const std::string sorv = sys(kAGSorvDirPath);
  if (fs::exists(sorv)) return true;
  if (auto placed = replaceFromBundle(inBundle(appBundle(), kAGBundleSorvDir), sorv); !placed) {
    AG_LOG("the engine cannot be copied again from the bundle: %@", placed.error());
    return false;
  }
  return true;
}

void createDirectory() {}
void copyLaunchServices() {}
void copyFrameworks() {}

Status AGVerifyAppBundle(const std::string& bundlePath) {
  // Nothing in the bundle is a link: each file checked below is the file at its place, and the
  // folders on the way to it are the bundle's own.
  struct stat top {};
  if (::lstat(bundlePath.c_str(), &top) != 0 || !S_ISDIR(top.st_mode))
    return bundleError(kAGInstallErrorNotABundle, bundlePath + " is not a folder");
  {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(bundlePath, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec))
        return bundleError(kAGInstallErrorUnsafeItem, it->path().string() + " is a symbolic link");
    }
    if (ec) return bundleError(kAGInstallErrorNotABundle, bundlePath + ": " + ec.message());
  }
  auto bundle = platform::workspace::Bundle::atPath(bundlePath);
  if (!bundle) return bundleError(kAGInstallErrorNotABundle, bundle.error().localizedDescription());
  if (bundle->bundleIdentifier() != kAGAppIdentifier) {
    return bundleError(kAGInstallErrorNotABundle,
                       bundlePath + " is the bundle of " + bundle->bundleIdentifier() + ", not of " + kAGAppIdentifier);
  }
  // The program the system launches for the bundle.
  const std::string exe = AGAppRunningUtil::executableOfBundle(bundlePath);
  // What the system runs or reads as root from the bundle, and the application itself.
  const std::pair<std::string, const char*> sealed[] = {
      {exe, kAGAppIdentifier},
      {inBundle(bundlePath, kAGBundleDaemonExecutable), kAGDaemonIdentifier},
      {inBundle(bundlePath, kAGBundleHelperExecutable), kAGHelperIdentifier},
      {inBundle(bundlePath, kAGBundleDaemonPlist), kAGAppIdentifier},
      {inBundle(bundlePath, kAGBundleHelperPlist), kAGAppIdentifier},
      {inBundle(bundlePath, kAGBundleStartupPlist), kAGAppIdentifier},
  };
  AGMakerSignatureChecker checker;
  for (const auto& [path, identifier] : sealed) {
    if (auto checked = checker.checkAt(path, identifier); !checked) return checked;
  }
  // Every file of the engine folder (when there is one; installing then fails), which the daemon
  // runs as root.
  const std::string sorv = inBundle(bundlePath, kAGBundleSorvDir);
  if (!fs::exists(sorv)) return {};
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(sorv, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (!it->is_regular_file() || path.ends_with(platform::codesign::kSignatureSuffix)) continue;
    if (auto checked = checker.checkAt(path, kAGSorvIdentifier); !checked) return checked;
  }
  if (ec) return bundleError(kAGInstallErrorNotABundle, sorv + ": " + ec.message());
  return {};
}

int AGInstallProductFiles() {
  const std::string support = sys(kAGSupportDirPath);
  if (auto trusted = fs::ensureTrustedFolder(support, ::geteuid(), 0755, 0755); !trusted) {
    AG_LOG("app support file create failed error = %@", trusted.error());
    return kAGInstallNoSupportDir;
  }
  const std::string bundle = appBundle();
  const std::pair<const char*, const char*> plists[] = {{kAGBundleDaemonPlist, kAGDaemonPlistPath},
                                                        {kAGBundleHelperPlist, kAGHelperPlistPath},
                                                        {kAGBundleStartupPlist, kAGStartupPlistPath}};
  for (const auto& [source, destination] : plists) {
    if (auto placed = replaceFromBundle(inBundle(bundle, source), sys(destination)); !placed) {
      AG_LOG("%@ plist file install failed, error = %@", std::string(destination), placed.error());
      return kAGInstallPlistFailed;
    }
    if (destination != kAGStartupPlistPath) setRootAdminOwner(sys(destination));
  }
  if (auto placed = replaceFromBundle(inBundle(bundle, kAGBundleSorvDir), sys(kAGSorvDirPath)); !placed) {
    AG_LOG("copySorvLib failed, error = %@", placed.error());
    return kAGInstallSorvFailed;
  }
  return kAGInstallSuccess;
}

void AGWriteInstalledVersion(const std::string& fullVersion) {
  if (auto written = fs::writeFileAtomically(sys(kAGVersionFilePath), fullVersion, 0644); !written)
    AG_LOG("error = %@", written.error());
  AG_LOG("%s, write %@ to versionfile", "appUpgradeLogic", fullVersion);
}

int appUpgradeLogic(const std::string& fullVersion, const std::string& newAppPath, const std::function<void()>& inPlace) {
  if (::getuid() != 0 && ::geteuid() != 0) {
    AG_LOG("not root");
    return kAGInstallNotRoot;
  }
  if (::setuid(0) != 0) {
    AG_LOG("set root failed");
    return kAGInstallNotRoot;
  }
  AG_LOG("app src path = %@", newAppPath);
  const std::string installed = appBundle();
  const std::string staged = stagingFolder() + "/Aegiron.app";

  // 1. The upgrade is ours alone; one left unfinished before is finished first.
  auto lock = AGUpgradeLock::acquireForInstall();
  if (!lock) {
    AG_LOG("move app file failed");
    return kAGInstallBundleFailed;
  }
  if (auto unfinished = AGReadUpgradeJournal()) {
    AG_LOG("an earlier upgrade to %@ was left unfinished", unfinished->version);
    AG_LOG("the earlier upgrade: %s", AGUpgradeRecoveryName(AGFinishUpgradeLocked(*lock, *unfinished, AGUpgradeFinisher::InstallMode)));
    // Let go of the finished upgrade's lock before taking this one's (the same file, should its
    // staging folder have stayed).
    lock.reset();
    lock = AGUpgradeLock::acquireForInstall();
    if (!lock) {
      AG_LOG("move app file failed");
      return kAGInstallBundleFailed;
    }
  }
  auto cleanStaging = [&] { lock->removeStaging(); };
  (void)fs::removeItem(staged);

  // 2. The new bundle in a private copy, checked there.
  auto source = AGIdentityOf(newAppPath);
  Status taken = source ? Status{} : fs::posixError(ENOENT, "stat", newAppPath);
  // Taken without following a link and made root's: a link anywhere in the bundle refuses it.
  if (taken) taken = fs::copyItemAsOwn(newAppPath, staged);
  if (!taken) {
    AG_LOG("error = %@", taken.error());
    AG_LOG("move app file failed");
    cleanStaging();
    return kAGInstallBundleFailed;
  }
  if (auto checked = AGVerifyAppBundle(staged); !checked) {
    AG_LOG(checked.error().code == kAGInstallErrorNotABundle ? "bundle is nil" : "bundle signature error = %@",
           checked.error());
    cleanStaging();
    return kAGInstallBundleFailed;
  }

  // 3. The journal first, then the new bundle in place at once; the old one waits at the staged name.
  auto stagedIdentity = AGIdentityOf(staged);
  AGUpgradeJournal journal;
  journal.phase = "installing";
  journal.version = fullVersion;
  journal.source = newAppPath;
  journal.hadOld = fs::exists(installed);
  if (stagedIdentity) {
    journal.newDevice = stagedIdentity->device;
    journal.newInode = stagedIdentity->inode;
  }
  if (auto written = stagedIdentity ? AGWriteUpgradeJournal(journal) : Status(fs::posixError(ENOENT, "stat", staged));
      !written) {
    AG_LOG("error = %@", written.error());
    AG_LOG("move app file failed");
    cleanStaging();
    return kAGInstallBundleFailed;
  }
  if (int err = exchange(staged, installed)) {
    AG_LOG("error = %@", fs::posixError(err, "exchange", installed).description());
    AG_LOG("move app file failed");
    cleanStaging();
    return kAGInstallBundleFailed;
  }

  if (inPlace) inPlace();

  // 4.-6. The privileged side afresh from the new bundle.
  int installResult = kAGInstallSuccess;
  AGUpgradeRecovery done = AGFinishUpgradeLocked(*lock, journal, AGUpgradeFinisher::InstallMode, &installResult);
  if (done != AGUpgradeRecovery::Finished)
    return installResult != kAGInstallSuccess ? installResult : kAGInstallBundleFailed;
  // The source is consumed, as a move would; only when it is still the item that was copied.
  AGRemoveClientItem(newAppPath, *source);
  return kAGInstallSuccess;
}

Status AGRelaunchApplication(const std::string& home) {
  std::optional<std::string> asUser;
  if (::geteuid() == 0) {
    struct stat st {};
    if (home.empty() || ::stat(home.c_str(), &st) != 0 || st.st_uid == 0) {
      return Error::withDescription(std::string(kAGInstallErrorDomain), kAGInstallErrorUnsafeItem,
                                    "the application is not started as root; the home folder \"" + home +
                                        "\" names no other user");
    }
    asUser = home;
  }
  auto launched = AGLaunchBundle(appBundle(), {kAGAppRunningNormalArgument}, asUser);
  if (!launched) return launched.error();
  return {};
}
