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

  // Sends sig to pid. Errors are NSPOSIXErrorDomain with the errno (ESRCH, EPERM...).
  virtual Status kill(pid_t pid, int sig) = 0;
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
  Status kill(pid_t pid, int sig) override;
  Result<CommandResult> run(const std::vector<std::string>& argv,
                            const CommandOptions& options = {}) override;
  Result<std::shared_ptr<Child>> spawn(SpawnOptions options,
                                       TerminationHandler onTerminated = {}) override;

 private:
  ProcFs procfs_;
};

}  // namespace platform::proc
