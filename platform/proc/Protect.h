// Start-up protection for the programs whose code signature admits them to a service.
//
// protectProcess() makes the calling process non-dumpable: other processes of the same user can
// no longer attach to it with ptrace, write its memory through /proc/<pid>/mem or read its
// environment, so a program of that user cannot take over a signed client after it was admitted.
// Privileged processes (the daemon, running as root) still read its /proc entries. Call it first
// thing in main, before any thread starts. It does not stop code injected before main (loader
// variables such as LD_PRELOAD): the service's admission refuses peers started with those.
//
// loaderVariableIn() names a loader variable of an environment: any LD_* variable, GCONV_PATH, or a
// variable through which a library the programs load takes code or the configuration of its code
// modules (OPENSSL_CONF, OPENSSL_MODULES, QT_PLUGIN_PATH and the few others Protect.cpp lists).
// The product's programs refuse to run when they were started with one, since the loader has
// taken code from wherever it pointed before main ran, or a library will when it starts, and a
// module it loads and unloads again may undo protectProcess() without leaving a trace in the
// process's mappings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::proc {

// True when the process is now non-dumpable.
bool protectProcess();

// Whether an environment entry ("NAME=value") is one through which the loader takes code.
bool isLoaderVariable(std::string_view entry);
// The first such entry of a null-terminated environment (this process's when null), or none.
std::optional<std::string> loaderVariableIn(char** environment = nullptr);

}  // namespace platform::proc
