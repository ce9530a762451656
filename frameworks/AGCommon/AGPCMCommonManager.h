// Whether the parental-control mode is on. The state is the property list
// "<R>/Library/Application Support/Aegiron/AGCommon/pcm.plist" with the boolean "isEnabled".
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <string>

class AGPCMCommonManager {
 public:
  static constexpr const char* kEnabledKey = "isEnabled";

  static AGPCMCommonManager& sharedManager();
  // An empty path: the default one under the root of the moment.
  explicit AGPCMCommonManager(std::string path = {});

  static std::string defaultPath();
  // NO when the mode is off or its state cannot be read.
  bool isEnabled() const;

 private:
  std::string path() const { return path_.empty() ? defaultPath() : path_; }
  std::string path_;
};
