// The kernel-module facility as the relay service uses it: unload by identifier, uninstall by
// path, the identifier of what is loaded from a path. The system's is the kernel-extension manager
// (VXKextManager.h); AGFakeKernelModules.h records the requests for tests.
#pragma once

#include <cstdint>
#include <string>

class AGKernelModules {
 public:
  virtual ~AGKernelModules();
  // Unloads the extension with that identifier; whether it was.
  virtual bool unloadWithBundleId(const std::string& bundleId) = 0;
  // Unloads and removes the extension at path; VXKextManager's result code.
  virtual int64_t uninstallWithPath(const std::string& path) = 0;
  // The identifier of the loaded extension at path ("" when none).
  virtual std::string loadedBundleIdAt(const std::string& path) = 0;
};

class AGSystemKernelModules final : public AGKernelModules {
 public:
  bool unloadWithBundleId(const std::string& bundleId) override;
  int64_t uninstallWithPath(const std::string& path) override;
  std::string loadedBundleIdAt(const std::string& path) override;
};
