/*
 * Runs aglaunchd on a fixture's root and drives it through the launchctl program found there. A
 * start returns once the supervisor reports itself ready, and job state is then read by parsing
 * the text of "launchctl list". Waiting for a job to stop combines that listing with a wait on the
 * process itself. Stopping ends the supervisor first and then sweeps up processes by executable
 * path, so it also works when no supervisor was started.
 */
#include "tests/integration/Supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/proc/Command.h"
#include "platform/proc/ProcFs.h"
#include "platform/testing/Testing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace integration {

Supervisor::Supervisor(DaemonFixture& fixture) : fx_(fixture) {}

Supervisor::~Supervisor() { stop(); }

bool Supervisor::start() {
  const std::string exe = fx_.path("/bin/aglaunchd");
  platform::proc::SpawnOptions o;
  o.path = exe;
  o.argv = {exe, "--no-boot"};
  o.environment = fx_.environment();
  o.stdinMode = platform::proc::Stdio::Null;
  o.stdoutMode = platform::proc::Stdio::Pipe;
  auto child = platform::proc::Child::spawn(std::move(o));
  if (!child) return false;
  launchd_ = child.value();
  // "aglaunchd: ready" once it listens.
  std::string seen;
  auto deadline = Clock::now() + kWait;
  // The text may arrive in pieces ("rea", then "dy"), so the search covers everything read so far.
  while (seen.find("ready") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{launchd_->stdoutFd(), POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which alone ends the
    // wait.
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(launchd_->stdoutFd(), buf, sizeof buf);
    // End of output before the word means that no readiness message can follow.
    if (n <= 0) return false;
    seen.append(buf, size_t(n));
  }
  launchd_->closeStdout();
  return true;
}

void Supervisor::stop() {
  if (launchd_ && launchd_->isRunning()) {
    launchd_->terminate();
    if (!launchd_->waitForExit(Clock::now() + kWait)) {
      launchd_->kill();
      launchd_->waitForExit();
    }
  }
  // Dropping the child makes a second stop, such as the destructor's, go straight to the sweep.
  launchd_.reset();
  killProcessesUnder(fx_.root());
}

LaunchctlResult Supervisor::launchctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{fx_.path("/bin/launchctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::proc::CommandOptions o;
  o.environment = fx_.environment();
  o.timeout = kWait;
  auto r = platform::proc::runCommand(argv, o);
  if (!r || !r->termination.exited()) return {};
  return {r->termination.status, r->standardOutput, r->standardError};
}

std::optional<pid_t> Supervisor::jobPid(const std::string& label) {
  auto listed = launchctl({"list"});
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string pid, status, name;
    fields >> pid >> status >> name;
    // A "-" in the pid column means loaded without a process: "- 0 name" gives 0, "512 0 name"
    // gives 512.
    if (name == label) return pid == "-" ? 0 : pid_t(std::stol(pid));
  }
  return std::nullopt;
}

std::optional<pid_t> Supervisor::waitForRunningJob(const std::string& label, std::chrono::milliseconds timeout) {
  std::optional<pid_t> pid;
  if (platform::testing::eventually([&] { return (pid = jobPid(label)) && *pid > 0; }, timeout)) return pid;
  return std::nullopt;
}

bool Supervisor::waitForStoppedJob(const std::string& label, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto pid = jobPid(label);
    if (!pid || *pid == 0) return true;
    // The end of one process does not settle it, as the job may have a new pid; the loop lists
    // again, and all rounds share one deadline.
    if (!waitForProcessEnd(*pid, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
      return false;
  }
}

void Supervisor::installJobPlists() {
  const std::string resources = fx_.path("/Applications/Aegiron.app/Contents/Resources");
  fs::create_directories(fx_.path("/Library/LaunchDaemons"));
  for (const char* name : {"com.veltrano.Aegiron.daemon.plist", "com.veltrano.Aegiron.helper.plist"})
    fs::copy_file(resources + "/" + name, fx_.path("/Library/LaunchDaemons/") + name, fs::copy_options::overwrite_existing);
}

std::vector<pid_t> processesUnder(const std::string& root) {
  platform::proc::ProcFs procfs;
  std::vector<pid_t> out;
  for (pid_t pid : procfs.pids()) {
    auto path = procfs.path(pid);
    // The added slash keeps a sibling out: root "/tmp/a" must not match "/tmp/ab/x".
    if (path && path->rfind(root + "/", 0) == 0) out.push_back(pid);
  }
  return out;
}

bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  pollfd p{fd, POLLIN, 0};
  // A pidfd turns readable when its process ends. A negative time-out would make poll wait
  // forever, so a passed deadline becomes 0, a single check.
  int r = ::poll(&p, 1, int(std::max<int64_t>(timeout.count(), 0)));
  ::close(fd);
  return r > 0;
}

void killProcessesUnder(const std::string& root) {
  for (pid_t pid : processesUnder(root)) {
    ::kill(pid, SIGKILL);
    waitForProcessEnd(pid, kWait);
  }
}

}  // namespace integration
