// Placeholder of the secure channel's centre until the channel is built: the members the start-up
// uses. masterCenter() creates the centre on its first call; the GUID is the one stored in the
// application group's defaults ("GUID" of the suite "Q7XW2LM4PZ.com.veltrano.Aegiron" of the console
// user), empty before the channel registered one. No registration is attempted here.
#pragma once

#include <string>

inline constexpr const char* kZULPelagonCenterDidRegisterGUIDNotification = "ZULPelagonCenterDidRegisterGUIDNotification";
inline constexpr const char* kAGApplicationGroup = "Q7XW2LM4PZ.com.veltrano.Aegiron";

class ZULPelagonCenter {
 public:
  static ZULPelagonCenter& masterCenter();
  static bool ag_isReleaseEnv() { return true; }
  std::string GUID() const;
};
