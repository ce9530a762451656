#include "platform/proc/self/SelfExecutable.h"

#include <limits.h>
#include <unistd.h>

namespace platform::proc {

namespace {

constexpr const char* kSelfLink = "/proc/self/exe";

}  // namespace

std::optional<std::string> selfExecutable() {
  // The kernel writes at most PATH_MAX bytes of a path.
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(kSelfLink, buffer, sizeof buffer);
  if (n <= 0 || size_t(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, size_t(n));
}

void execSelf(char* const argv[]) { ::execv(kSelfLink, argv); }

}  // namespace platform::proc
