/*
 * Maps class names to the functions that give module instances. The shared table is filled with
 * two basic modules on first use and extended through registerClass(); lookups return shared
 * ownership, so a class obtained earlier stays valid after it is replaced.
 */
#include "crashreport/core/FNCModuleRegistry.h"

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCReachability.h"

namespace fennic {

FNCModuleClass FNCModuleClass::with(std::string name, std::string selector, ClassMethod method) {
  FNCModuleClass c;
  c.name = std::move(name);
  // Copied here because the next line moves the selector into the map key.
  c.constructSelector = selector;
  c.classMethods.emplace(std::move(selector), std::move(method));
  return c;
}

FNCModuleRegistry& FNCModuleRegistry::shared() {
  // Never deleted, so the table can still be used while static objects are destroyed at exit.
  static FNCModuleRegistry* registry = [] {
    auto* r = new FNCModuleRegistry();
    // The lambda defers the call: filling the table creates no module.
    r->registerClass(FNCModuleClass::with("FNCReachability", FNCReachability::constructSelector(),
                                          [] { return FNCReachability::sharedReachability(); }));
    r->registerClass(FNCModuleClass::with("FNCEnvironmentInfo", FNCEnvironmentInfo::constructSelector(),
                                          [] { return FNCEnvironmentInfo::sharedInfo(); }));
    return r;
  }();
  return *registry;
}

void FNCModuleRegistry::registerClass(FNCModuleClass cls) {
  auto shared = std::make_shared<const FNCModuleClass>(std::move(cls));
  std::lock_guard g(mutex_);
  classes_[shared->name] = std::move(shared);
}

std::shared_ptr<const FNCModuleClass> FNCModuleRegistry::classNamed(std::string_view name) const {
  std::lock_guard g(mutex_);
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

}  // namespace fennic
