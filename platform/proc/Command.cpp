/*
 * Runs a program to its end while collecting what it prints on both streams. A single poll loop
 * drains the two pipes until both reach end of file, and the exit is awaited after that, because a
 * child stuck on a full pipe would not end. One deadline, fixed after the spawn, covers the
 * reading and the waiting. When it passes, the child is killed and reaped, and the output that had
 * arrived is still returned.
 */
#include "platform/proc/Command.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace platform::proc {

Result<CommandResult> runCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.environment = options.environment;
  spawn.workingDirectory = options.workingDirectory;
  spawn.newSession = options.newSession;
  spawn.stdinMode = Stdio::Null;
  spawn.stdoutMode = Stdio::Pipe;
  spawn.stderrMode = Stdio::Pipe;
  auto started = Child::spawn(std::move(spawn));
  if (!started) return started.error();
  std::shared_ptr<Child> child = std::move(started).value();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;

  CommandResult result;
  fs::UniqueFd out = child->takeStdout(), err = child->takeStderr();
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  fs::UniqueFd* fds[2] = {&out, &err};
  char buffer[65536];
  while (out || err) {
    pollfd pfds[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) {
        pfds[count] = {fds[i]->get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    // Worked out anew in each round, so a program that keeps printing cannot stretch the limit:
    // 500 ms with 200 ms gone leaves 300. Without a deadline, -1 makes poll wait until something
    // happens.
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      waitMs = left.count() <= 0 ? 0 : int(std::min<int64_t>(left.count(), 1 << 30));
    }
    int ready = ::poll(pfds, nfds_t(count), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      result.timedOut = true;
      break;
    }
    for (int k = 0; k < count; ++k) {
      // A hang-up without data leads to a read too: it returns 0, which closes that end and lets
      // the loop finish.
      if (!pfds[k].revents) continue;
      int i = which[k];
      ssize_t n = ::read(fds[i]->get(), buffer, sizeof buffer);
      if (n > 0) sinks[i]->append(buffer, size_t(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) fds[i]->reset();
    }
  }
  if (!result.timedOut) {
    if (deadline) {
      if (auto t = child->waitForExit(*deadline)) {
        result.termination = *t;
        return result;
      }
      result.timedOut = true;
    } else {
      result.termination = child->waitForExit();
      return result;
    }
  }
  // Out of time: end the program (and what it started in its own session) and collect it.
  if (options.newSession) ::kill(-child->pid(), SIGKILL);
  child->kill();
  // SIGKILL can be neither caught nor ignored, so this wait has no deadline.
  result.termination = child->waitForExit();
  return result;
}

Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> timeout) {
  CommandOptions options;
  options.timeout = timeout;
  return runCommand(argv, options);
}

}  // namespace platform::proc
