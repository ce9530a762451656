/*
 * Puts the SDK's further modules into the given registry by calling each module group's own
 * registration function in turn, and keeps no state itself.
 */
#include "crashreport/fennic/FNCSDKModules.h"

#include "crashreport/analytics/FNCAnalyticsManager.h"
#include "crashreport/core/FNCModuleRegistry.h"
#include "crashreport/crashmodule/FNCCrashManager.h"
#include "crashreport/monitor/FNCMonitorModules.h"
#include "crashreport/tracker/FNCVospelTracker.h"

namespace fennic {

void FNCRegisterSDKModules(FNCModuleRegistry& registry) {
  FNCRegisterCrashModule(registry);
  FNCRegisterAnalyticsModule(registry);
  FNCRegisterVospelTracker(registry);
  FNCRegisterMonitorModules(registry);
}

}  // namespace fennic
