// Installing and removing the privileged side on disk: the support folder, the launchd property
// lists of the daemon, the helper and the monitor's launch agent, and the engine folder; install
// mode's replacement of the application bundle; the uninstall.
//
// Result codes of the install routines: kAGInstallSuccess 0, kAGInstallNotRoot 2 (not running as
// root, or switching to root failed), kAGInstallNoSupportDir 3, kAGInstallPlistFailed 6,
// kAGInstallSorvFailed 8, kAGInstallBundleFailed 9 (the new bundle is missing, is not a bundle,
// is not signed by the maker, or could not be put in place).
//
// Places (all under the root directory): see Common/AGLaunchdPaths.h. The support folder is the
// daemon's own: created 0755 and owned by the daemon's user (root when installed), never writable
// by others; an existing one with a looser mode is repaired, one owned by another user refused.
//
// The upgrade (appUpgradeLogic) keeps the installed product whole until the new one is in place,
// and keeps a job loaded at every moment, so that an install mode ended half way is finished by
// the helper or the daemon (AGUpgradeJournal.h):
//   1. root, or 2; the upgrade's lock taken, and an earlier unfinished upgrade finished first;
//   2. the new bundle is copied into a private staging folder beside "/Applications/Aegiron.app"
//      (so nobody can change it between the check and the use) without following a link: a
//      symbolic link anywhere in it (the bundle itself included) refuses it; the copy is the
//      daemon's user's, cleared of group and other write and of set-id bits. That copy is checked
//      (a bundle of the application whose programs, job property lists and engine files are
//      signed by the maker) and is what is installed; otherwise 9 and nothing of the installed
//      product is touched;
//   3. the journal is written, then the new bundle exchanged atomically with the installed one,
//      which waits beside it;
//   4. the job property lists and the engine folder are replaced atomically from the new bundle
//      (AGInstallProductFiles); a failure there puts the old bundle back with its files and jobs
//      and answers the failure's code (6, 8);
//   5. the application and the monitor are stopped, the daemon's job is restarted in place by its
//      new property list (the supervisor's kickstart: the job stays loaded throughout), then the
//      helper's job the same way;
//   6. the version is recorded in "Version.log", the old bundle, the journal and the source
//      removed: 0.
//
// Killing by name (killProcessByExecname): a process is named by its executable's file name (not
// the kernel's 15-character command name), and only processes whose executable lies under the
// root directory are touched, so a test root never reaches other processes; this process never is.
// The table, the re-check of each named process and the signal all go through the environment's
// Processes. The signal goes only while the pid is still the process checked
// (Processes::signalIfStill), so a recycled pid is never hit.
//
// Uninstall (uninstallApp): kills the application, the monitor and the updater, removes the
// user's and the system's product files, the support folder (kept while the quarantine restores
// files), and removes the helper's and the daemon's jobs by label (their property lists are gone
// by then). The daemon's own job goes last: the supervisor then ends the daemon.
//
// The routines that need collaborators take them as an install environment from their caller (the
// composition root builds the daemon's); an empty field is a default: no restore ever runs, the
// platform clock's wait, no home folder is known, the system's processes.
//
// Thread-safety: the routines run one at a time (install mode, a message handler, the deletion
// guard); they do not guard against two running at once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGPeerIdentity.h"  // AGAdministratorsGroup()
#include "platform/clock/Clock.h"
#include "platform/proc/Processes.h"
#include "platform/value/Value.h"

inline constexpr int kAGInstallSuccess = 0;
inline constexpr int kAGInstallNotRoot = 2;
inline constexpr int kAGInstallNoSupportDir = 3;
inline constexpr int kAGInstallPlistFailed = 6;
inline constexpr int kAGInstallSorvFailed = 8;
inline constexpr int kAGInstallBundleFailed = 9;

struct AGInstallEnvironment {
  // Whether the quarantine store is restoring files (restoringFile); none: never.
  std::function<bool()> isRestoringFiles;
  // The one wait of removeSupportDir(); none: the platform clock's.
  std::function<void(platform::clock::Duration)> wait;
  // The stored home folder (none: no home is known).
  std::function<std::optional<std::string>()> userHomeDir;
  // The table, the re-check and the signal of killProcessByExecname (none: the system's processes).
  std::shared_ptr<platform::proc::Processes> processes;
};

void killProcessByExecname(const std::vector<std::string>& names, const AGInstallEnvironment& env = {});
// "Aegiron", "AGMonitor", "com.veltrano.Aegiron.daemon", "com.veltrano.Aegiron.helper".
void killProcess();
// Removes the item at path (a path as the file system takes it, already under the root); logs the
// outcome.
void delFileOrDir(const std::string& path);
void removeSupportDir(const AGInstallEnvironment& environment);
// <home>/Library/Caches/<name>; none without a stored home folder.
std::optional<std::string> getCacheFilePath(const AGInstallEnvironment& environment, const std::string& name);
void cleanFiles(const AGInstallEnvironment& environment);
void unloadAndRemoveFiles();
void uninstallApp(const AGInstallEnvironment& environment);
// Replaces the item at destination with the item at source; both are paths as the file system
// takes them (already under the root). Logs "error = %@" on failure.
bool moveFile(const std::string& source, const std::string& destination);
// inPlace, when given, is called once the checked bundle is in place (step 3), before the
// product's processes are stopped.
int appUpgradeLogic(const std::string& fullVersion, const std::string& newAppPath,
                    const std::function<void()>& inPlace = {});
int copyFilesIfNeed();
// Puts the installed bundle's job property lists and engine folder in place, each replaced
// atomically (a path names the old item or the new one at every moment) by a copy of the
// installer's own that refuses links (as copyFilesIfNeed's); the support folder is made when
// missing. 0, or 3, 6 or 8 as copyFilesIfNeed.
int AGInstallProductFiles();
// "Version.log" in the support folder, written atomically; logs the write.
void AGWriteInstalledVersion(const std::string& fullVersion);
void copySorvLib();
// While the daemon runs: makes the support folder again when it has gone (0755, the daemon's own)
// and the engine folder again from the bundle's when it has gone (copied beside it and moved in
// whole, so that no engine starts from half a copy). True when both are there. Callers on several
// threads take turns.
bool AGRestoreEngineFiles();
void createDirectory();
void copyLaunchServices();
void copyFrameworks();

// Install mode's relaunch of the application after a successful upgrade, with the launch argument
// "AGAppRunningNormal", as the owner of home (argv[3]). A root daemon never starts it as root: when
// the home's owner cannot be told, or is root, nothing is launched and the error says why.
platform::Status AGRelaunchApplication(const std::string& home);

// The checks of step 2 above on a bundle at path (a staged copy): a real folder holding no
// symbolic link, a bundle with the application's identifier, whose programs, launchd property
// lists and engine files carry the maker's signature.
// An error of kAGInstallErrorDomain (AGInstallSupport.h) says what is wrong.
platform::Status AGVerifyAppBundle(const std::string& bundlePath);
// The requirement a program of the product must satisfy to be installed: signed by the maker's
// certificate (the configured name) with the given identifier.
std::string AGMakerRequirement(const std::string& identifier);
// The same for the maker's certificate name given.
std::string AGMakerRequirementOf(const std::string& maker, const std::string& identifier);

