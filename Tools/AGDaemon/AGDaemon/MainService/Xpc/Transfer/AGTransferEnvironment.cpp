// The daemon's collaborators of the relay service: launchd through the command helpers, the
// install service's uninstall and bundle check, the kernel-extension manager, the shared
// framework's state.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Kext/VXKextManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGXpcTransferService.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/log/Log.h"
#include "platform/proc/Command.h"
#include "platform/proc/ProcFs.h"
#include "platform/root/Root.h"
#include "platform/sysinfo/SystemInfo.h"

extern char** environ;

namespace {

// The standard output of "launchctl list" (the fixed command, through the root's launchctl).
std::optional<std::string> launchctlList() {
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

AGTransferEnvironment AGXpcTransferService::daemonEnvironment() {
  AGTransferEnvironment env;
  env.sender = &AGDaemonXpcManager::sharedManager();
  env.root = platform::root::directory();
  env.daemonUid = ::geteuid();
  env.launchctl = execlaunchctlCmd;
  env.launchctlList = launchctlList;
  env.loadPlist = loadPlist;
  env.unloadPlist = unloadPlist;
  env.uninstallApp = uninstallApp;
  env.unloadKextWithBundleId = VXKextManager::unloadKextWithBundleId;
  env.uninstallKextWithPath = VXKextManager::uninstallKextWithPath;
  env.kextBundleIdByPath = [](const std::string& path) {
    return VXKextManager::getKextBundleIdByPath(path).value_or(std::string());
  };
  env.isAppRunning = [] { return AGAppRunningUtil::sharedInstance().isAppRunning(); };
  env.userHomeDir = [] { return AGAppRunningUtil::sharedInstance().userHomeDir(); };
  env.setUserHomeDir = [](const std::string& home) { AGAppRunningUtil::sharedInstance().setUserHomeDir(home); };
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
  env.processes = std::make_shared<platform::proc::SystemProcesses>();
  env.senderUid = []() -> std::optional<uid_t> {
    const AGPeerIdentity* peer = AGXpcService::currentPeer();
    if (!peer) return std::nullopt;
    return peer->uid();
  };
  env.senderIsAdministrator = [] {
    const AGPeerIdentity* peer = AGXpcService::currentPeer();
    return peer && (peer->uid() == 0 || peer->isMemberOf(AGAdministratorsGroup()));
  };
  env.killProcess = killIfSameProcess;
  return env;
}
