/*
 * Forwards the monitors' questions and reports to the crash reporter, the crash manager and the
 * job queue through one replaceable object. The current link sits in a process-wide slot guarded
 * by a lock; it is built on first use, and the virtual methods let an installed subclass answer
 * instead.
 */
#include "crashreport/monitor/FNCMonitorCrashLink.h"

#include <mutex>

#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/crash/capture/FNCCrashReporter.h"
#include "crashreport/crashmodule/FNCCrashManager.h"
#include "crashreport/logic/FNCLogicManager.h"
#include "crashreport/monitor/FNCBlockLogic.h"

namespace fennic {

namespace {
std::mutex linkLock;
// Allocated and not freed, so monitor threads still running during static destruction do not meet
// a destroyed pointer.
std::shared_ptr<FNCMonitorCrashLink>& installedLink() {
  static auto* link = new std::shared_ptr<FNCMonitorCrashLink>();  // lives for the process
  return *link;
}
}  // namespace

std::shared_ptr<FNCMonitorCrashLink> FNCMonitorCrashLink::shared() {
  std::lock_guard g(linkLock);
  auto& link = installedLink();
  // Also runs after install(nullptr): the emptied slot is refilled with a base link at the next
  // call.
  if (!link) link = std::make_shared<FNCMonitorCrashLink>();
  return link;
}

void FNCMonitorCrashLink::install(std::shared_ptr<FNCMonitorCrashLink> link) {
  std::lock_guard g(linkLock);
  // Callers that already hold the old link keep using it, since shared() gave them their own
  // reference; only later calls see the new one.
  installedLink() = std::move(link);
}

bool FNCMonitorCrashLink::hasCrashIncident() { return FNCCrashReporter::sharedReporter().hasCrashIncident(); }

std::optional<std::vector<uint64_t>> FNCMonitorCrashLink::mainThreadCallStackReturnAddresses() {
  return FNCCrashReporter::sharedReporter().mainThreadCallStackReturnAddresses();
}

std::shared_ptr<FNCCrashReport> FNCMonitorCrashLink::allThreadCallStackSymbols() {
  return FNCCrashReporter::sharedReporter().allThreadCallStackSymbols();
}

bool FNCMonitorCrashLink::isSymbolicationOnDeviceEnabled() {
  return FNCCrashManager::sharedManager()->isSymbolicationOnDeviceEnabled();
}

void FNCMonitorCrashLink::addLogic(const std::shared_ptr<FNCBlockLogic>& logic) {
  FNCLogicManager::sharedManager().addLogic(logic);
}

void FNCMonitorCrashLink::reportUserException(const std::shared_ptr<FNCCrashUserException>& exception) {
  FNCCrashManager::sharedManager()->reportUserException(exception);
}

}  // namespace fennic
