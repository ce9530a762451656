// A program's answer to "--help" or "-h": its usage on standard output, before it does anything
// else (no log opened, no socket bound, nothing started).
#pragma once

#include <cstdio>
#include <cstring>

namespace platform::proc {

// Prints usage (and a line end when it has none) and returns true when one of the arguments is
// "--help" or "-h"; returns false and prints nothing otherwise.
inline bool printUsageIfAsked(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      const size_t n = std::strlen(usage);
      if (n == 0 || usage[n - 1] != '\n') std::fputc('\n', stdout);
      std::fflush(stdout);
      return true;
    }
  }
  return false;
}

}  // namespace platform::proc
