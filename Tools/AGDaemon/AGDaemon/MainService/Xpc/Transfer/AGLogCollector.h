// The log collection of message 603: the folder "<home>/Library/Caches/com.veltrano.Aegiron/
// LogInfoTemp", emptied and filled with the product's diagnostic material for the user to send.
//
// The home is the message's (every step uses it): a folder "<R>/home/<name>" (platform::root::homeOf). Everything below it is
// reached without following links and created as the home's owner (the collection folder mode 0700),
// so the root daemon never writes outside that user's own folder nor leaves files there the user
// cannot remove.
//
// What is copied: the installed-version log ("install_version.log"), the application's and the
// monitor's preference files of that home, from "/Library/Logs" (into "library_logs") and the home's
// "Library/Logs" the entries whose name begins with or contains "Aegiron", "AGMonitor" or "AGUpdate",
// the same entries of the home's "Library/Logs/DiagnosticReports" ("DiagnosticReports/userland") and
// of "/Library/Logs/DiagnosticReports" ("DiagnosticReports/root"), the system version and the
// product's launchd jobs ("run_env.log"), the hardware profile ("system_info.xml") and the bundle's
// Info.plist ("app_info.plist"). Only what belongs to the product or to that user is taken: items
// of the home must be its owner's; items of the system folders root's (a file root owns there must
// have no other link) or that user's. Anything of another user is left out.
//
// The copies become the home owner's files, so from the system folders only what she could read
// herself is taken (her own, or what the modes let her, through folders she may enter, counting
// her user, the home's group and the groups given), unless the environment says she may read
// everything there (root or an administrator collecting into a home of their own).
//
// Thread-safety: collect() may run on any thread; it works on its arguments only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"

// The root, swVers, hardwareProfileXml and launchctlList are required: the constructor throws
// std::invalid_argument naming a missing one.
struct AGLogCollectorEnvironment {
  std::string root;  // R
  uid_t daemonUid = 0;
  std::function<std::string()> swVers;
  std::function<std::string()> hardwareProfileXml;
  std::function<std::optional<std::string>()> launchctlList;
  // Whether the home's owner may have root's and other users' product logs (see above).
  bool ownerReadsEverything = false;
  // The home owner's groups, besides the home's own group.
  std::vector<gid_t> ownerGroups;
};

class AGLogCollector {
 public:
  static constexpr const char* kCacheFolder = "Library/Caches/com.veltrano.Aegiron";
  static constexpr const char* kFolderName = "LogInfoTemp";

  explicit AGLogCollector(AGLogCollectorEnvironment environment);

  // Collects into home's folder; an error (after its log line) when home is not a user's folder
  // or the folder cannot be made.
  platform::Status collect(const std::string& home);

  // Whether an entry of a log folder is the product's, by its name.
  static bool isProductLogName(const std::string& name);

 private:
  AGLogCollectorEnvironment env_;
};
