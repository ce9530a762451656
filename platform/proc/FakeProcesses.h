// A scripted Processes for tests of the services: a process table the test fills, a record of the
// signals sent, commands answered by a handler the test sets, spawns recorded (and, when the test
// sets a handler, carried out by it).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/proc/Processes.h"

namespace platform::proc {

class FakeProcesses final : public Processes {
 public:
  struct Signal {
    pid_t pid;
    int sig;
    // The start time signalIfStill was given; none for kill.
    std::optional<uint64_t> startTime = std::nullopt;
    bool operator==(const Signal&) const = default;
  };
  using CommandHandler =
      std::function<Result<CommandResult>(const std::vector<std::string>& argv, const CommandOptions&)>;
  using SpawnHandler = std::function<Result<std::shared_ptr<Child>>(SpawnOptions, TerminationHandler)>;

  explicit FakeProcesses(pid_t selfPid = 100);

  // The table. identity's parentPid follows record.ppid when identity is not given.
  void add(ProcessRecord record, std::optional<Identity> identity = std::nullopt);
  void remove(pid_t pid);
  // When set, SIGKILL and SIGTERM remove the process they hit from the table (default true).
  void setSignalsEndProcesses(bool end);
  std::vector<Signal> signalsSent() const;

  // Commands: the handler's answer, or (with no handler) an exit status 0 with no output.
  void setCommandHandler(CommandHandler handler);
  std::vector<std::vector<std::string>> commandsRun() const;
  // Spawns: the handler's answer, or (with no handler) an ENOEXEC error.
  void setSpawnHandler(SpawnHandler handler);
  std::vector<SpawnOptions> spawnsRequested() const;

  pid_t currentPid() const override { return selfPid_; }
  std::optional<std::string> name(pid_t pid) const override;
  std::optional<std::string> path(pid_t pid) const override;
  std::optional<uint64_t> startTime(pid_t pid) const override;
  std::optional<Identity> identity(pid_t pid) const override;
  std::vector<ProcessRecord> list() const override;
  // Unknown pid: ESRCH (the signal is still recorded).
  Status kill(pid_t pid, int sig) override;
  // Recorded with its start time; delivered as kill only when the table's start time for pid is
  // the one given, ESRCH otherwise (EINVAL for a pid of 0 or below).
  Status signalIfStill(pid_t pid, uint64_t startTime, int sig) override;
  Result<CommandResult> run(const std::vector<std::string>& argv,
                            const CommandOptions& options = {}) override;
  Result<std::shared_ptr<Child>> spawn(SpawnOptions options,
                                       TerminationHandler onTerminated = {}) override;

 private:
  struct Entry {
    ProcessRecord record;
    Identity identity;
  };
  const pid_t selfPid_;
  mutable std::mutex mutex_;
  std::map<pid_t, Entry> table_;
  bool signalsEnd_ = true;
  Status deliverLocked(pid_t pid, int sig);
  std::vector<Signal> signals_;
  CommandHandler commandHandler_;
  std::vector<std::vector<std::string>> commands_;
  SpawnHandler spawnHandler_;
  std::vector<SpawnOptions> spawns_;
};

}  // namespace platform::proc
