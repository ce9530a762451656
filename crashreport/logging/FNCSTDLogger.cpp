/*
 * Renders a log record as one text line and pushes it to a file descriptor, the shared instance
 * using descriptor 1 and the current bundle's process name.
 */
#include "crashreport/logging/FNCSTDLogger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "crashreport/env/FNCBundle.h"

namespace fennic {

std::shared_ptr<FNCSTDLogger> FNCSTDLogger::defaultLogger() {
  static const auto logger = std::make_shared<FNCSTDLogger>(1, FNCBundle::currentBundle().processName());
  return logger;
}

FNCSTDLogger::FNCSTDLogger(int fd, std::string processName)
    : FNCAbstraceLogger("fennic.logging.stdlogger"),
      fd_(fd),
      processName_(processName.empty() ? std::string("<UnnamedApp>") : std::move(processName)),
      processId_(std::to_string(::getpid())) {}

std::string FNCSTDLogger::lineFor(const FNCLogMessage& m) const {
  char time[48];
  // A precision on %d pads with zeros, so month 7 prints as 07.
  std::snprintf(time, sizeof time, "%04d-%.2d-%.2d %.2d:%.2d:%.2d.%.3ld", m.timestamp.year, m.timestamp.month,
                m.timestamp.day, m.timestamp.hour, m.timestamp.minute, m.timestamp.second, m.timestamp.milliseconds);
  return std::string(time) + " " + processName_ + "[" + processId_ + ":" + m.threadId.substr(0, 8) + "] <" +
         m.logLevelFullName() + ">: [" + m.logTag() + "] " + m.message + "\n";
}

void FNCSTDLogger::logMessage(const FNCLogMessage& m) {
  const std::string line = lineFor(m);
  // A write may take part of the line, so done marks where the next one resumes. An interrupted
  // write is retried; another error or a zero result drops the rest of the line.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace fennic
