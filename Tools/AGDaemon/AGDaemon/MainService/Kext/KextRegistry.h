// The registry of loaded kernel extensions that VXKextManager works on: kernel modules here.
//
// loadedKextInfo() answers what the platform's loaded-extension information holds: a dictionary
// from bundle identifier to an information dictionary with at least "OSBundlePath" (string, may
// be empty when unknown) and "OSBundleStarted" (bool). unload() asks for one extension to be
// unloaded and answers 0 or an errno-like status.
//
// Two registries:
// - FileKextRegistry: a property-list file (by default "<R>/var/db/aegiron/kext-registry.plist")
//   holding that very dictionary; an entry may carry "OSBundleRetainCount" (integer): an
//   extension still retained cannot be unloaded (EBUSY). Unloading removes the entry (the file is
//   rewritten atomically). Tests and roots other than "/" use it.
// - ProcModulesRegistry: the kernel's modules, from "/proc/modules" (state "Live" = started) and
//   delete_module(2) (non-blocking: a module in use is not waited for). The bundle identifier is
//   the module's name; its path is the module file that "modules.dep" of the running kernel names.
//
// KextRegistry::system() is the kernel's when the root directory is "/" and the process runs as
// root, otherwise the file registry under the root.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/value/Value.h"

inline constexpr const char* kOSBundlePathKey = "OSBundlePath";
inline constexpr const char* kOSBundleStartedKey = "OSBundleStarted";
inline constexpr const char* kOSBundleRetainCountKey = "OSBundleRetainCount";

class KextRegistry {
 public:
  virtual ~KextRegistry() = default;
  virtual platform::Dictionary loadedKextInfo() = 0;
  // 0 when unloaded; ENOENT when not loaded; EBUSY when in use; another errno otherwise.
  virtual int unload(const std::string& bundleId) = 0;

  static std::shared_ptr<KextRegistry> system();
};

class FileKextRegistry final : public KextRegistry {
 public:
  explicit FileKextRegistry(std::string path = defaultPath());
  static std::string defaultPath();
  const std::string& path() const { return path_; }

  // A missing or unreadable file is an empty registry.
  platform::Dictionary loadedKextInfo() override;
  int unload(const std::string& bundleId) override;

 private:
  std::string path_;
  std::mutex mu_;
};

class ProcModulesRegistry final : public KextRegistry {
 public:
  // modulesDir: the running kernel's "/lib/modules/<release>" when empty.
  explicit ProcModulesRegistry(std::string procModules = "/proc/modules", std::string modulesDir = {});

  platform::Dictionary loadedKextInfo() override;
  int unload(const std::string& bundleId) override;

 private:
  std::string procModules_, modulesDir_;
};
