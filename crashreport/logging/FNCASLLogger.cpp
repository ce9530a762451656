/*
 * Writes each record to the system log, with entryFor() choosing priority and text without side
 * effects.
 */
#include "crashreport/logging/FNCASLLogger.h"

#include <syslog.h>

namespace fennic {

std::shared_ptr<FNCASLLogger> FNCASLLogger::defaultLogger() {
  static const auto logger = std::make_shared<FNCASLLogger>();
  return logger;
}

FNCASLLogger::Entry FNCASLLogger::entryFor(const FNCLogMessage& m) {
  // Levels without a case, such as FNCLogLevelAlways, keep this notice priority and the bare
  // message.
  Entry e{LOG_NOTICE, m.message};
  switch (m.level) {
    case FNCLogLevelError: e.priority = LOG_ERR; break;
    case FNCLogLevelWarning: e.priority = LOG_WARNING; break;
    case FNCLogLevelInfo: e.priority = LOG_WARNING; e.message = "<Info> " + m.message; break;
    case FNCLogLevelDebug: e.message = "<Debug> " + m.message; break;
    case FNCLogLevelVerbose: e.message = "<Verbose> " + m.message; break;
    default: break;
  }
  return e;
}

void FNCASLLogger::logMessage(const FNCLogMessage& m) {
  // The text is passed as an argument to "%s", so percent signs in it stay literal.
  const Entry e = entryFor(m);
  ::syslog(LOG_USER | e.priority, "%s", e.message.c_str());
}

}  // namespace fennic
