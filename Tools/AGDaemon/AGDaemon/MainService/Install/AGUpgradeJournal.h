// The upgrade's journal: what install mode is about to do to the installed product, written before
// it does it, so that an upgrade whose install mode ended half way (killed, crashed, the machine
// stopped) is finished or rolled back by the next one to look: the helper at each run, the daemon
// at each start and when its install-mode child ends, and the next install mode.
//
// Place: the staging folder beside the installed bundle ("/Applications/.Aegiron.app.upgrade",
// root's, 0700), which also holds the new bundle while it is checked and the old one while the new
// one is installed. "journal.plist" there: {"Phase": "installing" | "rollingBack", "Version",
// "Source", "HadOld" (bool), "NewDevice", "NewInode" (the new bundle's folder, as staged)}.
// "lock" there: held (flock) by the install mode for the whole upgrade; whoever finishes an upgrade
// takes it first, so an upgrade in progress is never finished by anyone else.
//
// Finishing, by the phase and by which bundle is installed:
//   - "installing" with the new bundle in place: the product files (job property lists, engine
//     folder) from the new bundle, the daemon's and the helper's jobs loaded afresh (a finisher does
//     not reload its own job), "Version.log", the old bundle and the journal removed;
//   - "installing" with the new bundle not in place (it never was exchanged): the staging folder
//     removed and the jobs loaded (they were never unloaded);
//   - "rollingBack": the old bundle put back, its product files, the jobs loaded afresh.
//
// Thread-safety: the functions may be called from any thread; the lock serialises processes, and
// one process runs one finisher at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/fs/FileSystem.h"

enum class AGUpgradeFinisher { InstallMode, Daemon, Helper };

enum class AGUpgradeRecovery {
  None,        // no unfinished upgrade
  InProgress,  // an install mode holds the upgrade (only when not waiting)
  Finished,    // finished forward: the new bundle is installed
  RolledBack,  // the old bundle is installed again
};

const char* AGUpgradeRecoveryName(AGUpgradeRecovery r);

// "<R>/Applications/.Aegiron.app.upgrade" and the files in it.
std::string AGUpgradeStagingFolder();
std::string AGUpgradeJournalPath();

struct AGUpgradeJournal {
  std::string phase;  // "installing" or "rollingBack"
  std::string version;
  std::string source;
  bool hadOld = false;
  dev_t newDevice = 0;
  ino_t newInode = 0;
};
std::optional<AGUpgradeJournal> AGReadUpgradeJournal();
// Written atomically and flushed to disk.
platform::Status AGWriteUpgradeJournal(const AGUpgradeJournal& journal);

// The upgrade's lock, held while it lives.
class AGUpgradeLock {
 public:
  // Creates the staging folder when needed and waits for the lock (install mode).
  static std::optional<AGUpgradeLock> acquireForInstall();
  // Takes the lock of an existing staging folder; none when there is none or (with no wait left)
  // it is held. wait: how long to wait for a holder to let go.
  static std::optional<AGUpgradeLock> tryAcquire(std::chrono::milliseconds wait, bool* held);
  AGUpgradeLock(AGUpgradeLock&&) = default;
  AGUpgradeLock& operator=(AGUpgradeLock&&) = default;
  // Removes the staging folder with the lock in it (the lock is still held until destroyed). The
  // journal goes only once the staged bundle is gone: a removal cut short leaves an upgrade that
  // the next to look finishes.
  void removeStaging();

 private:
  explicit AGUpgradeLock(platform::fs::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::fs::UniqueFd fd_;
};

// Finishes or rolls back an unfinished upgrade as finisher. wait: how long to wait for an install
// mode that still holds the upgrade. The daemon as finisher answers Finished also when it was
// itself replaced: its caller then ends it so that the supervisor starts the installed one
// (AGRunsReplacedExecutable).
AGUpgradeRecovery AGRecoverUpgrade(AGUpgradeFinisher finisher, std::chrono::milliseconds wait);
// With the lock held and the journal read: what AGRecoverUpgrade does.
// installResult, when given, receives the code of a failed install of the new bundle's files.
AGUpgradeRecovery AGFinishUpgradeLocked(AGUpgradeLock& lock, const AGUpgradeJournal& journal, AGUpgradeFinisher finisher,
                                        int* installResult = nullptr);

// A staging folder without a journal, left by an install mode that ended before its swap (its new
// bundle half copied or checked), is removed with a log line; one an install mode still holds, or
// that is not root's and closed to others, stays. AGRecoverUpgrade and the daemon's finisher call
// it when there is no journal. Whether it removed one.
bool AGRemoveAbandonedStaging();

// Whether this process runs an executable that is no longer the installed daemon's.
bool AGRunsReplacedExecutable();

// The daemon's finisher: finishes an unfinished upgrade now; one still held by an install mode is
// awaited on a thread of its own (with background, also the first) and finished should that
// install mode end without finishing it. A daemon whose own executable was replaced by the
// finished upgrade then has its job restarted (the supervisor starts the installed one at once)
// and ends (status 0).
void AGFinishUpgradeInDaemon(bool background);
