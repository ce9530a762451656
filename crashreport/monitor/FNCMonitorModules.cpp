/*
 * Enters the three health monitors in the module table, each as a class name, a selector string
 * and a function that returns its shared instance.
 */
#include "crashreport/monitor/FNCMonitorModules.h"

#include "crashreport/core/FNCModuleRegistry.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/monitor/FNCMainRunloopMonitorManager.h"
#include "crashreport/monitor/FNCMemoryMonitorManager.h"
#include "crashreport/monitor/FNCUnexpectedExitManager.h"

namespace fennic {

// The table gets a getter, not an instance, so nothing in this function itself constructs a
// monitor. A shared instance comes into being at the first sharedManager() call, and starting it
// is a separate step through enableModule().
void FNCRegisterMonitorModules(FNCModuleRegistry& registry) {
  registry.registerClass(FNCModuleClass::with(std::string(FNCMainRunloopMonitorManagerClassName),
                                              FNCMainRunloopMonitorManager::constructSelector(),
                                              [] { return FNCMainRunloopMonitorManager::sharedManager(); }));
  registry.registerClass(FNCModuleClass::with(std::string(FNCUnexpectedExitManagerClassName),
                                              FNCUnexpectedExitManager::constructSelector(),
                                              [] { return FNCUnexpectedExitManager::sharedManager(); }));
  registry.registerClass(FNCModuleClass::with(std::string(FNCMemoryMonitorManagerClassName),
                                              FNCMemoryMonitorManager::constructSelector(),
                                              [] { return FNCMemoryMonitorManager::sharedManager(); }));
}

}  // namespace fennic
