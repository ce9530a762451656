/*
 * Answers process queries from an in-memory table and keeps a log of the signals, commands and
 * spawns asked of it. One mutex guards the table, the logs and the handlers. Signals act on the
 * table, so a process ended by one is missing from later queries. Commands and spawns are logged
 * first and then passed to the handler set at that moment, if there is one.
 */
#include "platform/proc/FakeProcesses.h"

#include <errno.h>
#include <signal.h>

#include "platform/fs/FileSystem.h"

namespace platform::proc {

FakeProcesses::FakeProcesses(pid_t selfPid) : selfPid_(selfPid) {}

void FakeProcesses::add(ProcessRecord record, std::optional<Identity> identity) {
  std::lock_guard lock(mutex_);
  // Built before record is moved from on the next line. Without a given identity, the record's uid
  // fills both leading places and its ppid the last one.
  Identity id = identity.value_or(Identity{record.uid, record.uid, 0, 0, 0, record.ppid});
  // Adding a pid that is already present replaces its entry.
  table_[record.pid] = Entry{std::move(record), id};
}

void FakeProcesses::remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  table_.erase(pid);
}

void FakeProcesses::setSignalsEndProcesses(bool end) {
  std::lock_guard lock(mutex_);
  signalsEnd_ = end;
}

std::vector<FakeProcesses::Signal> FakeProcesses::signalsSent() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

void FakeProcesses::setCommandHandler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  commandHandler_ = std::move(handler);
}

std::vector<std::vector<std::string>> FakeProcesses::commandsRun() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeProcesses::setSpawnHandler(SpawnHandler handler) {
  std::lock_guard lock(mutex_);
  spawnHandler_ = std::move(handler);
}

std::vector<SpawnOptions> FakeProcesses::spawnsRequested() const {
  std::lock_guard lock(mutex_);
  return spawns_;
}

std::optional<std::string> FakeProcesses::name(pid_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(pid);
  // An empty name counts as unknown, so a test can have a process whose name cannot be read.
  if (it == table_.end() || it->second.record.name.empty()) return std::nullopt;
  return it->second.record.name;
}

std::optional<std::string> FakeProcesses::path(pid_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(pid);
  if (it == table_.end() || it->second.record.path.empty()) return std::nullopt;
  return it->second.record.path;
}

std::optional<uint64_t> FakeProcesses::startTime(pid_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(pid);
  if (it == table_.end()) return std::nullopt;
  return it->second.record.startTime;
}

std::optional<Identity> FakeProcesses::identity(pid_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(pid);
  if (it == table_.end()) return std::nullopt;
  return it->second.identity;
}

std::vector<ProcessRecord> FakeProcesses::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessRecord> out;
  // The map is ordered by pid, so the records come out in ascending pid order.
  for (const auto& [pid, entry] : table_) out.push_back(entry.record);
  return out;
}

namespace {

Error signalError(int err, pid_t pid, int sig) {
  return fs::posixError(err, "signal " + std::to_string(sig) + " to", "pid " + std::to_string(pid));
}

}  // namespace

// The caller holds mutex_, which is not recursive, so locking here would deadlock. Signals other
// than SIGKILL and SIGTERM just check that the pid exists.
Status FakeProcesses::deliverLocked(pid_t pid, int sig) {
  auto it = table_.find(pid);
  if (it == table_.end()) return signalError(ESRCH, pid, sig);
  if (signalsEnd_ && (sig == SIGKILL || sig == SIGTERM)) table_.erase(it);
  return {};
}

Status FakeProcesses::kill(pid_t pid, int sig) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so a signal that fails shows up in signalsSent as well.
  signals_.push_back({pid, sig});
  return deliverLocked(pid, sig);
}

Status FakeProcesses::signalIfStill(pid_t pid, uint64_t startTime, int sig) {
  std::lock_guard lock(mutex_);
  signals_.push_back({pid, sig, startTime});
  if (pid <= 0) return signalError(EINVAL, pid, sig);
  auto it = table_.find(pid);
  // With 500 in the table and 400 given, the answer is ESRCH and the process stays. A pid that is
  // not in the table passes this test and gets its ESRCH from deliverLocked.
  if (it != table_.end() && it->second.record.startTime != startTime) return signalError(ESRCH, pid, sig);
  return deliverLocked(pid, sig);
}

Result<CommandResult> FakeProcesses::run(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(argv);
    // Copied so that it runs after the lock is released: a handler may then call back into this
    // object, for example to remove a process, without deadlocking.
    handler = commandHandler_;
  }
  if (handler) return handler(argv, options);
  return CommandResult{};
}

Result<std::shared_ptr<Child>> FakeProcesses::spawn(SpawnOptions options, TerminationHandler onTerminated) {
  SpawnHandler handler;
  {
    std::lock_guard lock(mutex_);
    // A copy is logged because options itself is moved into the handler below.
    spawns_.push_back(options);
    handler = spawnHandler_;
  }
  if (handler) return handler(std::move(options), std::move(onTerminated));
  return fs::posixError(ENOEXEC, "spawn", options.argv.empty() ? options.path : options.argv.front());
}

}  // namespace platform::proc
