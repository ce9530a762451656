// The application-deletion guard (checkAppExist), run whenever an item disappears from a watched
// folder. When "/Applications/Aegiron.app" is gone it either puts the bundle back from the user's
// trash and tells the other processes why ("AGAppDidDeleteNotification"), or, when nothing binds
// the machine to the product, uninstalls the product and ends the daemon.
//
// Reasons ("AGAppDeleteInterruptedReasonKey"): 1 parental-control mode on; 2 a team user, no
// quarantined file; 4 quarantined files, no team user; 6 both; 0 none of these (uninstall).
//
// Safety:
// - A quarantine count that cannot be read never leads to the uninstall, which would erase the
//   quarantine: the guard then acts as if files were quarantined (4, or 6 with a team user).
// - Only a bundle that is the daemon's own is moved back into the applications folder: a real
//   folder (not a link) owned by the daemon's user and not writable by group or others. A bundle
//   that anybody else could have made or changed is never put where the root daemon runs from.
// - When the bundle could not be moved back, the notification says so: it carries
//   "AGAppRestoreErrorKey" with the error's description besides the reason.
//
// The trash folder is the place the root's table gives the trash setting in the user's home ("/.trash",
// the freedesktop trash, unless the
// daemon's defaults say otherwise; see trashFolderSetting()). The home is the one the application
// told the daemon; while none is known, the guard looks for the bundle in the trash of every
// folder among the first 100 entries of the users' folder and takes it when exactly one has it.
//
// Threads: runs on the thread that calls it (the main run loop), with its waits (0.1 s before the
// move, 1 s after launching the monitor) and, in the uninstall branch, the whole uninstall.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Tools/AGDaemon/AGDaemon/Common/AGDaemonCollaborators.h"
#include "platform/clock/Clock.h"
#include "platform/value/Value.h"

inline constexpr const char* kAGAppDidDeleteNotification = "AGAppDidDeleteNotification";
inline constexpr const char* kAGAppDeleteInterruptedReasonKey = "AGAppDeleteInterruptedReasonKey";
inline constexpr const char* kAGAppRestoreErrorKey = "AGAppRestoreErrorKey";
inline constexpr const char* kAGDaemonDefaultsId = "com.veltrano.Aegiron.daemon";
inline constexpr const char* kAGTrashFolderKey = "AGAppTrashFolder";
inline constexpr const char* kAGDefaultTrashFolder = "/.trash";
inline constexpr int64_t kAGReportUninstall = 1002;

// The uninstall of the product, which the install service does; the guard only calls it.
using AGUninstallApp = std::function<void()>;

struct AGAppDeleteGuardEnvironment {
  std::string appBundlePath;  // "<R>/Applications/Aegiron.app"
  std::string usersDir;       // the homes: platform::root::usersFolder()
  std::function<bool()> isParentalControlEnabled;
  std::function<bool()> isUserInfoExist;
  std::function<std::optional<uint64_t>()> countOfRecords;  // none: cannot tell
  std::function<std::optional<std::string>()> userHomeDir;
  std::function<std::string()> trashFolder;                 // relative to the home, e.g. "/.trash"
  std::function<bool()> isMonitorAppRunning;
  std::function<bool()> launchMonitorApp;
  std::function<void(int64_t)> reportButtonClick;
  AGUninstallApp uninstallApp;
  std::function<void(const platform::Dictionary& userInfo)> postNotification;
  std::function<void(platform::clock::Duration)> wait;
  std::function<void(int status)> exitProcess;
  uid_t ownerUid = 0;  // the daemon's user: the owner a bundle to move back must have
};

class AGAppDeleteGuard {
 public:
  explicit AGAppDeleteGuard(AGAppDeleteGuardEnvironment environment);

  // The daemon's: its state, the quarantine store's count, the distributed notification, the
  // platform clock's waits, _exit. uninstallApp as given.
  static AGAppDeleteGuardEnvironment daemonEnvironment(const AGDaemonCollaborators& collaborators,
                                                       AGUninstallApp uninstallApp);
  // The trash folder from the daemon's defaults ("AGAppTrashFolder"): a path below the home that
  // starts with "/" and has no "." or ".." component; the default otherwise.
  static std::string trashFolderSetting();

  // The reason for the state, or 0; a count that cannot be told counts as files.
  static uint64_t reasonFor(bool parentalControl, bool userInfo, std::optional<uint64_t> quarantineCount);

  void checkAppExist();
  // Moves the bundle back from the trash; the error when it could not.
  platform::Status restoreApp();

 private:
  std::optional<std::string> trashBundlePath() const;

  AGAppDeleteGuardEnvironment env_;
};
