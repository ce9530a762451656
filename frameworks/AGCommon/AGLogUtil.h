// Sends the process's log to the product's log file "<R>/Library/Logs/Aegiron/<program>.log", or,
// with a suffix, to "<R>/Library/Logs/Aegiron/<program>_<suffix>.log". The suffix is one path
// component: '/' and NUL in it are replaced by '_'.
#pragma once

#include <string>

class AGLogUtil {
 public:
  static void redirctNSLog();
  static void redirctNSLogWithSuffix(const std::string& suffix);
  // The file the two calls above write to.
  static std::string logFilePath(const std::string& suffix = {});
};
