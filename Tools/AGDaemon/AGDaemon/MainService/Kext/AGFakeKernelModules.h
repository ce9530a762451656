// Kernel modules for tests: requests go to a journal ("unloadKext <id>", "uninstallKext <path>"),
// the test's own when it gives one; one extension may be set as loaded from a path.
#pragma once

#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/Kext/AGKernelModules.h"

class AGFakeKernelModules final : public AGKernelModules {
 public:
  explicit AGFakeKernelModules(std::vector<std::string>* journal = nullptr)
      : journal_(journal ? journal : &ownJournal_) {}

  bool unloadWithBundleId(const std::string& bundleId) override {
    journal_->push_back("unloadKext " + bundleId);
    return true;
  }
  int64_t uninstallWithPath(const std::string& path) override {
    journal_->push_back("uninstallKext " + path);
    return 1;
  }
  std::string loadedBundleIdAt(const std::string& path) override {
    return !loadedPath.empty() && path == loadedPath ? loadedBundleId : std::string();
  }

  std::string loadedPath, loadedBundleId;  // the one loaded extension, when set

 private:
  std::vector<std::string> ownJournal_;
  std::vector<std::string>* journal_;
};
