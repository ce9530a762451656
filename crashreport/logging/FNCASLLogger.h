// The system-log logger: every record becomes one entry of the system log (syslog(3), facility
// user), at priority error for error records, warning for warnings and info, notice otherwise; info,
// debug and verbose messages are prefixed "<Info> ", "<Debug> " and "<Verbose> ". The entry carries
// the process's own identity (the log daemon adds the sender's name, pid and user), so the reading
// user and the SDK's mark of the platform's log entries have no field of their own here.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "crashreport/logging/FNCLogger.h"

namespace fennic {

class FNCASLLogger final : public FNCLoggerDelegate {
 public:
  struct Entry {
    int priority;  // LOG_ERR, LOG_WARNING or LOG_NOTICE
    std::string message;
  };

  static std::shared_ptr<FNCASLLogger> defaultLogger();

  void logMessage(const FNCLogMessage& message) override;
  std::string loggerName() const override { return "fennic.logging.asllogger"; }
  static Entry entryFor(const FNCLogMessage& message);
};

}  // namespace fennic
