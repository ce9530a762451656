#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpgradeJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "platform/fs/TrustedPlace.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "platform/proc/self/SelfExecutable.h"

namespace fs = platform::fs;
using platform::Status;
using platform::Value;

namespace {

std::string installedBundle() { return platform::root::path(kAGAppBundlePath); }
std::string stagedBundle() { return AGUpgradeStagingFolder() + "/Aegiron.app"; }
std::string lockPath() { return AGUpgradeStagingFolder() + "/lock"; }

// Puts the item at a where b is and b where a is.
int exchangeItems(const std::string& a, const std::string& b) {
  if (!fs::exists(b)) return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// Opens the lock file without following a link; with create, makes it.
fs::UniqueFd openLock(bool create) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  return fs::UniqueFd(::open(lockPath().c_str(), flags, 0600));
}

// Whether fd still is the file at the lock's path (a finished upgrade removes it; a new one makes
// another).
bool isCurrentLock(int fd) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(lockPath().c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Jobs restarted in place by their property lists as installed now; a finisher leaves its own job
// alone. Each job stays loaded throughout (restartJob), so a finisher ended at any point here
// leaves the daemon's job loaded: the supervisor keeps a daemon running, and that daemon finishes
// the upgrade.
void reloadJobs(AGUpgradeFinisher finisher) {
  if (finisher != AGUpgradeFinisher::Daemon) {
    if (finisher == AGUpgradeFinisher::InstallMode) killProcessByExecname({"Aegiron", "AGMonitor"});
    restartJob(kAGDaemonPlistPath, kAGDaemonLabel);
  }
  if (finisher != AGUpgradeFinisher::Helper) restartJob(kAGHelperPlistPath, kAGHelperLabel);
}

}  // namespace

const char* AGUpgradeRecoveryName(AGUpgradeRecovery r) {
  switch (r) {
    case AGUpgradeRecovery::None: return "none";
    case AGUpgradeRecovery::InProgress: return "in progress";
    case AGUpgradeRecovery::Finished: return "finished";
    case AGUpgradeRecovery::RolledBack: return "rolled back";
  }
  return "?";
}

std::string AGUpgradeStagingFolder() {
  return fs::deletingLastPathComponent(installedBundle()) + "/.Aegiron.app.upgrade";
}

std::string AGUpgradeJournalPath() { return AGUpgradeStagingFolder() + "/journal.plist"; }

std::optional<AGUpgradeJournal> AGReadUpgradeJournal() {
  auto v = platform::plist::readFile(AGUpgradeJournalPath());
  if (!v || !v->isDictionary()) return std::nullopt;
  AGUpgradeJournal j;
  j.phase = (*v)["Phase"].description();
  j.version = (*v)["Version"].description();
  j.source = (*v)["Source"].description();
  j.hadOld = (*v)["HadOld"].boolValue();
  j.newDevice = dev_t((*v)["NewDevice"].int64Value());
  j.newInode = ino_t((*v)["NewInode"].int64Value());
  if (j.phase != "installing" && j.phase != "rollingBack") return std::nullopt;
  return j;
}

Status AGWriteUpgradeJournal(const AGUpgradeJournal& j) {
  platform::Dictionary d;
  d.set("Phase", j.phase);
  d.set("Version", j.version);
  d.set("Source", j.source);
  d.set("HadOld", j.hadOld);
  d.set("NewDevice", int64_t(j.newDevice));
  d.set("NewInode", int64_t(j.newInode));
  return platform::plist::writeFile(AGUpgradeJournalPath(), Value(std::move(d)), platform::plist::Format::Xml, true,
                                    0600);
}

std::optional<AGUpgradeLock> AGUpgradeLock::acquireForInstall() {
  for (;;) {
    if (auto made = fs::ensureTrustedFolder(AGUpgradeStagingFolder(), ::geteuid(), 0700, 0755); !made) {
      AG_LOG("error = %@", made.error());
      return std::nullopt;
    }
    fs::UniqueFd fd = openLock(true);
    if (fd.get() < 0 && errno == ENOENT) continue;  // the folder of an abandoned upgrade just removed
    if (fd.get() < 0) {
      AG_LOG("cannot open the upgrade's lock: %s", std::string(std::strerror(errno)));
      return std::nullopt;
    }
    int r;
    do r = ::flock(fd.get(), LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) return std::nullopt;
    if (isCurrentLock(fd.get())) return AGUpgradeLock(std::move(fd));
  }
}

std::optional<AGUpgradeLock> AGUpgradeLock::tryAcquire(std::chrono::milliseconds wait, bool* held) {
  if (held) *held = false;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!fs::exists(AGUpgradeJournalPath())) return std::nullopt;
    // A journal without its lock file: the lock file is made again.
    fs::UniqueFd fd = openLock(true);
    if (fd.get() < 0) return std::nullopt;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (isCurrentLock(fd.get())) return AGUpgradeLock(std::move(fd));
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (held) *held = true;
      return std::nullopt;
    }
    // The holder is another process, which signals nothing when it lets go: look again shortly.
    timespec t{0, 20 * 1000 * 1000};
    ::nanosleep(&t, nullptr);
  }
}

