#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"

#include "platform/log/Log.h"

int copyFilesIfNeed() {
  AG_LOG("support files: installation not available in this build");
  return 0;
}

int appUpgradeLogic(const std::string& fullVersion, const std::string& newAppPath) {
  AG_LOG("upgrade to %@ from %@: not available in this build", fullVersion, newAppPath);
  return kAGInstallNotRoot;
}
