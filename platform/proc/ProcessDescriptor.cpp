#include "platform/proc/ProcessDescriptor.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::proc {

fs::UniqueFd openProcessDescriptor(pid_t pid) {
  // The kernel makes every process descriptor close-on-exec.
  return fs::UniqueFd(int(::syscall(SYS_pidfd_open, pid, 0)));
}

int signalProcessDescriptor(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
}

}  // namespace platform::proc
