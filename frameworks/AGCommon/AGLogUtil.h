// Sends the process's log to the product's log file "<R>/Library/Logs/Aegiron/<program>.log", or,
// with a suffix, to "<R>/Library/Logs/Aegiron/<program>_<suffix>.log". The suffix is one path
// component: '/' and NUL in it are replaced by '_'.
//
// A root process's log names every user's files, so it is made for root and the log readers'
// group only, as the system keeps its own logs (systemLogOptions()): the folder 0750, the file
// 0640, both of group AGLogReadersGroup(), so from the first byte. Each file is bounded at
// kSystemLogMaxBytes, the full one kept as "<file>.1". Another user's process logs as before.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/log/Log.h"

// The group that reads the system's logs: "adm" where the system has it, root's group otherwise.
gid_t AGLogReadersGroup();

class AGLogUtil {
 public:
  static void redirctNSLog();
  static void redirctNSLogWithSuffix(const std::string& suffix);
  // The file the two calls above write to.
  static std::string logFilePath(const std::string& suffix = {});
  // The folder they are in: "<R>/Library/Logs/Aegiron".
  static std::string logFolderPath();

  static constexpr uint64_t kSystemLogMaxBytes = 8 << 20;
  static platform::log::FileOptions systemLogOptions();
};
