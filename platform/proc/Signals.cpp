/*
 * Sets SIGPIPE to ignored through sigaction, without keeping the previous disposition.
 */
#include "platform/proc/Signals.h"

#include <signal.h>

namespace platform::proc {

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace platform::proc
