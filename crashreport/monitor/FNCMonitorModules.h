// The health monitors' classes for the module table: the SDK manager builds them when the
// configuration (and, for the stall monitor, the strategy) asks for them.
#pragma once

namespace fennic {

class FNCModuleRegistry;

// Adds FNCMainRunloopMonitorManager, FNCUnexpectedExitManager and FNCMemoryMonitorManager, each
// giving its shared instance through "sharedManager" (idempotent).
void FNCRegisterMonitorModules(FNCModuleRegistry& registry);

}  // namespace fennic
