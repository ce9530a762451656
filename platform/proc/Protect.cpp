#include "platform/proc/Protect.h"

#include <sys/prctl.h>

#include <cerrno>

namespace platform::proc {

bool protectProcess() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

bool isLoaderVariableEntry(std::string_view entry) {
  return entry.starts_with("LD_") || entry.starts_with("GCONV_PATH=");
}

std::optional<std::string> loaderVariableIn(char* const* environment) {
  if (!environment) return std::nullopt;
  for (char* const* e = environment; *e; ++e) {
    std::string_view entry(*e);
    if (!isLoaderVariableEntry(entry)) continue;
    size_t equals = entry.find('=');
    return std::string(entry.substr(0, equals));
  }
  return std::nullopt;
}

Status startProtected(char* const* environment) {
  if (auto variable = loaderVariableIn(environment))
    return Error::withDescription("NSPOSIXErrorDomain", EPERM,
                                  "refusing to start: the loader variable " + *variable +
                                      " is set (code loaded through it could act as this program)");
  if (!protectProcess())
    return Error::withDescription("NSPOSIXErrorDomain", errno ? errno : EPERM, "the process cannot be made non-dumpable");
  return Status::success();
}

}  // namespace platform::proc
