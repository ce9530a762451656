// The daemon's composition root: every service of the daemon is built here once, in a fixed order,
// each with the collaborators it works with, and installed for the callers that reach it by its
// class (sharedManager(), sharedInstance()). Nothing else in the daemon builds a service or finds
// one for itself.
//
// Order: the XPC service and the sender (the connections' table), the user-home state, the process
// table and the workspace, launchd and the kernel modules; the listener and its admission (the
// socket is open, connections wait); the support files; the quarantine store, then the services on
// them (scan log, real-time protection, scans, updates, relay, timing task). A part that cannot
// be made (the listener) or whose start fails (its start answers why) is logged with one line
// naming it ("daemon part <name> did not start: <why>"); the others still run. A part that could
// not be made is left out; one whose start failed runs on as far as it got, as its header says (the
// stores answer and open their databases again on use).
#pragma once

#include <memory>
#include <string>

#include "Tools/AGDaemon/AGDaemon/Common/AGDaemonCollaborators.h"

class AGAppRunningUtil;
class AGDaemonXpcManager;
class AGQuarantineManager;
class AGScanServer;
class AGServiceDelegate;
class AGTimingTask;
class AGUpdateService;
class AGVirusScanLogManager;
class UtilApp;
class AGXpcService;
class AGXpcTransferService;
class CPUThrottle;
class FileMonitorService;
namespace platform::codesign {
class CodeSigning;
}
namespace platform::memory {
class FreeMemoryReturner;
}
namespace platform::xpc {
class Listener;
}

struct AGDaemonServices {
  AGDaemonServices();
  ~AGDaemonServices();
  AGDaemonServices(const AGDaemonServices&) = delete;
  AGDaemonServices& operator=(const AGDaemonServices&) = delete;

  // The collaborators, as handed to the services.
  AGDaemonCollaborators collaborators;
  std::shared_ptr<AGXpcService> xpcService;
  std::shared_ptr<AGDaemonXpcManager> sender;
  std::unique_ptr<AGAppRunningUtil> userHome;
  std::unique_ptr<platform::workspace::Workspace> workspace;
  std::shared_ptr<platform::codesign::CodeSigning> codeSigning;
  // What the stores' work freed goes back to the system once they are quiet.
  std::unique_ptr<platform::memory::FreeMemoryReturner> freeMemory;
  std::shared_ptr<AGQuarantineManager> quarantine;
  std::shared_ptr<AGVirusScanLogManager> scanLog;
  std::shared_ptr<FileMonitorService> fileMonitor;
  std::shared_ptr<AGScanServer> scanServer;
  std::shared_ptr<AGUpdateService> updateService;
  std::shared_ptr<AGXpcTransferService> transfer;
  std::shared_ptr<AGTimingTask> timingTask;
  std::shared_ptr<UtilApp> utilApp;
  std::shared_ptr<CPUThrottle> cpuThrottle;
  std::shared_ptr<AGServiceDelegate> admission;
  std::shared_ptr<platform::xpc::Listener> listener;
};

// Logs "daemon part <name> did not start: <why>".
void AGLogPartFailed(const char* name, const std::string& why);

// The collaborators of both modes: the XPC service and sender, the user-home state, the process
// table, the workspace, launchd and the kernel modules; the daemon's XPC manager installed for
// sharedManager().
void AGBuildDaemonCollaborators(AGDaemonServices& services);

// Service mode: the collaborators, then every service, started in order; the listener is open
// but takes no connection until AGResumeDaemonServices (so no message of an early client reaches a
// daemon without its handlers). The result lives for the daemon's life.
AGDaemonServices& AGBuildDaemonServices();
void AGResumeDaemonServices(AGDaemonServices& services);
// The daemon's end: the stores write everything into their database files and close them.
void AGCloseDaemonStores(AGDaemonServices& services);
