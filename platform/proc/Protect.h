// Start-up protection for the programs whose code signature admits them to a service.
//
// protectProcess() makes the calling process non-dumpable: other processes of the same user can
// no longer attach to it with ptrace, write its memory through /proc/<pid>/mem or read its
// environment, so a program of that user cannot take over a signed client after it was admitted.
// Privileged processes (the daemon, running as root) still read its /proc entries. Call it first
// thing in main, before any thread starts. It does not stop code injected before main (loader
// variables such as LD_PRELOAD): the service's admission refuses peers started with those, and
// startProtected() refuses to run at all.
//
//   int main(int argc, char** argv) {
//     if (auto refused = platform::proc::startProtected(environ); !refused) {
//       std::fprintf(stderr, "%s\n", refused.error().localizedDescription().c_str());
//       return 78;
//     }
//     ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

namespace platform::proc {

// True when the process is now non-dumpable.
bool protectProcess();

// A variable that steers the dynamic loader (or what glibc loads on its behalf) into the process:
// "LD_..." and "GCONV_PATH=".
bool isLoaderVariableEntry(std::string_view entry);
// The name of the first such variable of a NAME=VALUE environment (null-terminated list), if any.
std::optional<std::string> loaderVariableIn(char* const* environment);

// The start of a signed program: fails (domain "NSPOSIXErrorDomain", EPERM, naming the variable)
// when the process was started with a loader variable, so code that ran before main cannot
// reach a service through it; otherwise makes the process non-dumpable (protectProcess) and
// succeeds.
Status startProtected(char* const* environment);

}  // namespace platform::proc
