// The SDK's modules beyond the two basic ones: their classes go into the module table before the
// SDK manager builds its module list.
#pragma once

namespace fennic {

class FNCModuleRegistry;

// Adds the crash module, the launch analytics, the breadcrumb tracker and the health monitors
// (idempotent).
void FNCRegisterSDKModules(FNCModuleRegistry& registry);

}  // namespace fennic
