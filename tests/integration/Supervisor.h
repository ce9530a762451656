// The launchd stand-in of a fixture's root, for tests of the privileged side's start-up: aglaunchd
// from <root>/bin started on the root without loading anything, and launchctl requests to it.
//
// When the supervisor is stopped (or destroyed) it stops its jobs; whatever still runs from the
// root afterwards (a process that left its job, such as the install-mode daemon) is killed by its
// pid, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/Child.h"
#include "tests/integration/DaemonFixture.h"

namespace integration {

struct LaunchctlResult {
  int status = -1;
  std::string out, err;
};

class Supervisor {
 public:
  explicit Supervisor(DaemonFixture& fixture);
  ~Supervisor();

  // Starts aglaunchd (--no-boot) and waits until it takes requests.
  bool start();
  void stop();

  LaunchctlResult launchctl(const std::vector<std::string>& args);
  // The pid of a loaded job's process (0 when it is loaded but not running), or none when the job
  // is not loaded.
  std::optional<pid_t> jobPid(const std::string& label);
  // Waits until the job is loaded and running / no longer running.
  std::optional<pid_t> waitForRunningJob(const std::string& label, std::chrono::milliseconds timeout = kWait);
  bool waitForStoppedJob(const std::string& label, std::chrono::milliseconds timeout = kWait);

  // Installs the daemon's and the helper's property lists from the bundle, as the installer does.
  void installJobPlists();

 private:
  DaemonFixture& fx_;
  std::shared_ptr<platform::proc::Child> launchd_;
};

// Kills (SIGKILL) every process whose executable lies under root and waits for each to go.
void killProcessesUnder(const std::string& root);

// The processes whose executable lies under root (pids).
std::vector<pid_t> processesUnder(const std::string& root);

// Waits until the process with pid has ended (it need not be a child).
bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout = kWait);

}  // namespace integration
