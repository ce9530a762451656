// Whether a team user is registered on this machine, and who. The record is the property list
// "<R>/Library/Application Support/Aegiron/AGCommon/userinfo.plist" (written by the application's
// side when a user signs in) with the user's fields (AGUserInfo); a user is registered while it
// holds a non-empty "userName" or any other of those fields (a public device has no user name).
// Programs that show the user follow the distributed notifications "UpdateUserInfoViewNotify"
// and "DeleteDeviceNotify".
//
// The record's reader and writer for the client programs (currentUserInfo, setUserInfo) are in
// Client/ (agcommon_client).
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
  static constexpr const char* kUserNameKey = "userName";

  static AGUserInfoManager& sharedManager();
  // An empty path: the default one under the root of the moment.
  explicit AGUserInfoManager(std::string path = {});

  static std::string defaultPath();
  // NO when no user is registered or the record cannot be read.
  static bool isUserInfoExist();
  bool userInfoExists() const;
  // Forgets the registered user.
  void deleteUserInfo();

  // The client programs' side (agcommon_client): the registered user, none when there is none.
  std::optional<AGUserInfo> currentUserInfo() const;
  // Stores info as the registered user (the installer's and the tests' side).
  platform::Status setUserInfo(const AGUserInfo& info);

 private:
  std::string path() const { return path_.empty() ? defaultPath() : path_; }
  std::string path_;
};
