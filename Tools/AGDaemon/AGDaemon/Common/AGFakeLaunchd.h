// A launchd for tests: records every request and answers with what the test set. The plist loads
// and unloads go to a journal ("load <path>", "unload <path>"), the test's own when it gives one,
// so they are seen in order with its other fakes' calls.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchd.h"

class AGFakeLaunchd final : public AGLaunchd {
 public:
  explicit AGFakeLaunchd(std::vector<std::string>* journal = nullptr) : journal_(journal ? journal : &ownJournal_) {}

  int launchctl(const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    launchctlCalls.push_back(args);
    return status;
  }
  std::optional<std::string> list() override { return listOutput; }
  int loadPlist(const std::string& systemPath) override {
    journal_->push_back("load " + systemPath);
    return 0;
  }
  int unloadPlist(const std::string& systemPath) override {
    journal_->push_back("unload " + systemPath);
    return 0;
  }

  // Set by the test before the service runs, read after it has.
  std::vector<std::vector<std::string>> launchctlCalls;
  int status = 0;                          // what every launchctl request returns
  std::optional<std::string> listOutput;   // what "launchctl list" prints (none: it cannot run)

 private:
  std::mutex mu_;
  std::vector<std::string> ownJournal_;
  std::vector<std::string>* journal_;
};
