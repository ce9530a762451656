// The process facility that services depend on: looking processes up, the process table,
// signals, commands and children. SystemProcesses is the real one (procfs and the kernel);
// FakeProcesses (FakeProcesses.h) is a scripted one for tests of the services.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/Child.h"
#include "platform/proc/Command.h"
#include "platform/proc/ProcFs.h"
#include "platform/value/Value.h"

namespace platform::proc {

class Processes {
 public:
  virtual ~Processes() = default;

  // This process's pid.
  virtual pid_t currentPid() const = 0;
  // See ProcFs for the meaning of each answer.
  virtual std::optional<std::string> name(pid_t pid) const = 0;
  virtual std::optional<std::string> path(pid_t pid) const = 0;
  virtual std::optional<uint64_t> startTime(pid_t pid) const = 0;
  virtual std::optional<Identity> identity(pid_t pid) const = 0;
  virtual std::vector<ProcessRecord> list() const = 0;
  // The pid and executable path of every process that has one (the paths of list(), read alone).
  virtual std::vector<ProcessExecutable> executables() const;

  // Sends sig to pid. Errors are NSPOSIXErrorDomain with the errno (ESRCH, EPERM...).
  virtual Status kill(pid_t pid, int sig) = 0;
  // Sends sig to pid only while it is still the process whose start time (startTime()) the caller
  // read: the process is pinned by a process descriptor, its start time read again, and the signal
  // sent through the descriptor, so neither a pid taken over before the check nor one taken over
  // after it is hit. ESRCH when the process is gone or the pid now names another process, EINVAL
  // for a pid that names no single process (0 or below), otherwise the errno of the signal (EPERM).
  // Where the kernel gives no process descriptors (ENOSYS), the start time is read again and the
  // signal sent by pid straight after: a pid taken over in that moment would be hit.
  virtual Status signalIfStill(pid_t pid, uint64_t startTime, int sig) = 0;
  // runCommand / Child::spawn.
  virtual Result<CommandResult> run(const std::vector<std::string>& argv,
                                    const CommandOptions& options = {}) = 0;
  virtual Result<std::shared_ptr<Child>> spawn(SpawnOptions options,
                                               TerminationHandler onTerminated = {}) = 0;
};

class SystemProcesses final : public Processes {
 public:
  explicit SystemProcesses(std::string procRoot = "/proc") : procfs_(std::move(procRoot)) {}

  pid_t currentPid() const override;
  std::optional<std::string> name(pid_t pid) const override { return procfs_.name(pid); }
  std::optional<std::string> path(pid_t pid) const override { return procfs_.path(pid); }
  std::optional<uint64_t> startTime(pid_t pid) const override { return procfs_.startTime(pid); }
  std::optional<Identity> identity(pid_t pid) const override { return procfs_.identity(pid); }
  std::vector<ProcessRecord> list() const override { return procfs_.list(); }
  std::vector<ProcessExecutable> executables() const override { return procfs_.executables(); }
  Status kill(pid_t pid, int sig) override;
  Status signalIfStill(pid_t pid, uint64_t startTime, int sig) override;
  Result<CommandResult> run(const std::vector<std::string>& argv,
                            const CommandOptions& options = {}) override;
  Result<std::shared_ptr<Child>> spawn(SpawnOptions options,
                                       TerminationHandler onTerminated = {}) override;

 private:
  ProcFs procfs_;
};

}  // namespace platform::proc
