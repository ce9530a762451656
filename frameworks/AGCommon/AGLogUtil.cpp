#include "frameworks/AGCommon/AGLogUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/log/Log.h"
#include "platform/root/Root.h"

namespace {

std::string programName() {
  const char* name = program_invocation_short_name;
  return name && *name ? name : "Aegiron";
}

void redirectTo(const std::string& path) {
  if (auto status = platform::log::redirect(path); !status) {
    AG_LOG("cannot redirect the log to %@: %@", path, status.error());
  }
}

}  // namespace

std::string AGLogUtil::logFilePath(const std::string& suffix) {
  std::string name = programName();
  if (!suffix.empty()) {
    std::string clean = suffix;
    for (char& c : clean)
      if (c == '/' || c == '\0') c = '_';
    name += "_" + clean;
  }
  return platform::root::path("/Library/Logs/Aegiron") + "/" + name + ".log";
}

void AGLogUtil::redirctNSLog() { redirectTo(logFilePath()); }

void AGLogUtil::redirctNSLogWithSuffix(const std::string& suffix) { redirectTo(logFilePath(suffix)); }