void AGUpgradeLock::removeStaging() {
  // The bundle staged beside the installed one first, while the journal still tells of it: a
  // removal cut short (the process killed, a file that cannot go) leaves the journal, and the next
  // to look finishes the upgrade again, this removal with it.
  if (const std::string staged = stagedBundle(); fs::exists(staged)) {
    if (auto removed = fs::removeItem(staged); !removed) {
      AG_LOG("error = %@", removed.error());
      return;
    }
  }
  // Then the journal: an upgrade without its journal is finished for everyone who looks.
  (void)fs::removeItem(AGUpgradeJournalPath());
  (void)fs::removeItem(AGUpgradeStagingFolder());
}

AGUpgradeRecovery AGFinishUpgradeLocked(AGUpgradeLock& lock, const AGUpgradeJournal& journal,
                                        AGUpgradeFinisher finisher, int* installResult) {
  const std::string installed = installedBundle();
  const std::string staged = stagedBundle();
  auto now = AGIdentityOf(installed);
  const bool newInPlace = now && now->device == journal.newDevice && now->inode == journal.newInode;
  if (journal.phase == "installing" && !newInPlace) {
    // It never was exchanged: the installed product is untouched.
    AG_LOG("the upgrade to %@ never put its bundle in place: the installed product stays", journal.version);
    lock.removeStaging();
    loadPlist(kAGHelperPlistPath);
    loadPlist(kAGDaemonPlistPath);
    return AGUpgradeRecovery::RolledBack;
  }
  if (journal.phase == "installing") {
    int result = AGInstallProductFiles();
    if (result == kAGInstallSuccess) {
      reloadJobs(finisher);
      AGWriteInstalledVersion(journal.version);
      lock.removeStaging();
      return AGUpgradeRecovery::Finished;
    }
    if (installResult) *installResult = result;
    AG_LOG("installing the new bundle failed with %d, putting the old one back", result);
    AGUpgradeJournal back = journal;
    back.phase = "rollingBack";
    if (auto written = AGWriteUpgradeJournal(back); !written) AG_LOG("error = %@", written.error());
  }
  // Back to the old bundle with its files and jobs (with no old bundle, the new one stays).
  if (newInPlace && journal.hadOld && fs::exists(staged)) {
    if (int err = exchangeItems(staged, installed)) AG_LOG("error = %@", fs::posixError(err, "exchange", installed).description());
  }
  if (int result = AGInstallProductFiles(); result != kAGInstallSuccess)
    AG_LOG("reinstalling the old bundle's files failed with %d", result);
  reloadJobs(finisher);
  lock.removeStaging();
  return AGUpgradeRecovery::RolledBack;
}

