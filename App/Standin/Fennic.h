// Placeholder of the crash and usage reporting SDK until it is built: the one call the start-up
// makes (startWithAppId:). It records the call and logs it; nothing is captured or uploaded.
#pragma once

#include <string>

class Fennic {
 public:
  static void startWithAppId(const std::string& appId);
  static bool started();
  static std::string appId();
};
