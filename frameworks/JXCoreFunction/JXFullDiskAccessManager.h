// Full Disk Access of the application: whether it is granted, and where the user goes to give it.
//
// This system has no such permission: the protection service reads files with its own access, and
// a chosen-location scan walks what the requesting user may read. What can stand in the way is a
// protected folder of the application's user (Documents, Downloads and Desktop of the console
// user's home, the folders real-time protection watches) that this user cannot read. So the status
// is:
// - the setting AEGIRON_FULL_DISK_ACCESS when it is set ("0" denied, "1" not determined, "2"
//   granted), replaceable in process (setStatus);
// - else granted, unless such a folder exists (then denied).
// A folder counts as unreadable when opening it as a directory, without following a link, is
// refused to the user. The application running as root reads everything, so then the user whose
// access counts is the owner of the console user's home (none when that is root too), judged from
// the folder's owner, group and mode bits.
//
// Opening "the settings" opens the home folder that holds the protected folders (the unreadable
// folder's parent) in the desktop's file manager through AppWorkspace, as a file:// address; it is
// recorded.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

inline constexpr int64_t kJXFullDiskAccessGranted = 2;

struct JXUnreadableFolder {
  std::string path;        // under the root directory, as the desktop opens it
  std::string systemPath;  // as the user is shown it ("/home/demo/Downloads")
  std::string owner;       // the owner's user name (its uid when no name is known)
  mode_t mode = 0;         // the permission bits (07777)
  bool ownedByUser = false;  // the user who cannot read it owns it (a chmod of its own mends it)
};

class JXFullDiskAccessManager {
 public:
  static int64_t getFullDiskAuthorationStatus();
  static void openFullDiskAuthPrefreence();

  // The first protected folder the application's user cannot read, in the order Documents,
  // Downloads, Desktop; none when every one that exists is readable.
  static std::optional<JXUnreadableFolder> unreadableProtectedFolder();
  // The address openFullDiskAuthPrefreence opens: "file://" and the folder, percent-encoded.
  static std::string settingsAddress();
  // "file://" and path with every byte but letters, digits, "-._~/" percent-encoded.
  static std::string fileAddress(const std::string& path);

  // none: back to the environment's value.
  static void setStatus(std::optional<int64_t> status);
  static int openedSettingsCount();
  static void resetOpenedSettingsCount();
};