bool AGRemoveAbandonedStaging() {
  const std::string folder = AGUpgradeStagingFolder();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || fs::exists(AGUpgradeJournalPath())) return false;
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
    AG_LOG("%@ is not a staging folder of the install's own; it is left as it is", folder);
    return false;
  }
  // An install mode that holds the lock is still staging its bundle.
  fs::UniqueFd lock = openLock(false);
  if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (fs::exists(AGUpgradeJournalPath())) return false;  // written meanwhile: for a finisher
  if (auto removed = fs::removeItem(folder); !removed) {
    AG_LOG("removing %@ failed: %@", folder, removed.error());
    return false;
  }
  AG_LOG("removed %@: an upgrade ended before its swap had left it", folder);
  return true;
}

AGUpgradeRecovery AGRecoverUpgrade(AGUpgradeFinisher finisher, std::chrono::milliseconds wait) {
  if (!fs::exists(AGUpgradeJournalPath())) {
    AGRemoveAbandonedStaging();
    return AGUpgradeRecovery::None;
  }
  bool held = false;
  auto lock = AGUpgradeLock::tryAcquire(wait, &held);
  if (!lock) return held ? AGUpgradeRecovery::InProgress : AGUpgradeRecovery::None;
  // Only a journal that an install mode of this user (root) could have written is acted on.
  struct stat folder {};
  const bool ownFolder = ::lstat(AGUpgradeStagingFolder().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
                         (folder.st_uid == 0 || folder.st_uid == ::geteuid()) && (folder.st_mode & 022) == 0;
  if (auto trusted = fs::checkTrustedFile(AGUpgradeJournalPath(), ::geteuid()); !ownFolder || !trusted) {
    AG_LOG("the upgrade's journal is not in a place of the install's own; it is left as it is");
    return AGUpgradeRecovery::None;
  }
  auto journal = AGReadUpgradeJournal();
  if (!journal) {
    // Finished by its install mode meanwhile, or a journal nobody can read: nothing to act on.
    if (fs::exists(AGUpgradeJournalPath())) AG_LOG("the upgrade's journal cannot be read; it is left as it is");
    return AGUpgradeRecovery::None;
  }
  AG_LOG("an upgrade to %@ was left unfinished (%@): finishing it", journal->version, journal->phase);
  AGUpgradeRecovery r = AGFinishUpgradeLocked(*lock, *journal, finisher);
  AG_LOG("the unfinished upgrade to %@: %s", journal->version, AGUpgradeRecoveryName(r));
  return r;
}

bool AGRunsReplacedExecutable() {
  auto self = platform::proc::selfExecutable();
  if (!self) return false;
  return *self != platform::root::path(std::string(kAGAppBundlePath) + "/" + kAGBundleDaemonExecutable);
}

void AGFinishUpgradeInDaemon(bool background) {
  auto finish = [](std::chrono::milliseconds wait) {
    AGUpgradeRecovery r = AGRecoverUpgrade(AGUpgradeFinisher::Daemon, wait);
    if (r == AGUpgradeRecovery::Finished && AGRunsReplacedExecutable()) {
      AG_LOG("the upgrade replaced this daemon's executable: ending so that the installed one starts");
      // The supervisor stops this daemon and starts the installed one at once; should it not (no
      // supervisor), the job's keep-alive does once this process has ended.
      restartJob(kAGDaemonPlistPath, kAGDaemonLabel);
      ::_exit(0);
    }
    return r;
  };
  if (!fs::exists(AGUpgradeJournalPath())) {  // nothing was left unfinished
    AGRemoveAbandonedStaging();
    return;
  }
  if (!background && finish(std::chrono::milliseconds(0)) != AGUpgradeRecovery::InProgress) return;
  // The install mode that holds the upgrade may end at any time; nothing here waits for it.
  std::thread([finish] { finish(std::chrono::hours(24 * 365)); }).detach();
}
