// Usage reporting. Events are written to the log; a program that has somewhere to send them installs
// a sink (the application: its secure channel's feature records), which receives each event too.
//
// Thread-safety: every member may be called from any thread; the sink is called on the reporting
// thread.
#pragma once

#include <cstdint>
#include <functional>

class AGReport {
 public:
  static void initialize();
  static void uninitialize();
  static void reportButtonClick(int64_t eventId);  // 1002: before an uninstall
  // Where events go besides the log (none: the log only).
  static void setEventSink(std::function<void(int64_t eventId)> sink);
};
