#include "platform/proc/Processes.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "platform/fs/FileSystem.h"

namespace platform::proc {

pid_t SystemProcesses::currentPid() const { return ::getpid(); }

Status SystemProcesses::kill(pid_t pid, int sig) {
  if (::kill(pid, sig) == 0) return {};
  return fs::posixError(errno, "signal " + std::to_string(sig) + " to", "pid " + std::to_string(pid));
}

Result<CommandResult> SystemProcesses::run(const std::vector<std::string>& argv, const CommandOptions& options) {
  return runCommand(argv, options);
}

Result<std::shared_ptr<Child>> SystemProcesses::spawn(SpawnOptions options, TerminationHandler onTerminated) {
  return Child::spawn(std::move(options), std::move(onTerminated));
}

}  // namespace platform::proc
