// Reports, unloads and removes kernel extensions, through the registry the composition root
// installed (KextRegistry::system() until then).
//
// Result codes of the two uninstalls: 1 removed, 0 removal failed, -1 running and could not be
// unloaded, -2 the path does not exist, -3 empty bundle identifier, -4 no loaded extension with
// that identifier (its path is unknown).
//
// removeFile() removes as fs::removeItem does: a symbolic link is removed, never followed. Where
// a path may come from a client, confining it to the places it may name is the caller's task.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Tools/AGDaemon/AGDaemon/MainService/Kext/KextRegistry.h"
#include "platform/value/Value.h"

class VXKextManager {
 public:
  static void setRegistry(std::shared_ptr<KextRegistry> registry);
  static std::shared_ptr<KextRegistry> registry();

  // The "OSBundleStarted" of the loaded extension; NO when it is not loaded.
  static bool getKextRunningStatusByBundleId(const std::string& bundleId);
  static bool unloadKextWithBundleId(const std::string& bundleId);
  static int64_t uninstallKextWithPath(const std::string& path);
  static int64_t uninstallKextWithBundleId(const std::string& bundleId);
  static bool removeFile(const std::string& path);
  // The identifier of the loaded extension at path ("" when none); none for an empty path.
  static std::optional<std::string> getKextBundleIdByPath(const std::string& path);
  // The path of the loaded extension ("" when none or unknown); none for an empty identifier.
  static std::optional<std::string> getKextPathByBundleId(const std::string& bundleId);
};

// The walk of the loaded-extension dictionary: one call per (identifier, information) entry.
// Strings are compared exactly, as at most kKextNameMax bytes.
inline constexpr size_t kKextNameMax = 1023;
struct KextIterationContext {
  std::string wanted;  // the path or the identifier looked for
  std::string found;   // the identifier or the path of the match
};
void handle_kext_dict_iteration_get_path(const platform::Value& key, const platform::Value& value,
                                         KextIterationContext* context);
void handle_kext_dict_iteration_get_BundleId(const platform::Value& key, const platform::Value& value,
                                             KextIterationContext* context);
