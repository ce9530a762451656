// The daemon's answer to the two update calls of AGXpcInterface.
//
// updateAppWithFilePath: stops real-time protection and starts the daemon's own executable from
// the installed bundle in install mode ("AGDaemonRuningInstallApp", the version, the stored home
// folder, the bundle's path), detached in a session of its own so that unloading the daemon's job
// does not end it; it answers 0 at once (the child reports through "UpgradeFinishedNotify"). When
// the child cannot be started, real-time protection is started again and the answer is -1. A
// missing home folder or version is passed as an empty argument; install mode then launches no
// application afterwards.
//
// updateSorvWithFilePath: puts one engine file into the engine folder under its own name, which
// must be a plain file name (not empty, ".", ".." or holding '/' or NUL, and not a signature's
// name "*.agsig"). The file is opened without
// following links, copied into a private file in the engine folder, and that copy (with the
// signature beside the source, "<file>.agsig") is checked: signed by the maker with the engine's
// identifier kAGSorvIdentifier (AGInstallSupport.h). Only then it replaces the engine folder's file of that name
// (atomically, signature beside it), the source is removed (when it is still the file that was
// read), "SorvUpdateNotify" is posted on a global queue and the answer is 0. Anything else
// answers -1 and leaves the support folder as it was.
//
// Thread-safety: the handlers may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/proc/Processes.h"

class AGXpcService;

inline constexpr const char* kAGSorvUpdateNotify = "SorvUpdateNotify";

struct AGUpdateEnvironment {
  AGXpcService* xpcService = nullptr;  // start() registers with it
  std::function<void()> stopRealTimeProtection;
  std::function<void()> startRealTimeProtection;
  std::function<std::optional<std::string>()> userHomeDir;  // none: AGAppRunningUtil's
  std::shared_ptr<platform::proc::Processes> processes;      // none: the system's
};

class AGUpdateService : public AGXpcMessageHandleDelegate {
 public:
  // The installed instance; without one, an instance with a default environment (no real-time
  // protection to stop, AGXpcService's shared instance).
  static AGUpdateService& sharedInstance();
  static void setSharedInstance(std::shared_ptr<AGUpdateService> service);

  explicit AGUpdateService(AGUpdateEnvironment environment);

  void start();

  std::optional<int64_t> updateAppWithFilePath(const std::string& filePath, const std::string& fullVersion) override;
  std::optional<int64_t> updateSorvWithFilePath(const std::string& filePath) override;

 private:
  AGUpdateEnvironment env_;
  bool registered_ = false;
};
