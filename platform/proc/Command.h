// Running a program to completion and capturing what it prints.
//
// Standard output and standard error are read together (poll), so a program writing megabytes to
// either stream cannot block on a full pipe. Standard input is the null device. No shell is
// involved: argv is passed as it is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/Child.h"

namespace platform::proc {

struct CommandOptions {
  // When the program has not ended (and closed its output) by then, it is killed (SIGKILL; its
  // whole process group when newSession) and timedOut is set.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::vector<std::string>> environment;  // none keeps ours
  std::string workingDirectory;
  bool newSession = false;
};

struct CommandResult {
  Termination termination;
  std::string standardOutput;
  std::string standardError;
  bool timedOut = false;
  // Exited with status 0.
  bool succeeded() const { return termination.exited() && termination.status == 0 && !timedOut; }
};

// Runs argv[0] (looked up in PATH when it has no '/') with argv. Fails only when the program could
// not be started; a program that fails is a result with its termination.
Result<CommandResult> runCommand(const std::vector<std::string>& argv, const CommandOptions& options);
Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace platform::proc
