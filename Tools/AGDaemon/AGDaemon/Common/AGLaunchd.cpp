/*
 * Forwards launchctl requests to the command helpers, but runs "list" itself because those return
 * a status and not the output.
 */
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchd.h"

#include <chrono>

#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"
#include "platform/proc/Child.h"
#include "platform/proc/Command.h"
#include "platform/root/Root.h"

AGLaunchd::~AGLaunchd() = default;

int AGSystemLaunchd::launchctl(const std::vector<std::string>& args) { return execlaunchctlCmd(args); }

std::optional<std::string> AGSystemLaunchd::list() {
  // The fixed command, through the root's launchctl.
  platform::proc::CommandOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAGLaunchctlTimeout);
  options.environment = platform::proc::environmentWith("AEGIRON_ROOT", platform::root::directory());
  auto result = platform::proc::runCommand({AGLaunchctlPath(), "list"}, options);
  // A non-zero exit also gives none, so partial output is never taken for a full job list.
  if (!result || !result->succeeded()) return std::nullopt;
  return result->standardOutput;
}

// The leading :: picks the free function; without it the method would call itself without end.
int AGSystemLaunchd::loadPlist(const std::string& systemPath) { return ::loadPlist(systemPath); }

int AGSystemLaunchd::unloadPlist(const std::string& systemPath) { return ::unloadPlist(systemPath); }
