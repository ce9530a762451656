// The places of the product that the root daemon's system actions may act on, and the opening of a
// client-named item inside one of them.
//
// A client path is taken as it is written: it must be absolute, and a "." or ".." component, or a
// link anywhere on the way below the place's anchor, refuses it (nothing is canonicalised into
// acceptance). The item must exist and belong to the place's owners. Places (R the root, H the stored
// home folder of message 620; the system's places where the root's table puts them):
//
//   anchor                            first name below it                          owners
//   R/Applications (R/opt)            "Aegiron.app"                                root, the daemon
//   R/var/lib                         "aegiron" (the support folder)               root, the daemon
//   R/Library/Logs (R/var/log/aegiron) a product name (below)                      root, the daemon
//   R/Library/LaunchDaemons           "com.veltrano.Aegiron*.plist"                root, the daemon
//   R/Library/LaunchAgents            "com.veltrano.Aegiron*.plist"                root, the daemon
//   H/Library/Caches                  "com.veltrano.Aegiron*"                      H's owner, root
//   H/Library/Application Support     "Aegiron", "com.veltrano.Aegiron*"           H's owner, root
//   H/Library/Preferences             "com.veltrano.Aegiron*"                      H's owner, root
//   H/Library/Logs                    a product name                               H's owner, root
//   H/Library/Group Containers        "Q7XW2LM4PZ.com.veltrano.Aegiron"            H's owner, root
//   (H's places where the root's table puts them: H/.cache/aegiron, H/.config/aegiron/...)
//
// A product name begins with "Aegiron", "AGDaemon", "AGMonitor", "AGUpdate" or
// "com.veltrano.Aegiron". The item may be the first name itself or anything below it.
//
// Launchd jobs (messages 610-612) are named by system paths, as launchctl takes them: a job plist is
// "/Library/LaunchDaemons/<name>", "/Library/LaunchAgents/<name>" or
// "/Applications/Aegiron.app/Contents/Resources/<name>" (read where the root's table puts them) with a
// name "com.veltrano.Aegiron*.plist",
// a regular file of root (or the daemon's user) that nobody else may write, in a folder nobody else
// may write, whose "Label" is the product's ("com.veltrano.Aegiron" or below it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs/Fd.h"
#include "platform/value/Value.h"

inline constexpr const char* kAGProductLabelPrefix = "com.veltrano.Aegiron";
inline constexpr const char* kAGMakerIdentifierPrefix = "com.veltrano.";

// An opened item: its folder and its name in it, as the client wrote the whole path.
struct AGPlaceItem {
  platform::fs::UniqueFd folder;
  std::string name;
  std::string path;
  struct stat st {};
  bool inHome = false;
};

// A job plist checked for 610-612: its system path and what it says.
struct AGJobPlist {
  std::string systemPath;  // as the client named it (what launchctl gets)
  std::string realPath;    // under the root
  std::string label;
  std::string content;     // the file's bytes, as read when checked
};

class AGProductPlaces {
 public:
  // root: the root directory; home: the stored home folder (none: no home places); daemonUid: the
  // user the daemon runs as.
  AGProductPlaces(std::string root, std::optional<std::string> home, uid_t daemonUid);

  // The item at path inside a place; withHomePlaces false keeps to the places under R.
  platform::Result<AGPlaceItem> openItem(const std::string& path, bool withHomePlaces = true) const;

  // A job plist (see above); expectedLabel, when given, must be its "Label".
  platform::Result<AGJobPlist> openJobPlist(const std::string& systemPath,
                                            const std::optional<std::string>& expectedLabel = std::nullopt) const;

  // Whether a label or bundle identifier is the product's / the maker's.
  static bool isProductLabel(const std::string& label);
  static bool isMakerIdentifier(const std::string& identifier);
  static bool isProductName(const std::string& name);
  // The components of an absolute path; none for a relative one, or one with "." or "..", or NUL.
  static std::optional<std::vector<std::string>> components(const std::string& path);

 private:
  std::string root_;
  std::optional<std::string> home_;
  uid_t daemonUid_;
};
