// What the health monitors ask of the crash module, and what they hand to it.
//
// The monitors ask: whether a crash incident is being handled, a sample of the main thread's
// return addresses, a sample of every thread (a report of its own, never the live crash report),
// and whether reports carry symbol lines. They hand over: the stall upload job (a stall record, or
// none for the job that uploads the stored ones) for the job queue, and the unclean-exit user
// exception for the crash module's user-exception handler.
//
// shared() is the installed link (install(), for tests), else the base link: the crash
// reporter's incident flag and stack samples, the crash module's symbol-line setting and
// user-exception path (FNCCrashManager::sharedManager()), and the SDK's job queue
// (FNCLogicManager::sharedManager()) for the stall jobs.
//
// Thread-safety: every member may be called from any thread; the monitors call the samples on
// their monitor thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace fennic {

class FNCBlockLogic;
class FNCCrashReport;
class FNCCrashUserException;

class FNCMonitorCrashLink {
 public:
  virtual ~FNCMonitorCrashLink() = default;

  static std::shared_ptr<FNCMonitorCrashLink> shared();
  // null puts the base link back.
  static void install(std::shared_ptr<FNCMonitorCrashLink> link);

  virtual bool hasCrashIncident();
  // The main thread's return addresses, innermost first; nothing when it cannot be sampled (the
  // caller is the main thread, or it cannot be suspended).
  virtual std::optional<std::vector<uint64_t>> mainThreadCallStackReturnAddresses();
  virtual std::shared_ptr<FNCCrashReport> allThreadCallStackSymbols();
  virtual bool isSymbolicationOnDeviceEnabled();
  virtual void addLogic(const std::shared_ptr<FNCBlockLogic>& logic);
  virtual void reportUserException(const std::shared_ptr<FNCCrashUserException>& exception);
};

}  // namespace fennic
