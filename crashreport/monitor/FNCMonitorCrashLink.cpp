#include "crashreport/monitor/FNCMonitorCrashLink.h"

#include <mutex>

#include "crashreport/core/FNCCrashModuleInterface.h"
#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/core/FNCModuleRegistry.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/crash/capture/FNCCrashReporter.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/monitor/FNCBlockLogic.h"
#include "crashreport/monitor/FNCMonitorSamples.h"

namespace fennic {

namespace {
std::mutex linkLock;
std::shared_ptr<FNCMonitorCrashLink>& installedLink() {
  static auto* link = new std::shared_ptr<FNCMonitorCrashLink>();  // lives for the process
  return *link;
}
}  // namespace

std::shared_ptr<FNCMonitorCrashLink> FNCMonitorCrashLink::shared() {
  std::lock_guard g(linkLock);
  auto& link = installedLink();
  if (!link) link = std::make_shared<FNCMonitorCrashLink>();
  return link;
}

void FNCMonitorCrashLink::install(std::shared_ptr<FNCMonitorCrashLink> link) {
  std::lock_guard g(linkLock);
  installedLink() = std::move(link);
}

bool FNCMonitorCrashLink::hasCrashIncident() { return FNCCrashReporter::sharedReporter().hasCrashIncident(); }

std::optional<std::vector<uint64_t>> FNCMonitorCrashLink::mainThreadCallStackReturnAddresses() {
  return FNCSampleMainThreadReturnAddresses();
}

std::shared_ptr<FNCCrashReport> FNCMonitorCrashLink::allThreadCallStackSymbols() { return FNCSampleAllThreads(); }

bool FNCMonitorCrashLink::isSymbolicationOnDeviceEnabled() { return true; }

void FNCMonitorCrashLink::addLogic(const std::shared_ptr<FNCBlockLogic>& logic) {
  FNC_LOG_DEBUG("[Fennic][Debug] no job queue: %@ dropped", logic->className());
}

void FNCMonitorCrashLink::reportUserException(const std::shared_ptr<FNCCrashUserException>& exception) {
  std::shared_ptr<FNCCrashModuleInterface> crash;
  if (auto cls = FNCModuleRegistry::shared().classNamed(FNCCrashManagerClassName); cls && !cls->constructSelector.empty()) {
    auto method = cls->classMethods.find(cls->constructSelector);
    if (method != cls->classMethods.end() && method->second)
      crash = std::dynamic_pointer_cast<FNCCrashModuleInterface>(method->second());
  }
  if (crash) crash->reportUserException(exception);
  else FNC_LOG_DEBUG("[Fennic][Debug] no crash module: user exception %@ dropped", exception->exceptionName());
}

}  // namespace fennic
