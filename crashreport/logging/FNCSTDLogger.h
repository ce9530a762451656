// The standard-output logger: one line per record,
//   "<yyyy-MM-dd HH:mm:ss.SSS> <process>[<pid>:<first 8 characters of the thread id>] <<Level>>: [<tag>] <message>"
// written with one write(2), so lines of several processes or threads never interleave.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "crashreport/logging/FNCLogger.h"

namespace fennic {

class FNCSTDLogger final : public FNCAbstraceLogger {
 public:
  static std::shared_ptr<FNCSTDLogger> defaultLogger();
  // Writes to fd (standard output by default); the process name "<UnnamedApp>" when it is empty.
  explicit FNCSTDLogger(int fd = 1, std::string processName = {});

  void logMessage(const FNCLogMessage& message) override;
  std::string loggerName() const override { return "fennic.logging.stdlogger"; }
  // The line of a record, with its line feed.
  std::string lineFor(const FNCLogMessage& message) const;

 private:
  const int fd_;
  std::string processName_;
  std::string processId_;
};

}  // namespace fennic
