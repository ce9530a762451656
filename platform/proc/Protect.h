// Start-up protection for the programs whose code signature admits them to a service.
//
// protectProcess() makes the calling process non-dumpable: other processes of the same user can
// no longer attach to it with ptrace, write its memory through /proc/<pid>/mem or read its
// environment, so a program of that user cannot take over a signed client after it was admitted.
// Privileged processes (the daemon, running as root) still read its /proc entries. Call it first
// thing in main, before any thread starts. It does not stop code injected before main (loader
// variables such as LD_PRELOAD): the service's admission refuses peers started with those.
#pragma once

namespace platform::proc {

// True when the process is now non-dumpable.
bool protectProcess();

}  // namespace platform::proc
