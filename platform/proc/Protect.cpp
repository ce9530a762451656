#include "platform/proc/Protect.h"

#include <sys/prctl.h>

extern char** environ;

namespace platform::proc {

bool protectProcess() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

bool isLoaderVariable(std::string_view entry) {
  return entry.starts_with("LD_") || entry.starts_with("GCONV_PATH=");
}

std::optional<std::string> loaderVariableIn(char** environment) {
  for (char** e = environment ? environment : environ; e && *e; ++e)
    if (isLoaderVariable(*e)) return std::string(*e);
  return std::nullopt;
}

}  // namespace platform::proc
