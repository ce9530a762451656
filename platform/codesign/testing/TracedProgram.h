// Programs started under the test tracer (tests/patcher: codesign_trace_patcher), which may write
// into their code at the stop after their exec before it lets them run on untraced.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/Fd.h"
#include "platform/proc/Child.h"

namespace platform::codesign::testing {

struct TracedProgram {
  std::shared_ptr<proc::Child> tracer;  // ends the program when it is ended
  pid_t pid = -1;                       // the program's own process
  fs::UniqueFd output;                  // the tracer's (and the program's) standard output

  ~TracedProgram();
};

// Starts argv[0] with argv under the tracer, which is given tracerArguments first ("--patch
// <symbol>", "--rewrite-entry", or none), and waits until the tracer has let it go. None when the
// tracer failed.
std::unique_ptr<TracedProgram> startTraced(const std::vector<std::string>& tracerArguments,
                                           const std::vector<std::string>& argv,
                                           std::optional<std::vector<std::string>> environment = std::nullopt);

}  // namespace platform::codesign::testing
