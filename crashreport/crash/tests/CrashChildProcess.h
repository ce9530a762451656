// The crash child as a test runs it: spawned with its standard output and error in files, and
// waited for with a limit.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "platform/testing/Testing.h"

extern char** environ;

namespace fennic::testing {

// Spawns the program with the arguments; -1 when it could not be started.
inline pid_t spawnCrashChild(const char* program, const std::vector<std::string>& args, const std::string& out,
                             const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Polls until the child ends (true); a child past the limit is killed and reaped (false).
inline bool waitCrashChild(pid_t pid, int& status, std::chrono::seconds limit) {
  if (platform::testing::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return true;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

}  // namespace fennic::testing
