// The root directory R under which every absolute path of the system lives (so tests and several
// installations can run side by side on one machine without touching the real "/"), and the table
// that says where each of the system's places lives on Linux under R.
//
// R comes from the environment variable AEGIRON_ROOT, read once on first use; unset or empty means
// "/". A relative AEGIRON_ROOT is made absolute against the working directory at that moment.
// Tests override R in-process with setRoot() or, preferably, a ScopedRoot.
//
// The code names places as the system does ("/Users/<name>/Downloads", "/Applications/Aegiron.app",
// "/Library/Application Support/Aegiron"); path() maps such a name to where the place lives here:
//
//   "/Users"                                -> R/home           (its entries are the users' homes)
//   "/Users/<name>"                         -> R/home/<name>
//   "/Users/<name>/Documents|Downloads|Desktop"
//                                           -> the folder her ~/.config/user-dirs.dirs names
//                                              (XDG_DOCUMENTS_DIR, XDG_DOWNLOAD_DIR, XDG_DESKTOP_DIR)
//                                              when it lies inside her home and is hers, else the
//                                              English name (userFolder())
//   "/Users/<name>/.trash"                  -> R/home/<name>/.local/share/Trash/files (freedesktop)
//   "/Users/<name>/Library/Caches"          -> R/home/<name>/.cache/aegiron
//   "/Users/<name>/Library"                 -> R/home/<name>/.config/aegiron (preferences and the rest)
//   "/Applications"                         -> R/opt            (the bundle: /opt/Aegiron.app)
//   "/Library/Application Support/Aegiron"  -> R/var/lib/aegiron
//   "/Library/Caches"                       -> R/var/cache/aegiron
//   "/Library/Logs"                         -> R/var/log/aegiron
//   "/Library/LaunchDaemons", "/Library/LaunchAgents", "/Library/Preferences"
//                                           -> R/etc/aegiron/LaunchDaemons, .../LaunchAgents, .../Preferences
//   "/var/run"                              -> R/run/aegiron    (sockets and run state)
//   "/var/db"                               -> R/var/lib/aegiron/db
//   "/bin/launchctl", "/bin/aglaunchd"      -> R/usr/local/sbin/launchctl, .../aglaunchd
//   anything else ("/etc/os-release", "/proc", "/home/ann/x")   -> the same path under R
//
// A place matches whole components and the longest one wins; what follows it is kept. No Linux place
// starts with a system name of the table, so mapping a path that is already a Linux name changes
// nothing but the root. Runs of slashes collapse to one and a trailing slash is dropped, so the result
// never contains "//". A relative path is not a system path: it is returned unchanged (normalised the
// same way), so callers that already hold a path under R or relative to their working directory are
// not redirected a second time. Map each path once.
//
// What users are shown is the Linux name: systemPath() strips R ("<R>/home/ann/下载/a.com" ->
// "/home/ann/下载/a.com").
//
// Thread-safety: every function may be called from any thread; setRoot() while other threads map
// paths is safe but gives them either the old or the new root.
#pragma once

#include <string>
#include <string_view>

namespace platform::root {

// R itself: an absolute path without a trailing slash, or "/".
std::string directory();

// Replaces R for this process (tests). An empty path means "/"; a relative one is made absolute.
void setRoot(std::string_view root);

// "/Library/Application Support/Aegiron" -> "<R>/var/lib/aegiron" (the table above).
std::string path(std::string_view absolutePath);

// The same mapping under a root given explicitly (a fixture that lays out a root it has not made
// the current one): under("/tmp/r", "/Users/a") -> "/tmp/r/home/a".
std::string under(std::string_view root, std::string_view absolutePath);

// The other way, for what users are shown: a path under R as Linux names it, R stripped
// ("<R>/home/demo/a.txt" -> "/home/demo/a.txt", R itself -> "/"); any other path unchanged.
std::string systemPath(std::string_view pathUnderRoot);

// True when name can be used as one path component of a user folder: not empty, not "." or "..",
// no '/', no NUL.
bool isValidUserName(std::string_view name);

// The folder whose entries are the users' homes: path("/Users"), "<R>/home".
std::string usersFolder();

// The home folder of a user: path("/Users/<name>"), "<R>/home/<name>". Throws std::invalid_argument
// when isValidUserName(name) is false (a name like "../x" must never reach outside the homes).
std::string homeOf(std::string_view userName);

// A place inside a home folder given as a path under R, named as the system names it relative to
// the home: inHome(home, ".trash/x") -> "<home>/.local/share/Trash/files/x", inHome(home, "Downloads")
// -> userFolder(home, UserFolder::Downloads). The home's own part of the table above.
std::string inHome(std::string_view home, std::string_view relative);

// A place below every home, relative to the home, for what does not depend on the home's own
// files: belowHome("Library/Logs/x") -> ".config/aegiron/Logs/x", belowHome("Library/Caches/c") ->
// ".cache/aegiron/c"; anything else unchanged. (The user folders depend on her user-dirs.dirs: inHome.)
std::string belowHome(std::string_view relative);

// The home's trash, relative to the home (the table's place of "/Users/<name>/.trash").
inline constexpr const char* kTrashInHome = ".local/share/Trash/files";

// The user folders the system protects, in this order.
enum class UserFolder { Documents, Downloads, Desktop };
inline constexpr UserFolder kUserFolders[] = {UserFolder::Documents, UserFolder::Downloads, UserFolder::Desktop};

// Where a home's Documents, Downloads or Desktop folder is: the one "<home>/.config/user-dirs.dirs"
// names (see UserDirs.h) when that folder lies inside the home (no "..", no link on the way), is a
// folder and belongs to the home's owner; otherwise "<home>/Documents", "<home>/Downloads",
// "<home>/Desktop" (whether or not it exists). The file is read without following links, only when it
// is a regular file of the home's owner or root, and at most kMaxUserDirsBytes of it.
std::string userFolder(std::string_view home, UserFolder which);

// The name of the process's effective user (the decimal uid when the user database has none).
std::string effectiveUserName();

// A runtime folder or socket in the run folder path("/var/run"): runPath("distnote") ->
// "<R>/run/aegiron/distnote", runPath("xpc/svc.sock") -> "<R>/run/aegiron/xpc/svc.sock";
// runPath("") -> "<R>/run/aegiron".
std::string runPath(std::string_view relative = {});

// Sets R for the lifetime of the object and restores the previous root afterwards.
class ScopedRoot {
 public:
  explicit ScopedRoot(std::string_view root);
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::string previous_;
};

}  // namespace platform::root
