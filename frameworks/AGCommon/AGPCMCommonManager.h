// Whether the parental-control mode is on, and the guardian's binding. The state is the property
// list "<R>/Library/Application Support/Aegiron/AGCommon/pcm.plist" with the boolean "isEnabled"
// and the dictionary "bindInfo" (AGPCMBindInfo).
//
// Whoever changes the state posts the two distributed notifications below (with no object): the
// monitor when the guardian binds or unbinds, unbind() here. The binding and its writers are in
// Client/ (agcommon_client).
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
  static constexpr const char* kEnabledKey = "isEnabled";

  static AGPCMCommonManager& sharedManager();
  // An empty path: the default one under the root of the moment.
  explicit AGPCMCommonManager(std::string path = {});

  static std::string defaultPath();
  // NO when the mode is off or its state cannot be read.
  bool isEnabled() const;

  // The client programs' side (agcommon_client).
  std::optional<AGPCMBindInfo> currentBindInfo() const;
  // Turns the mode off and forgets the binding, then posts both notifications.
  platform::Status unbind();
  // Sets the state and posts both notifications (the monitor's side, tests).
  platform::Status setState(bool enabled, const std::optional<AGPCMBindInfo>& bindInfo);
  std::string statePath() const { return path(); }

 private:
  std::string path() const { return path_.empty() ? defaultPath() : path_; }
  std::string path_;
};
