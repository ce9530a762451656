// The daemon's environment of real-time protection.
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileMonitorService.h"

#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanLog/AGVirusScanLogManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanServer.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/SorvLibMgr.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"

// Builds the environment from the daemon's real services. The functions set below keep scanLog and
// the quarantine as plain pointers without owning them, so both must outlive every use of the
// returned environment.
FileMonitorEnvironment FileMonitorService::daemonEnvironment(const AGDaemonCollaborators& c,
                                                             AGVirusScanLogManager* scanLog, AGUninstallApp uninstallApp) {
  // Checked up front because the functions below use these pointers long after this method has
  // returned; a null would otherwise show only at the first detection or restore.
  if (!scanLog) throw std::invalid_argument("FileMonitorService: no scan log");
  if (!c.quarantine) throw std::invalid_argument("FileMonitorService: the collaborators have no quarantine");
  FileMonitorEnvironment env;
  env.sender = c.sender;
  env.xpcService = c.xpcService;
  env.streams = &platform::fsevents::EventStreamFactory::system();
  env.runLoop = &platform::runloop::RunLoop::main();
  env.rootDir = platform::root::directory();
  env.applicationsDir = platform::root::path("/Applications");
  env.usersDir = platform::root::usersFolder();
  env.watchMarkPath = platform::root::path(std::string(kAGSupportDirPath) + "/RealTimeProtection.watch");
  env.restoreSupportFiles = c.restoreEngineFiles;
  // Detections go to the quarantine and its record of detections as the scan tasks' do.
  AGScanEnvironment scans = AGScanServer::daemonEnvironment(c);
  env.scanner.quarantine = scans.quarantine;
  env.scanner.recordDetection = scans.recordDetection;
  env.scanner.saveScanLog = [scanLog](AGVirusScanLogRecord& record) {
    return scanLog->saveVirusScanLog(record);
  };
  env.scanner.deployNewSorv = [] { return SorvLibMgr::deployNewSorv(); };
  env.scanner.notifications = &platform::notify::NotificationCenter::defaultCenter();
  // The guard is held by shared_ptr because a std::function must be copyable: every copy of
  // appGuard then calls the same guard, which lives as long as the last copy. uninstallApp is
  // moved from here and must not be used afterwards.
  auto guard = std::make_shared<AGAppDeleteGuard>(AGAppDeleteGuard::daemonEnvironment(c, std::move(uninstallApp)));
  env.appGuard = [guard] { guard->checkAppExist(); };
  AGQuarantineManager* store = c.quarantine;
  // The scope comes from the sender's identity and not from the message, so the content of a
  // request cannot choose whose quarantine it works on.
  env.restore = [store](const platform::Value& element,
                        const AGPeerIdentity& sender) -> std::shared_ptr<const AGHandleQuarantineFileMessage> {
    return store->handleFileRestoreWithMessageData(element, store->scopeOf(sender));
  };
  env.quarantinedMd5sOf = [store](const std::string& origPath,
                                  const AGPeerIdentity& sender) -> std::optional<std::vector<std::string>> {
    auto records = store->allRecords(store->scopeOf(sender));
    // None says that the records could not be had, which differs from an empty list, the answer
    // when no record has this path. Example: records /a (m1), /b (m2), /a (m3) asked for /a give
    // m1, m3; equal sums are not merged.
    if (!records) return std::nullopt;
    std::vector<std::string> md5s;
    for (const auto& r : *records)
      if (r.origPath == origPath) md5s.push_back(r.origMd5);
    return md5s;
  };
  return env;
}
