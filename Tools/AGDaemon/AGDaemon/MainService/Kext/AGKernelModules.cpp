/*
 * Forwards unloading, uninstalling and lookup to the static functions of VXKextManager, so callers
 * can depend on the interface alone.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Kext/AGKernelModules.h"

#include "Tools/AGDaemon/AGDaemon/MainService/Kext/VXKextManager.h"

AGKernelModules::~AGKernelModules() = default;

bool AGSystemKernelModules::unloadWithBundleId(const std::string& bundleId) {
  return VXKextManager::unloadKextWithBundleId(bundleId);
}

int64_t AGSystemKernelModules::uninstallWithPath(const std::string& path) {
  return VXKextManager::uninstallKextWithPath(path);
}

std::string AGSystemKernelModules::loadedBundleIdAt(const std::string& path) {
  // An empty path has no identifier; it becomes the empty string.
  return VXKextManager::getKextBundleIdByPath(path).value_or(std::string());
}
