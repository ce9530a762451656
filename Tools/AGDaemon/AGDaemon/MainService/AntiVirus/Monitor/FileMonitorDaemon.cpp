// The daemon's environment of real-time protection.
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileMonitorService.h"

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanServer.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/SorvLibMgr.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"

FileMonitorEnvironment FileMonitorService::daemonEnvironment(AGUninstallApp uninstallApp) {
  FileMonitorEnvironment env;
  env.sender = &AGDaemonXpcManager::sharedManager();
  env.xpcService = &AGXpcService::sharedInstance();
  env.streams = &platform::fsevents::EventStreamFactory::system();
  env.runLoop = &platform::runloop::RunLoop::main();
  env.rootDir = platform::root::directory();
  env.applicationsDir = platform::root::path("/Applications");
  env.usersDir = platform::root::path("/Users");
  // Detections go to the quarantine and its record of detections as the scan tasks' do.
  AGScanEnvironment scans = AGScanServer::daemonEnvironment();
  env.scanner.quarantine = scans.quarantine;
  env.scanner.recordDetection = scans.recordDetection;
  env.scanner.saveScanLog = [](AGVirusScanLogRecord& record) {
    return AGVirusScanLogManager::sharedManager().saveVirusScanLog(record);
  };
  env.scanner.deployNewSorv = [] { return SorvLibMgr::deployNewSorv(); };
  auto guard = std::make_shared<AGAppDeleteGuard>(AGAppDeleteGuard::daemonEnvironment(std::move(uninstallApp)));
  env.appGuard = [guard] { guard->checkAppExist(); };
  env.restore = [](const platform::Value& element) -> std::shared_ptr<const AGHandleQuarantineFileMessage> {
    auto* store = AGQuarantineManager::sharedManagerIfInstalled();
    return store ? store->handleFileRestoreWithMessageData(element) : nullptr;
  };
  env.quarantinedMd5sOf = [](const std::string& origPath) -> std::optional<std::vector<std::string>> {
    auto* store = AGQuarantineManager::sharedManagerIfInstalled();
    if (!store) return std::nullopt;
    auto records = store->allRecords();
    if (!records) return std::nullopt;
    std::vector<std::string> md5s;
    for (const auto& r : *records)
      if (r.origPath == origPath) md5s.push_back(r.origMd5);
    return md5s;
  };
  return env;
}
