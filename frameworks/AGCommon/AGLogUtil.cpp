/*
 * Points the process's log at a file named after the running program, in the product's log folder.
 * Both redirect calls build their path with logFilePath and hand it to redirectTo. There the
 * effective uid decides whether systemLogOptions() applies.
 */
#include "frameworks/AGCommon/AGLogUtil.h"

#include <grp.h>
#include <unistd.h>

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
  auto status = ::geteuid() == 0 ? platform::log::redirect(path, AGLogUtil::systemLogOptions())
                                 : platform::log::redirect(path);
  // A failure is only logged; the caller is not told and carries on.
  if (!status) {
    AG_LOG("cannot redirect the log to %@: %@", path, status.error());
  }
}

}  // namespace

gid_t AGLogReadersGroup() {
  struct group entry {};
  struct group* found = nullptr;
  char buf[16384];
  // A missing group also returns 0 but leaves found null, hence both tests.
  if (::getgrnam_r("adm", &entry, buf, sizeof buf, &found) == 0 && found) return found->gr_gid;
  return 0;
}

platform::log::FileOptions AGLogUtil::systemLogOptions() {
  platform::log::FileOptions options;
  options.fileMode = 0640;
  options.folderMode = 0750;
  options.group = AGLogReadersGroup();
  options.maxBytes = kSystemLogMaxBytes;
  return options;
}

std::string AGLogUtil::logFilePath(const std::string& suffix) {
  std::string name = programName();
  if (!suffix.empty()) {
    // Suffix "a/b" gives "<program>_a_b.log"; an unreplaced slash would name a file in a
    // subfolder.
    std::string clean = suffix;
    for (char& c : clean)
      if (c == '/' || c == '\0') c = '_';
    name += "_" + clean;
  }
  return logFolderPath() + "/" + name + ".log";
}

std::string AGLogUtil::logFolderPath() { return platform::root::path("/Library/Logs/Aegiron"); }

void AGLogUtil::redirctNSLog() { redirectTo(logFilePath()); }

void AGLogUtil::redirctNSLogWithSuffix(const std::string& suffix) { redirectTo(logFilePath(suffix)); }
