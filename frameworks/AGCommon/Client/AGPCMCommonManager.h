// The parental-control mode's shared state: whether the mode is on and who the guardian is, from
// the console user's state file (AGSharedState.h). Reads go to the file at every call.
//
// The two distributed notifications below are posted (with no object) by whoever changes the
// state: the monitor when the guardian binds or unbinds, unbind() here.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/value/Value.h"

inline constexpr const char* kAGPCMBindInfoDidUpdateNotification = "AGPCMBindInfoDidUpdateNotification";
inline constexpr const char* kAGPCMEnableStatusDidUpdateNotification = "AGPCMEnableStatusDidUpdateNotification";

struct AGPCMBindInfo {
  std::string unionID;
  std::string childName;
  std::string childAvatarURLString;
  std::string nickName;
  std::string avatarURLString;

  platform::Dictionary dictionary() const;
  static AGPCMBindInfo fromDictionary(const platform::Dictionary& d);
};

class AGPCMCommonManager {
 public:
  static AGPCMCommonManager& sharedManager();
  // home: whose state file to read; empty means the console user's (platform/app).
  explicit AGPCMCommonManager(std::string home = {});

  bool isEnabled() const;
  std::optional<AGPCMBindInfo> currentBindInfo() const;
  // Turns the mode off and forgets the binding, then posts both notifications.
  platform::Status unbind();

  // The writers' side (the monitor stand-in, tests): sets the state and posts the notifications.
  platform::Status setState(bool enabled, const std::optional<AGPCMBindInfo>& bindInfo);

  std::string statePath() const;

 private:
  std::string home_;
};
