#include "Tools/AGDaemon/AGDaemon/AGDaemonServices.h"

#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchd.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileMonitorService.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGEngineDetectionVerifier.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanServer.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/CPUThrottle.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/UtilApp.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpdateService.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpgradeJournal.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Kext/AGKernelModules.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Task/AGTimingTask.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGXpcTransferService.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGConsoleUser.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/codesign/SecTask.h"
#include "platform/log/Log.h"
#include "platform/fsevents/SelfChanges.h"
#include "platform/memory/FreeMemory.h"
#include "platform/proc/Processes.h"
#include "platform/workspace/Workspace.h"
#include "platform/xpc/Listener.h"

AGDaemonServices::AGDaemonServices() = default;
AGDaemonServices::~AGDaemonServices() = default;

void AGLogPartFailed(const char* name, const std::string& why) {
  AG_LOG("daemon part %s did not start: %@", name, why);
}

void AGBuildDaemonCollaborators(AGDaemonServices& s) {
  AGDaemonCollaborators& c = s.collaborators;
  // The process's one exported object: the application links the same class and keeps its own.
  s.xpcService = AGXpcService::sharedPtr();
  c.xpcService = s.xpcService.get();
  // Who may send what: the message table's rules judged by the sender's kernel identity.
  AGSenderPolicy policy;
  policy.consoleUid = [] { return AGActiveConsoleUid(); };
  s.xpcService->setSenderPolicy(std::move(policy));
  s.sender = std::make_shared<AGDaemonXpcManager>();
  AGDaemonXpcManager::installShared(s.sender);
  c.sender = s.sender.get();
  c.processes = std::make_shared<platform::proc::SystemProcesses>();
  s.userHome = std::make_unique<AGAppRunningUtil>(c.processes);
  c.userHome = s.userHome.get();
  s.workspace = std::make_unique<platform::workspace::Workspace>(c.processes);
  c.workspace = s.workspace.get();
  c.launchd = std::make_shared<AGSystemLaunchd>();
  c.kernelModules = std::make_shared<AGSystemKernelModules>();

}

namespace {

// The listener on the daemon's service with the admission of its connections, or why there is no
// listener (then no admission is built either).
platform::Result<std::shared_ptr<platform::xpc::Listener>> makeListener(AGDaemonServices& s) {
  auto listener = platform::xpc::Listener::forService(kAGDaemonServiceName);
  if (!listener) {
    return platform::Error::withDescription(
        "AGDaemon", 1, platform::log::format("cannot listen on %s: %@", kAGDaemonServiceName, listener.error()));
  }
  // One code-signing service for the listener (which reads a peer's executable before admission,
  // off its queue) and for the admission (which judges it).
  s.codeSigning = std::make_shared<platform::codesign::SystemCodeSigning>();
  s.admission = std::make_shared<AGServiceDelegate>(*s.sender, s.xpcService, s.codeSigning);
  AGServiceDelegate::installShared(s.admission);
  (*listener)->setCodeSigning(s.codeSigning);
  AGServiceDelegate* admission = s.admission.get();
  std::weak_ptr<platform::xpc::Listener> weak = *listener;
  (*listener)->setDelegate([weak, admission](const std::shared_ptr<platform::xpc::Connection>& connection) {
    auto l = weak.lock();
    return admission->shouldAcceptNewConnection(l.get(), connection);
  });
  AG_LOG("listening on %s", kAGDaemonServiceName);
  return *listener;
}

// A part whose start failed is named in the log; it runs on as far as it got (the stores answer
// and open their databases again on use, real-time protection watches the folders it could).
void logStart(const char* name, const platform::Status& started) {
  if (!started) AGLogPartFailed(name, started.error().localizedDescription());
}

}  // namespace

