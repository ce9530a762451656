// What the daemon's composition root (AGDaemonServices.h, beside main) builds once and hands to
// every service it builds after: each service's daemonEnvironment() takes its collaborators from
// here, never from a global. A field left empty is a facility the service goes without (and logs
// so where it matters), not one it finds for itself.
#pragma once

#include <functional>
#include <memory>

class AGAppRunningUtil;
class AGKernelModules;
class AGLaunchd;
class AGMessageSender;
class AGQuarantineManager;
class AGXpcService;
namespace platform::proc {
class Processes;
}
namespace platform::workspace {
class Workspace;
}

struct AGDaemonCollaborators {
  AGXpcService* xpcService = nullptr;   // where the services register their handlers
  AGMessageSender* sender = nullptr;    // the daemon's XPC manager: messages to the clients
  AGAppRunningUtil* userHome = nullptr; // the stored home folder and what runs in that session
  std::shared_ptr<platform::proc::Processes> processes;
  platform::workspace::Workspace* workspace = nullptr;
  std::shared_ptr<AGLaunchd> launchd;   // launchctl of the root's supervisor
  std::shared_ptr<AGKernelModules> kernelModules;
  AGQuarantineManager* quarantine = nullptr;  // the quarantine store
  std::function<void()> uninstallApp;         // the product's uninstall (AGInstall.h)
  // Makes again the support folder and the engine copy when they have gone (AGInstall.h); true
  // when both are there. The engines call it before they start again after they could not work.
  std::function<bool()> restoreEngineFiles;
};
