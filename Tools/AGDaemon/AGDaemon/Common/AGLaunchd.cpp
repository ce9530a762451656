#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchd.h"

#include <chrono>
#include <string_view>

#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"
#include "platform/proc/Command.h"
#include "platform/root/Root.h"

extern char** environ;

AGLaunchd::~AGLaunchd() = default;

int AGSystemLaunchd::launchctl(const std::vector<std::string>& args) { return execlaunchctlCmd(args); }

std::optional<std::string> AGSystemLaunchd::list() {
  // The fixed command, through the root's launchctl.
  platform::proc::CommandOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAGLaunchctlTimeout);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).rfind("AEGIRON_ROOT=", 0) != 0) env.emplace_back(*e);
  env.push_back("AEGIRON_ROOT=" + platform::root::directory());
  options.environment = std::move(env);
  auto result = platform::proc::runCommand({AGLaunchctlPath(), "list"}, options);
  if (!result || !result->succeeded()) return std::nullopt;
  return result->standardOutput;
}

int AGSystemLaunchd::loadPlist(const std::string& systemPath) { return ::loadPlist(systemPath); }

int AGSystemLaunchd::unloadPlist(const std::string& systemPath) { return ::unloadPlist(systemPath); }
