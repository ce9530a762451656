// The client programs' launch through the running utility (declared in AGAppRunningUtil.h): the
// desktop's workspace of platform/app.
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "platform/app/AppWorkspace.h"
#include "platform/log/Log.h"

bool AGAppRunningUtil::launchAppWithBundleId(const std::string& bundleId, const std::string& path,
                                             const std::vector<std::string>& configuration) {
  auto& workspace = platform::app::AppWorkspace::shared();
  if (workspace.isRunning(bundleId)) return true;
  platform::app::LaunchConfiguration launch;
  launch.arguments = configuration;
  auto launched = workspace.launchApplicationAtPath(path, launch);
  if (!launched) {
    AG_LOG("launch %@ error = %@", bundleId, launched.error());
    return false;
  }
  return true;
}
