// Process descriptors (pidfd): a descriptor names one process for as long as it is held, so a
// signal sent through it can never reach a process that took the pid over later.
#pragma once

#include <sys/types.h>

#include "platform/fs/Fd.h"

namespace platform::proc {

// A descriptor of pid (close-on-exec). Invalid, with errno set, when the kernel refuses: ESRCH (no
// such process), ENOSYS (a kernel, or a sandbox, without process descriptors), EMFILE...
fs::UniqueFd openProcessDescriptor(pid_t pid);
// Sends sig to the process pidfd names: 0 or the errno (ESRCH once it has ended, EPERM...).
int signalProcessDescriptor(int pidfd, int sig);

}  // namespace platform::proc
