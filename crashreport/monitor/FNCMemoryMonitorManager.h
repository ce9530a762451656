// The memory sampler: takes the process's memory figures (FNCDevice::getProcessMemoryInfo) every
// 400 ms on the global queue, first at once, so that an unclean-exit report can carry the last
// ones of the run.
//
// Samples stay in memory; the latest is written under "com.veltrano.fennic.memoryinfo" with the
// first tick, then at most every 5 s, when sampling stops (disabling, the crash notification
// "com.veltrano.fennic.crashedNotification") and at "will terminate" (event 6, on the disk before
// the handler returns). The store's file is rewritten that often, not at every tick. The entry
// found at the first enabling (the previous run's last sample) is kept as
// previousSessionMemoryInfo() for the unclean-exit report.
//
// Each sampler stands for one process: the application uses the shared one; tests build one per
// simulated run over a store of their own.
//
// Thread-safety: every member may be called from any thread; ticks run on the global queue, one at
// a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/crashmodule/FNCCrashManager.h"  // the crash notification
#include "platform/clock/Clock.h"
#include "platform/notify/NotificationCenter.h"

namespace platform::dispatch {
class DispatchTimer;
}

namespace fennic {

inline constexpr std::string_view FNCPersistentMemoryInfo = "com.veltrano.fennic.memoryinfo";

class FNCMemoryMonitorManager final : public FNCAbstractModule {
 public:
  struct Environment {
    FNCDataManager* store = nullptr;                         // null: the shared store
    platform::notify::NotificationCenter* center = nullptr;  // null: the default centre
    // null: FNCDevice::currentDevice().getProcessMemoryInfo()
    std::function<std::optional<std::string>()> memoryInfo;
    platform::clock::Duration dumpMemoryInterval = std::chrono::milliseconds(400);
    platform::clock::Duration persistInterval = platform::clock::seconds(5);
    platform::clock::Duration terminateWriteWait = platform::clock::seconds(2);
  };

  static std::string constructSelector() { return "sharedManager"; }
  static std::shared_ptr<FNCMemoryMonitorManager> sharedManager();
  static std::shared_ptr<FNCMemoryMonitorManager> create(Environment environment);
  ~FNCMemoryMonitorManager() override;

  std::string className() const override { return "FNCMemoryMonitorManager"; }
  bool shouldEnable() override { return true; }
  bool enableModule() override;
  bool disableModule() override;

  // Milliseconds.
  double dumpMemoryInterval() const;
  bool isSampling() const;
  std::optional<std::string> previousSessionMemoryInfo() const;
  // The latest sample of this run.
  std::optional<std::string> lastMemoryInfo() const;
  uint64_t samples() const;

  struct Key {};
  FNCMemoryMonitorManager(Key, Environment environment);

 private:
  void tick();
  void stopSampling();
  // Writes the latest sample when it is not written yet; wait: until it is on the disk (bounded).
  void writeLatest(bool wait);
  platform::notify::NotificationCenter& center() const;

  Environment env_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::dispatch::DispatchTimer> timer_;
  std::vector<platform::notify::ObserverToken> observers_;
  bool previousRead_ = false;
  std::optional<std::string> previous_;
  std::optional<std::string> latest_;
  bool latestWritten_ = true;
  std::optional<platform::clock::TimePoint> lastWrite_;
  uint64_t samples_ = 0;
};

}  // namespace fennic
