/*
 * Carries out signals with kernel calls and passes commands and spawns on to runCommand and
 * Child::spawn. A guarded signal depends on its order: pin the process, compare its start time,
 * then send.
 */
#include "platform/proc/Processes.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "platform/fs/FileSystem.h"
#include "platform/proc/ProcessDescriptor.h"

namespace platform::proc {

std::vector<ProcessExecutable> Processes::executables() const {
  std::vector<ProcessExecutable> out;
  // The records belong to the temporary table list() returned, so their paths can be moved out.
  for (auto& record : list())
    if (!record.path.empty()) out.push_back({record.pid, std::move(record.path)});
  return out;
}

pid_t SystemProcesses::currentPid() const { return ::getpid(); }

Status SystemProcesses::kill(pid_t pid, int sig) {
  if (::kill(pid, sig) == 0) return {};
  return fs::posixError(errno, "signal " + std::to_string(sig) + " to", "pid " + std::to_string(pid));
}

Status SystemProcesses::signalIfStill(pid_t pid, uint64_t startTime, int sig) {
  auto refused = [&](int err) {
    return fs::posixError(err, "signal " + std::to_string(sig) + " to", "pid " + std::to_string(pid));
  };
  // kill() would take 0 and below for process groups.
  if (pid <= 0) return refused(EINVAL);
  // Opened before the start time is read, so a match vouches for the very process the descriptor
  // holds.
  fs::UniqueFd pidfd = openProcessDescriptor(pid);
  if (!pidfd && errno != ENOSYS) return refused(errno);
  auto now = procfs_.startTime(pid);
  // If the caller read 500 and the pid now shows 900, it was reused: ESRCH, nothing sent.
  if (!now || *now != startTime) return refused(ESRCH);
  int err = pidfd ? signalProcessDescriptor(pidfd.get(), sig) : (::kill(pid, sig) == 0 ? 0 : errno);
  if (err != 0) return refused(err);
  return {};
}

Result<CommandResult> SystemProcesses::run(const std::vector<std::string>& argv, const CommandOptions& options) {
  return runCommand(argv, options);
}

Result<std::shared_ptr<Child>> SystemProcesses::spawn(SpawnOptions options, TerminationHandler onTerminated) {
  return Child::spawn(std::move(options), std::move(onTerminated));
}

}  // namespace platform::proc
