// The daemon's collaborators of the relay service.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGProductProcess.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGXpcTransferService.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/launchd/Launchd.h"
#include "platform/log/Log.h"
#include "platform/workspace/Workspace.h"
#include "platform/proc/ProcFs.h"
#include "platform/root/Root.h"
#include "platform/sysinfo/SystemInfo.h"

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string line = "launchctl";
  for (const auto& a : args) line += " " + a;
  return line;
}

// launchctl's request to the service supervisor, as the launchctl program sends it.
platform::Result<platform::launchd::ControlReply> launchctlRequest(const std::vector<std::string>& args) {
  auto reply = platform::launchd::sendRequest(args);
  if (!reply) {
    AG_LOG("%@: %@", joined(args), reply.error());
  } else {
    AG_LOG("%@: exit %d %@", joined(args), reply->status, reply->err);
  }
  return reply;
}

int launchctlStatus(const std::vector<std::string>& args) {
  auto reply = launchctlRequest(args);
  return reply ? reply->status : -1;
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

// The application's bundle: its identifier, and its program signed by the maker as the application.
platform::Status verifyAppBundle(const std::string& bundlePath) {
  auto bundle = platform::workspace::Bundle::atPath(bundlePath);
  if (!bundle) return bundle.error();
  if (bundle->bundleIdentifier() != "com.veltrano.Aegiron")
    return platform::Error::withDescription("AGXpcTransferService", 3, bundlePath + " is not the application's bundle");
  const std::string exe = bundle->executableName();
  if (exe.empty() || exe.find('/') != std::string::npos || exe == "." || exe == "..")
    return platform::Error::withDescription("AGXpcTransferService", 3, bundlePath + " names no program of its own");
  if (!AGIsMakerSignedFile(bundle->executablePath(), "com.veltrano.Aegiron"))
    return platform::Error::withDescription("AGXpcTransferService", 4, bundlePath + " is not signed by the maker");
  return {};
}

}  // namespace

AGTransferEnvironment AGXpcTransferService::daemonEnvironment() {
  AGTransferEnvironment env;
  env.sender = &AGDaemonXpcManager::sharedManager();
  env.root = platform::root::directory();
  env.daemonUid = ::geteuid();
  env.launchctl = launchctlStatus;
  env.launchctlList = []() -> std::optional<std::string> {
    auto reply = platform::launchd::sendRequest({"list"});
    if (!reply || reply->status != 0) return std::nullopt;
    return reply->out;
  };
  env.loadPlist = [](const std::string& path) { return launchctlStatus({"load", "-w", path}); };
  env.unloadPlist = [](const std::string& path) { return launchctlStatus({"unload", path}); };
  env.uninstallApp = [] { AG_LOG("the uninstall is not part of this build"); };
  env.unloadKextWithBundleId = [](const std::string& id) {
    AG_LOG("unload %@ failed status = %d", id, -1);
    return false;
  };
  env.uninstallKextWithPath = [](const std::string& path) -> int64_t {
    AG_LOG("stop uninstall kext because path %@ is unValid", path);
    return -2;
  };
  env.kextBundleIdByPath = [](const std::string&) { return std::string(); };
  env.isAppRunning = [] { return AGAppRunningUtil::sharedInstance().isAppRunning(); };
  env.userHomeDir = [] { return AGAppRunningUtil::sharedInstance().userHomeDir(); };
  env.setUserHomeDir = [](const std::string& home) { AGAppRunningUtil::sharedInstance().setUserHomeDir(home); };
  env.reportButtonClick = [](int64_t id) { AGReport::reportButtonClick(id); };
  env.exitProcess = [](int status) { ::_exit(status); };
  env.isMakerSigned = AGIsMakerSignedFile;
  env.verifyAppBundle = verifyAppBundle;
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
  env.killProcess = killIfSameProcess;
  return env;
}
