// The daemon's answer to the two update calls of AGXpcInterface.
//
// Callers: both calls reach the service only from the updater, a peer whose verified signing
// identifier is the updater's (kAGUpdaterIdentifier): the call table (AGCallTable()) says so and
// AGXpcService answers anybody else -1 with a log line before the service sees the call.
//
// updateAppWithFilePath: stops real-time protection and starts the daemon's own executable from
// the installed bundle in install mode ("AGDaemonRuningInstallApp", the version, the stored home
// folder, the bundle's path), detached in a session of its own so that unloading the daemon's job
// does not end it. The answer is the outcome: install mode reports (kAGInstallReportVariable) 0
// once the checked bundle is in place, or the code with which it refused (9 for a bundle that is
// missing, not the application's or not signed by the maker; 2 without root); a refusal is
// answered by the daemon. A call that came over a socket is handed to install mode with its
// socket (kAGInstallReplyVariable), which outlives this daemon: from the swap on install mode
// answers it, 0 only once the daemon's job runs a new daemon from the installed bundle (the code of
// a failure once the old bundle runs again), so a daemon killed during an upgrade no longer costs
// the answer. Without a socket (an in-process caller) the daemon answers the 0 itself, and only
// once it has gone out does install mode go on to replace this daemon. A child that cannot be
// started, stops without a word, or says nothing within
// kAGInstallVerdictTimeout is -1. Real-time protection is running again after every upgrade that
// was refused or failed: before a failure is answered, and whenever the child ends while this
// daemon still runs. A missing home folder or version is passed as an empty argument; install mode
// then launches no application afterwards.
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/proc/Processes.h"

class AGXpcService;

inline constexpr const char* kAGSorvUpdateNotify = "SorvUpdateNotify";

// How long install mode may take to check the new bundle and put it in place.
inline constexpr auto kAGInstallVerdictTimeout = std::chrono::minutes(5);

// Every field is required: the service's constructor throws std::invalid_argument naming a missing one.
struct AGUpdateEnvironment {
  AGXpcService* xpcService = nullptr;  // start() registers with it
  std::function<void()> stopRealTimeProtection;
  std::function<void()> startRealTimeProtection;
  std::function<std::optional<std::string>()> userHomeDir;  // nullopt: no home is known
  std::shared_ptr<platform::proc::Processes> processes;      // install mode is started through it
};

class AGUpdateService : public AGXpcMessageHandleDelegate {
 public:
  static constexpr const char* kInstalledName = "AGUpdateService";
  // The instance the composition root installed (std::logic_error when none is).
  static AGUpdateService& sharedInstance();
  static void installShared(std::shared_ptr<AGUpdateService> instance);

  explicit AGUpdateService(AGUpdateEnvironment environment);

  void start();

  std::optional<int64_t> updateAppWithFilePath(const std::string& filePath, const std::string& fullVersion,
                                               const AGPeerIdentity& caller) override;
  std::optional<int64_t> updateSorvWithFilePath(const std::string& filePath, const AGPeerIdentity& caller) override;

 private:
  struct Protection;  // real-time protection stopped for an upgrade, shared with the child's end
  AGUpdateEnvironment env_;
  std::shared_ptr<Protection> protection_;
  bool registered_ = false;
};
