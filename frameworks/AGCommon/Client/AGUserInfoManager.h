// The team user of this Mac (the organisation's user the Mac is assigned to), from the device
// state file (AGSharedState.h, "UserInfo"). currentUserInfo() reads the file at every call, so a
// change made by another program is seen at once; programs that show it follow the distributed
// notifications "UpdateUserInfoViewNotify" and "DeleteDeviceNotify".
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/Value.h"

inline constexpr const char* kAGUpdateUserInfoViewNotify = "UpdateUserInfoViewNotify";
inline constexpr const char* kAGDeleteDeviceNotify = "DeleteDeviceNotify";

struct AGUserInfo {
  std::string userName;
  bool isPublicDevice = false;
  int64_t orgImportType = 0;
  bool isUserBind = false;
  std::optional<std::string> adminName;
  std::optional<std::string> companyName;

  platform::Dictionary dictionary() const;
  static AGUserInfo fromDictionary(const platform::Dictionary& d);
  // Names the fields that are set, never their values (the user's details stay out of logs).
  std::string description() const;
};

class AGUserInfoManager {
 public:
  static AGUserInfoManager& sharedManager();

  // None when the Mac has no team user.
  std::optional<AGUserInfo> currentUserInfo() const;
  bool isUserInfoExist() const { return currentUserInfo().has_value(); }
  // Stores info as the team user (the installer's and the tests' side).
  platform::Status setUserInfo(const AGUserInfo& info);
  // Forgets the team user.
  platform::Status deleteUserInfo();
};
