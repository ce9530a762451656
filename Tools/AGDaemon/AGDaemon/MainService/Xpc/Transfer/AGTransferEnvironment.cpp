// The daemon's environment of the relay service: the root's collaborators, the install service's
// uninstall and bundle check, who is an administrator.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGXpcTransferService.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/log/Log.h"
#include "platform/proc/ProcFs.h"
#include "platform/root/Root.h"
#include "platform/sysinfo/SystemInfo.h"

namespace {

// SIGKILL through a pidfd taken before the start time is compared: if the pid was reused since it
// was looked up, the start time differs; if it is reused after, the pidfd still names the old one.
int killIfSameProcess(pid_t pid, uint64_t startTime) {
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno;
  auto now = platform::proc::ProcFs().startTime(pid);
  int err = 0;
  if (!now || *now != startTime) {
    err = ESRCH;
  } else if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
    err = errno;
  }
  ::close(pidfd);
  return err;
}

}  // namespace

AGTransferEnvironment AGXpcTransferService::daemonEnvironment(const AGDaemonCollaborators& c) {
  AGTransferEnvironment env;
  env.sender = c.sender;
  env.root = platform::root::directory();
  env.daemonUid = ::geteuid();
  env.launchd = c.launchd;
  env.uninstallApp = c.uninstallApp;
  env.kernelModules = c.kernelModules;
  if (AGAppRunningUtil* home = c.userHome) {
    env.isAppRunning = [home] { return home->isAppRunning(); };
    env.userHomeDir = [home] { return home->userHomeDir(); };
    env.setUserHomeDir = [home](const std::string& dir) { home->setUserHomeDir(dir); };
  }
  env.reportButtonClick = [](int64_t id) { AGReport::reportButtonClick(id); };
  env.exitProcess = [](int status) { ::_exit(status); };
  env.isMakerSigned = [](const std::string& path, const std::string& identifier) {
    auto checked = AGCheckMakerSignatureAt(path, identifier);
    if (!checked) AG_LOG("%@", checked.error());
    return checked.ok();
  };
  env.verifyAppBundle = AGVerifyAppBundle;
  env.swVers = [] {
    auto v = platform::sysinfo::swVers();
    return v ? v.value() : v.error().localizedDescription() + "\n";
  };
  env.hardwareProfileXml = [] { return platform::sysinfo::hardwareProfileXml(); };
  env.processes = c.processes;
  env.isAdministrator = [](const AGPeerIdentity& sender) {
    return sender.isRoot() || sender.isMemberOf(AGAdministratorsGroup());
  };
  env.killProcess = killIfSameProcess;
  return env;
}
