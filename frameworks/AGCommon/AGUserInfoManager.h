// Whether a team user is registered on this machine. The record is the property list
// "<R>/Library/Application Support/Aegiron/AGCommon/userinfo.plist" (written by the application's
// side when a user signs in); a user is registered while it holds a non-empty "userName".
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <string>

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

 private:
  std::string path() const { return path_.empty() ? defaultPath() : path_; }
  std::string path_;
};