AGDaemonServices& AGBuildDaemonServices() {
  // Never destroyed: connections and timers may still reach the services while the process exits.
  // Kept in a static so that they are reachable to the end, as what is never destroyed is.
  static AGDaemonServices* const kept = new AGDaemonServices();
  auto& s = *kept;
  AGBuildDaemonCollaborators(s);
  AGDaemonCollaborators& c = s.collaborators;
  // The socket first, so clients may connect at once; they wait in its backlog until
  // AGResumeDaemonServices.
  if (auto listener = makeListener(s)) {
    s.listener = *listener;
  } else {
    AGLogPartFailed("listener", listener.error().localizedDescription());
  }

  // An upgrade left unfinished is finished (or rolled back) before the support files are looked at;
  // one that an install mode still holds is finished here should that install mode end first.
  AGFinishUpgradeInDaemon(false);

  // Support files first: the stores below live in them.
  if (int copied = copyFilesIfNeed(); copied != 0)
    AGLogPartFailed("support files", "copyFilesIfNeed returned " + std::to_string(copied));

  s.freeMemory = std::make_unique<platform::memory::FreeMemoryReturner>();
  s.quarantine = std::make_shared<AGQuarantineManager>(*s.sender, AGQuarantineManager::defaultSupportDir(), c.xpcService);
  s.quarantine->setFreeMemoryReturner(s.freeMemory.get());
  // Before each release: the quarantine's cached pages, and the announcements of the daemon's own
  // changes (one per file cleaned), which hold for seconds after the work and would keep the pages
  // of all that work resident; those still in force are let go of when they expire.
  s.freeMemory->releaseFirst([quarantine = std::weak_ptr<AGQuarantineManager>(s.quarantine)] {
    if (auto q = quarantine.lock()) q->releaseMemory();
    return platform::fsevents::SelfChanges::shared().dropExpired();
  });
  s.quarantine->setDetectionVerifier(std::make_shared<AGEngineDetectionVerifier>());
  AGQuarantineManager::installShared(s.quarantine);
  c.quarantine = s.quarantine.get();
  logStart("quarantine store", s.quarantine->start());
  // The uninstall (the deletion guard's, message 602's) with the stored home folder, waiting for
  // the quarantine's restores.
  AGInstallEnvironment install;
  AGAppRunningUtil* home = c.userHome;
  AGQuarantineManager* quarantine = c.quarantine;
  install.userHomeDir = [home] { return home->userHomeDir(); };
  install.isRestoringFiles = [quarantine] { return quarantine->restoringFile(); };
  install.processes = c.processes;
  c.uninstallApp = [install] { uninstallApp(install); };
  c.restoreEngineFiles = [] { return AGRestoreEngineFiles(); };

  // Offered to the services: the desktop suite's applications, started as the console user of the
  // stored home folder, and the self-throttle.
  UtilAppEnvironment util;
  util.processes = c.processes;
  util.workspace = std::make_shared<platform::workspace::Workspace>(c.processes);
  util.consoleUser = [home] { return AGConsoleUserOfHome(home->userHomeDir()); };
  util.runningAsRoot = ::geteuid() == 0;
  s.utilApp = std::make_shared<UtilApp>(std::move(util));
  s.cpuThrottle = std::make_shared<CPUThrottle>(CPUThrottle::systemEnvironment());
  CPUThrottle::installShared(s.cpuThrottle);

  s.scanLog = std::make_shared<AGVirusScanLogManager>(*s.sender, AGVirusScanLogManager::defaultDatabasePath(),
                                                      c.xpcService);
  AGVirusScanLogManager::installShared(s.scanLog);
  s.scanLog->setFreeMemoryReturner(s.freeMemory.get());
  logStart("scan log", s.scanLog->startTimer());

  s.fileMonitor = FileMonitorService::create(FileMonitorService::daemonEnvironment(c, s.scanLog.get(), c.uninstallApp));
  FileMonitorService::installShared(s.fileMonitor);
  logStart("real-time protection", s.fileMonitor->start());

  s.scanServer = std::make_shared<AGScanServer>(AGScanServer::daemonEnvironment(c), c.xpcService);
  AGScanServer::installShared(s.scanServer);
  s.scanServer->start();

  AGUpdateEnvironment update;
  update.xpcService = c.xpcService;
  update.processes = c.processes;
  update.userHomeDir = [home] { return home->userHomeDir(); };
  std::weak_ptr<FileMonitorService> monitor = s.fileMonitor;
  update.stopRealTimeProtection = [monitor] {
    if (auto m = monitor.lock()) m->stop();
  };
  update.startRealTimeProtection = [monitor] {
    if (auto m = monitor.lock()) logStart("real-time protection", m->start());
  };
  s.updateService = std::make_shared<AGUpdateService>(std::move(update));
  AGUpdateService::installShared(s.updateService);
  s.updateService->start();

  s.transfer = std::make_shared<AGXpcTransferService>(AGXpcTransferService::daemonEnvironment(c));
  AGXpcTransferService::installShared(s.transfer);
  s.transfer->start(*c.xpcService);

  s.timingTask = std::make_shared<AGTimingTask>(AGTimingTask::daemonEnvironment(c), c.xpcService);
  AGTimingTask::installShared(s.timingTask);
  s.timingTask->start();
  return s;
}

void AGResumeDaemonServices(AGDaemonServices& services) {
  if (services.listener) services.listener->resume();
}

void AGCloseDaemonStores(AGDaemonServices& services) {
  // The scan log closes its database after every use.
  if (services.quarantine) services.quarantine->close();
}
