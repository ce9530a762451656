// The launchd facility as the daemon's services use it: launchctl requests and the job list. The
// system's goes through the command helpers (AGCmdHelper.h) to the launchd stand-in of the root;
// AGFakeLaunchd.h records the requests for tests.
//
// Thread-safety: the system's may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

class AGLaunchd {
 public:
  virtual ~AGLaunchd();
  // launchctl with its arguments (no program name): its exit status, -1 when it could not run.
  virtual int launchctl(const std::vector<std::string>& args) = 0;
  // The standard output of "launchctl list"; none when it could not run.
  virtual std::optional<std::string> list() = 0;
  // "launchctl load -w <path>" and "launchctl unload <path>" of a job plist of the system.
  virtual int loadPlist(const std::string& systemPath) = 0;
  virtual int unloadPlist(const std::string& systemPath) = 0;
};

// launchctl of the root this process works on, through the command helpers.
class AGSystemLaunchd final : public AGLaunchd {
 public:
  int launchctl(const std::vector<std::string>& args) override;
  std::optional<std::string> list() override;
  int loadPlist(const std::string& systemPath) override;
  int unloadPlist(const std::string& systemPath) override;
};
