// Full Disk Access of the application: whether it is granted, and opening the system's settings
// for it.
//
// This system has no such permission: the status is a setting, AEGIRON_FULL_DISK_ACCESS ("0"
// denied, "1" not determined, "2" granted; default 2), replaceable in process (setStatus). Opening
// the settings hands the settings pane's address to the desktop (AppWorkspace) and is recorded.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

inline constexpr int64_t kJXFullDiskAccessGranted = 2;
inline constexpr const char* kJXFullDiskAccessSettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

class JXFullDiskAccessManager {
 public:
  static int64_t getFullDiskAuthorationStatus();
  static void openFullDiskAuthPrefreence();

  // none: back to the environment's value.
  static void setStatus(std::optional<int64_t> status);
  static int openedSettingsCount();
  static void resetOpenedSettingsCount();
};
