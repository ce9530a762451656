/*
 * Finds, unloads and removes kernel extensions by combining a registry of what is loaded with the
 * file system. Lookups take a fresh dictionary from the registry and walk it with one of two
 * callbacks, one matching by identifier and one by path. Both uninstalls follow the same path:
 * find the missing half of the pair, unload if running, and delete the file only if that did not
 * fail. The registry pointer is the one piece of shared state, and it is guarded by a mutex.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Kext/VXKextManager.h"

#include <mutex>

#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"

using platform::Value;

namespace {

std::mutex gMutex;
std::shared_ptr<KextRegistry> gRegistry;

// Whether a dictionary string equals the wanted one, compared as the bounded C strings they are.
bool sameName(const Value& v, const std::string& wanted) {
  // A value that is not a string matches nothing. Both sides are cut to 1023 bytes, so text beyond
  // that has no influence on the result.
  const std::string* s = v.asString();
  if (!s) return false;
  return s->substr(0, kKextNameMax) == wanted.substr(0, kKextNameMax);
}

std::string walk(void (*step)(const Value&, const Value&, KextIterationContext*), const std::string& wanted) {
  KextIterationContext context{wanted, {}};
  // The dictionary is a copy of its own, so the walk holds no lock and does not see later changes.
  platform::Dictionary all = VXKextManager::registry()->loadedKextInfo();
  for (const auto& [key, info] : all) {
    step(key, info, &context);
    // Stops at the first result. A matching entry with an empty path leaves found empty, so the
    // walk goes on and may end with "".
    if (!context.found.empty()) break;
  }
  return context.found;
}

}  // namespace

void handle_kext_dict_iteration_get_path(const Value& key, const Value& value, KextIterationContext* context) {
  // The check on found keeps the first match even if a caller goes on stepping.
  if (!context || !context->found.empty() || !sameName(key, context->wanted)) return;
  if (const std::string* path = value[kOSBundlePathKey].asString()) context->found = path->substr(0, kKextNameMax);
}

void handle_kext_dict_iteration_get_BundleId(const Value& key, const Value& value, KextIterationContext* context) {
  if (!context || !context->found.empty() || !sameName(value[kOSBundlePathKey], context->wanted)) return;
  if (const std::string* id = key.asString()) context->found = id->substr(0, kKextNameMax);
}

void VXKextManager::setRegistry(std::shared_ptr<KextRegistry> registry) {
  std::lock_guard lock(gMutex);
  // Operations already under way keep their own shared pointer and finish on the old registry.
  // Setting null makes the next registry() call fall back to the system's.
  gRegistry = std::move(registry);
}

std::shared_ptr<KextRegistry> VXKextManager::registry() {
  std::lock_guard lock(gMutex);
  // Created on first use under the lock, so threads that arrive together get the same object.
  if (!gRegistry) gRegistry = KextRegistry::system();
  return gRegistry;
}

bool VXKextManager::getKextRunningStatusByBundleId(const std::string& bundleId) {
  platform::Dictionary all = registry()->loadedKextInfo();
  const Value* info = all.find(bundleId);
  // Not loaded counts as not running, which lets the uninstalls skip the unload step.
  if (!info) {
    AG_LOG("kext is not installed");
    return false;
  }
  bool started = (*info)[kOSBundleStartedKey].boolValue();
  AG_LOG(started ? "kext is installed and running" : "kext is installed but no running");
  return started;
}

bool VXKextManager::unloadKextWithBundleId(const std::string& bundleId) {
  int status = registry()->unload(bundleId);
  if (status == 0) {
    AG_LOG("unload %@ success", bundleId);
    return true;
  }
  AG_LOG("unload %@ failed status = %d", bundleId, status);
  return false;
}

bool VXKextManager::removeFile(const std::string& path) {
  auto removed = platform::fs::removeItem(path);
  if (!removed) AG_LOG("error = %@", removed.error());
  return removed.ok();
}

std::optional<std::string> VXKextManager::getKextBundleIdByPath(const std::string& path) {
  // Entries with an unknown path hold an empty string, so a search for "" would match one of them
  // and return an unrelated identifier.
  if (path.empty()) return std::nullopt;
  std::string id = walk(&handle_kext_dict_iteration_get_BundleId, path);
  AG_LOG("%s get bundleId:%@ by path :%@", __func__, id, path);
  return id;
}

std::optional<std::string> VXKextManager::getKextPathByBundleId(const std::string& bundleId) {
  if (bundleId.empty()) return std::nullopt;
  std::string path = walk(&handle_kext_dict_iteration_get_path, bundleId);
  AG_LOG("%s get path:[%@] ,by bundleId :[%@]", __func__, path, bundleId);
  return path;
}

namespace {

int64_t removeKextPath(const std::string& path) {
  bool removed = VXKextManager::removeFile(path);
  AG_LOG("Removing kernel extension path :[%@], success %@", path, std::string(removed ? "YES" : "NO"));
  return removed ? 1 : 0;
}

}  // namespace

// An extension that is not loaded, or loaded but not started, is removed without an unload. If a
// running one cannot be unloaded, the result is -1 and its files stay.
int64_t VXKextManager::uninstallKextWithPath(const std::string& path) {
  AG_LOG("uninstallKext kext path is %@", path);
  if (path.empty() || !platform::fs::exists(path)) {
    AG_LOG("stop uninstall kext because path %@ is unValid", path);
    return -2;
  }
  std::string bundleId = getKextBundleIdByPath(path).value_or("");
  if (bundleId.empty()) {
    AG_LOG("no need unload because bundle id is %@", bundleId);
  } else if (getKextRunningStatusByBundleId(bundleId) && !unloadKextWithBundleId(bundleId)) {
    AG_LOG("%s stop remove kext, because unload failed", __func__);
    return -1;
  }
  // A result of 0 here can follow a successful unload: the extension is then out of the registry
  // but its files remain.
  return removeKextPath(path);
}

int64_t VXKextManager::uninstallKextWithBundleId(const std::string& bundleId) {
  AG_LOG("uninstallKext kext bundleId is %@", bundleId);
  if (bundleId.empty()) return -3;
  // The path is looked up before unloading, because unloading drops the entry that holds it.
  std::string path = getKextPathByBundleId(bundleId).value_or("");
  if (getKextRunningStatusByBundleId(bundleId) && !unloadKextWithBundleId(bundleId)) {
    AG_LOG("%s stop remove kext, because unload failed", __func__);
    return -1;
  }
  // Checked after the unload, so a running extension whose path is unknown is still unloaded
  // before -4 is returned.
  if (path.empty()) {
    AG_LOG("%s can't get path by bundleId:%@, stop remove", __func__, bundleId);
    return -4;
  }
  return removeKextPath(path);
}
