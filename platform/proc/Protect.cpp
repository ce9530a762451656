#include "platform/proc/Protect.h"

#include <sys/prctl.h>

namespace platform::proc {

bool protectProcess() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace platform::proc
