// Usage reporting. Events are written to the log; no report leaves the machine.
#pragma once

#include <cstdint>

class AGReport {
 public:
  static void initialize();
  static void uninitialize();
  static void reportButtonClick(int64_t eventId);  // 1002: before an uninstall
};
