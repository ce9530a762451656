#include "Tools/AGDaemon/AGDaemon/AGDaemonMain.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGLogUtil.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/log/Log.h"
#include "platform/codesign/SecTask.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/proc/Protect.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"
#include "platform/xpc/Listener.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileMonitorService.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGEngineDetectionVerifier.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanServer.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpdateService.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Task/AGTimingTask.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGXpcTransferService.h"


namespace {

std::shared_ptr<platform::xpc::Listener>& listenerSlot() {
  static auto* listener = new std::shared_ptr<platform::xpc::Listener>();
  return *listener;
}

std::string mainBundlePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

bool AGIsInstallMode(const std::vector<std::string>& args) {
  return args.size() == 5 && args[1] == kAGInstallModeArgument;
}

bool initXpcService() {
  auto listener = platform::xpc::Listener::forService(kAGDaemonServiceName);
  if (!listener) {
    AG_LOG("cannot listen on %s: %@", kAGDaemonServiceName, listener.error());
    return false;
  }
  // The composition root: one code-signing service for the listener (which reads a peer's
  // executable before admission, off its queue) and for the delegate (which judges it).
  auto codeSigning = std::make_shared<platform::codesign::SystemCodeSigning>();
  AGServiceDelegate::setSharedManager(
      new AGServiceDelegate(AGDaemonXpcManager::sharedManager(), AGXpcService::sharedPtr(), codeSigning));
  (*listener)->setCodeSigning(codeSigning);
  std::weak_ptr<platform::xpc::Listener> weak = *listener;
  (*listener)->setDelegate([weak](const std::shared_ptr<platform::xpc::Connection>& connection) {
    auto l = weak.lock();
    return AGServiceDelegate::sharedManager().shouldAcceptNewConnection(l.get(), connection);
  });
  // Connections wait in the socket's backlog until the services are up (resumeXpcService), so no
  // message of an early client reaches a daemon without its handlers.
  listenerSlot() = *listener;
  AG_LOG("listening on %s", kAGDaemonServiceName);
  return true;
}

void resumeXpcService() {
  if (listenerSlot()) listenerSlot()->resume();
}

void startServices() {
  AGVirusScanLogManager::sharedManager().startTimer();
  auto fileMonitor = FileMonitorService::create(FileMonitorService::daemonEnvironment(&uninstallApp));
  FileMonitorService::setSharedInstance(fileMonitor);
  if (!fileMonitor->start()) AG_LOG("real-time protection did not start whole");
  AGScanServer::sharedInstance().start();
  static auto* quarantine = new AGQuarantineManager(AGDaemonXpcManager::sharedManager(),
                                                    AGQuarantineManager::defaultSupportDir(),
                                                    &AGXpcService::sharedInstance());
  AGQuarantineManager::setSharedManager(quarantine);
  quarantine->setDetectionVerifier(std::make_shared<AGEngineDetectionVerifier>());
  AGQuarantineManager::sharedManager().start();
  AGInstallEnvironment install;
  install.isRestoringFiles = [] { return AGQuarantineManager::sharedManager().restoringFile(); };
  AGSetInstallEnvironment(std::move(install));
  AGUpdateEnvironment update;
  update.stopRealTimeProtection = [] {
    if (auto monitor = FileMonitorService::sharedInstanceIfInstalled()) monitor->stop();
  };
  update.startRealTimeProtection = [] {
    if (auto monitor = FileMonitorService::sharedInstanceIfInstalled()) monitor->start();
  };
  AGUpdateService::setSharedInstance(std::make_shared<AGUpdateService>(std::move(update)));
  AGUpdateService::sharedInstance().start();
  AGXpcTransferService::sharedInstance().start();
  AGTimingTask::sharedInstance().start();
}

int AGRunInstallMode(const std::vector<std::string>& args) {
  const std::string& version = args[2];
  const std::string& home = args[3];
  const std::string& newAppPath = args[4];
  AGAppRunningUtil::sharedInstance().setUserHomeDir(home);
  // The daemon that started this run waits for its outcome (AGDaemonMain.h).
  const bool report = std::getenv(kAGInstallReportVariable) != nullptr;
  ::unsetenv(kAGInstallReportVariable);
  bool reported = false;
  auto tell = [&](int code) {
    if (!report || reported) return;
    reported = true;
    std::string line = std::to_string(code) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != ssize_t(line.size())) return;
    if (code != 0) return;
    // Until the daemon has answered its caller (it closes our input), or a while at most.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kAGInstallReportAckSeconds);;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) break;
      char b[64];
      if (::read(STDIN_FILENO, b, sizeof b) <= 0) break;
    }
  };
  int result = appUpgradeLogic(version, newAppPath, [&] { tell(0); });
  tell(result);
  AG_LOG("update result = %d", result);
  if (auto posted = platform::notify::DistributedNotificationCenter::defaultCenter().post(
          kAGUpgradeFinishedNotify, platform::Value(std::to_string(result)));
      !posted) {
    AG_LOG("post %s error = %@", kAGUpgradeFinishedNotify, posted.error());
  }
  if (result != 0) return result;
  if (auto launched = AGRelaunchApplication(home); !launched) AG_LOG("error = %@", launched.error());
  return result;
}

int AGDaemonMain(int argc, char** argv) {
  // Whatever the daemon creates is not writable by others, however it was started.
  ::umask(022);
  platform::proc::protectProcess();
  // The main run loop drives the main queue of this program.
  platform::runloop::RunLoop::main().installAsMainQueueDriver();
  std::vector<std::string> args(argv, argv + argc);
  AG_LOG("argc = %d", argc);
  for (int i = 0; i < argc; ++i) AG_LOG("argv[%d] %s", i, argv[i]);
  if (argc >= 2) {
    AGLogUtil::redirctNSLogWithSuffix(args[1]);
  } else {
    AGLogUtil::redirctNSLog();
  }
  // Code the loader took from a variable ran before main: a daemon started so is not the product's.
  if (auto variable = platform::proc::loaderVariableIn()) {
    AG_LOG("refusing to run: started with the loader variable %@", *variable);
    return 0;
  }
  AGReport::initialize();
  AG_LOG("start...");
  AG_LOG("path:%@", mainBundlePath());
  // A peer that goes away mid-write must not end the daemon: writes fail with EPIPE instead. This
  // is a disposition, not a handler.
  ::signal(SIGPIPE, SIG_IGN);

  if (AGIsInstallMode(args)) {
    AGRunInstallMode(args);
    return 0;
  }

  initXpcService();
  copyFilesIfNeed();
  startServices();
  resumeXpcService();
  platform::runloop::RunLoop::main().run();
  return 0;
}
