// The daemon's environment of the relay service: the root's collaborators, the install service's
// uninstall and bundle check.
#include <unistd.h>

#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGXpcTransferService.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/sysinfo/SystemInfo.h"

// Fills in what the service's constructor requires. Without a userHome collaborator the three home
// callables stay empty, and the constructor's checks report them.
AGTransferEnvironment AGXpcTransferService::daemonEnvironment(const AGDaemonCollaborators& c) {
  AGTransferEnvironment env;
  env.sender = c.sender;
  env.root = platform::root::directory();
  // The effective user, because ownership checks compare files with the identity the daemon acts
  // under.
  env.daemonUid = ::geteuid();
  env.launchd = c.launchd;
  env.uninstallApp = c.uninstallApp;
  env.kernelModules = c.kernelModules;
  // The lambdas hold the bare pointer, so the collaborator must outlive the environment.
  if (AGAppRunningUtil* home = c.userHome) {
    env.isAppRunning = [home] { return home->isAppRunning(); };
    env.userHomeDir = [home] { return home->userHomeDir(); };
    env.setUserHomeDir = [home](const std::string& dir) { home->setUserHomeDir(dir); };
  }
  env.reportButtonClick = [](int64_t id) { AGReport::reportButtonClick(id); };
  // _exit ends the process without running exit handlers or static destructors.
  env.exitProcess = [](int status) { ::_exit(status); };
  env.isMakerSigned = [](const std::string& path, const std::string& identifier) {
    auto checked = AGCheckMakerSignatureAt(path, identifier);
    // Logged here because the caller gets just a bool and the reason would be lost.
    if (!checked) AG_LOG("%@", checked.error());
    return checked.ok();
  };
  env.verifyAppBundle = AGVerifyAppBundle;
  env.swVers = [] {
    auto v = platform::sysinfo::swVers();
    // On failure the error's text takes the place of the output, so callers get a string either
    // way.
    return v ? v.value() : v.error().localizedDescription() + "\n";
  };
  env.hardwareProfileXml = [] { return platform::sysinfo::hardwareProfileXml(); };
  env.processes = c.processes;
  return env;
}
