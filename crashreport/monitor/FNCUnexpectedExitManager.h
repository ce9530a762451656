// The unclean-exit detector: at the next start it finds that the previous run neither terminated
// cleanly nor captured a crash, and reports a user exception named "SIGKILL" (category 3), with the
// previous run's last memory sample when the memory sampler runs.
//
// Marks (persistent key-value entries of the store):
//   "com.veltrano.fennic.exitSafelyLastSession"      the run terminated cleanly (recorded at "will
//                                                    terminate", event 6, and on the disk before the
//                                                    handler returns, so the process may end at once)
//   "com.veltrano.fennic.memoryWarningLastSession"   the run received a memory warning
//   "com.veltrano.fennic.crashedLastSession"         the run captured a crash (the crash module's)
//   "com.veltrano.fennic.previousSystemBootTimeKey"  the boot time seen by the last check
// Resigning active (event 1) records nothing: a run killed in the background did not exit cleanly.
//
// The check (at enabling, and at events 2 and 3 until it has run to its end): a new boot time, a
// changed application version or an attached debugger reset the marks to "clean" and leave the
// check undone; otherwise, once per run, it takes and clears the crash mark, reports when the
// previous run neither crashed nor exited cleanly, and clears the marks for this run. The report
// goes to the crash module 5 s later (global queue), at most once per detector.
//
// Each detector stands for one process: the application uses the shared one; tests build one per
// simulated run over a store of their own.
//
// Thread-safety: every member may be called from any thread; the lifecycle handlers run on the
// posting (main) thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/crashmodule/FNCCrashManager.h"  // the crash mark
#include "platform/clock/Clock.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/value/Value.h"

namespace fennic {

class FNCMonitorCrashLink;
class FNCCrashUserException;

inline constexpr std::string_view FNCPersistentExitSafelyLastSession = "com.veltrano.fennic.exitSafelyLastSession";
inline constexpr std::string_view FNCPersistentMemoryWarningLastSession = "com.veltrano.fennic.memoryWarningLastSession";
inline constexpr std::string_view FNCPersistentPreviousSystemBootTime = "com.veltrano.fennic.previousSystemBootTimeKey";
inline constexpr std::string_view FNCUnexpectedExitName = "SIGKILL";
inline constexpr std::string_view FNCUnexpectedExitReason = "The application did not terminate cleanly but no crash occured.";
inline constexpr std::string_view FNCUnexpectedExitLowMemoryReason = "The application received at least one Low Memory Warning.";

class FNCUnexpectedExitManager final : public FNCAbstractModule {
 public:
  struct Environment {
    FNCDataManager* store = nullptr;                         // null: the shared store
    platform::notify::NotificationCenter* center = nullptr;  // null: the default centre
    std::shared_ptr<FNCMonitorCrashLink> link;               // null: FNCMonitorCrashLink::shared()
    // null: FNCDevice's boot time, FNCBundle's version change, FNCHelper's debugger check.
    std::function<std::optional<platform::Date>()> systemBootTime;
    std::function<bool()> isVersionChanged;
    std::function<bool()> isDebuggerAttached;
    // The previous run's last memory sample, or nothing (null: the shared memory sampler's, while
    // it is enabled).
    std::function<std::optional<std::string>()> lastSessionMemoryInfo;
    platform::clock::Duration reportDelay = platform::clock::seconds(5);
    // How long the "will terminate" handler waits for the clean-exit mark to reach the disk.
    platform::clock::Duration terminateWriteWait = platform::clock::seconds(2);
  };

  static std::string constructSelector() { return "sharedManager"; }
  static std::shared_ptr<FNCUnexpectedExitManager> sharedManager();
  static std::shared_ptr<FNCUnexpectedExitManager> create(Environment environment);
  ~FNCUnexpectedExitManager() override;

  std::string className() const override { return "FNCUnexpectedExitManager"; }
  bool enableModule() override;
  bool disableModule() override;

  void checkUnexpectedExit();
  void applicationLifecycleChanged(int64_t event);
  void applicationDidReceiveMemoryWarning();

  bool didLogLowMemoryWarning() const { return didLogLowMemoryWarning_.load(); }
  bool didChecked() const { return didChecked_.load(); }
  bool didRecored() const { return didRecored_.load(); }
  // The exception handed to the crash module (or waiting for its delay), once there is one.
  std::shared_ptr<FNCCrashUserException> reportedException() const;

  struct Key {};
  FNCUnexpectedExitManager(Key, Environment environment);

 private:
  void recordCleanExit();
  void reportUnexpectedExit(bool memoryWarning);
  std::shared_ptr<FNCMonitorCrashLink> link() const;
  platform::notify::NotificationCenter& center() const;

  Environment env_;
  std::atomic<bool> didLogLowMemoryWarning_{false};
  std::atomic<bool> didChecked_{false};
  std::atomic<bool> didRecored_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> reported_{false};
  mutable std::mutex mutex_;  // the observers and the reported exception
  std::mutex checkMutex_;     // one check at a time
  std::vector<platform::notify::ObserverToken> observers_;
  std::shared_ptr<FNCCrashUserException> exception_;
};

}  // namespace fennic
