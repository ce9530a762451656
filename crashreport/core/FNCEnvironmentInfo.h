// The environment module: turns the application's lifecycle notifications into the numbered events
// the other modules follow, and keeps the network's name from the reachability module.
//
// Events (lastEvent), from the platform application's notifications (platform/app/Lifecycle.h) on
// the local notification centre (posted on the main thread):
//   1 did resign active, 2 will become active, 3 did finish launching, 4 did become active,
//   5 will resign active, 6 will terminate.
// Each sets lastEvent, calls the lifecycle block when one is set, then posts
// "com.veltrano.fennic.applicationLifecycleChangedNotification" synchronously on the same thread,
// with this instance as the notification's object.
//
// Enabling (nothing when already enabled; bracketed by the unfinished-job stamp) registers for the
// six notifications, takes the reachability module's current state and subscribes to it, and sets
// the enable flag. Disabling removes the registrations and the subscription and clears the flag.
//
// Network name: a new reachability state is stored and names the network "notreach", "wifi" or
// "XG" (state 0 leaves the name, which is "unknown" at creation); the same state again is ignored.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/core/FNCReachability.h"
#include "platform/notify/NotificationCenter.h"

namespace fennic {

inline constexpr std::string_view FNCApplicationLifecycleChangedNotification =
    "com.veltrano.fennic.applicationLifecycleChangedNotification";
inline constexpr std::string_view FNCApplicationDidReceivedMemoryWarningNotification =
    "com.veltrano.fennic.applicationDidReceivedMemoryWarningNotification";

class FNCEnvironmentInfo final : public FNCAbstractModule, public FNCReachabilitySubscription {
 public:
  static std::string constructSelector() { return "sharedInfo"; }
  // The instance on the default notification centre, the shared reachability module and store.
  static std::shared_ptr<FNCEnvironmentInfo> sharedInfo();
  // center null: the default centre; store null: the shared store.
  static std::shared_ptr<FNCEnvironmentInfo> create(std::shared_ptr<FNCReachability> reachability,
                                                    platform::notify::NotificationCenter* center = nullptr,
                                                    FNCDataManager* store = nullptr);
  ~FNCEnvironmentInfo() override;

  std::string className() const override { return "FNCEnvironmentInfo"; }
  bool enableModule() override;
  bool disableModule() override;

  int64_t lastEvent() const;
  std::string networkAPN() const;
  unsigned reachabilityState() const;
  bool didReceiveMemoryWarning() const;
  unsigned receivedMemoryWarningCount() const;
  void subscribeForApplicationLifecycleEvents(std::function<void(int64_t event)> block);
  bool isWIFIAvailable() const { return reachabilityState() == FNCReachabilityStateWiFi; }
  bool isNetworkReachable() const { return reachabilityState() != FNCReachabilityStateNotReachable; }

  void reachabilityDidChangeReachabilityState(FNCReachability& reachability, unsigned state) override;
  void setReachabilityState(unsigned state);
  // Registered for nothing (the platform has no memory-warning notification): counts the warning
  // and posts "com.veltrano.fennic.applicationDidReceivedMemoryWarningNotification" on the main queue.
  void applicationDidReceiveMemoryWarning();

  struct Key {};
  FNCEnvironmentInfo(Key, std::shared_ptr<FNCReachability> reachability, platform::notify::NotificationCenter* center,
                     FNCDataManager* store);

 private:
  void lifecycleEvent(int64_t event);

  const std::shared_ptr<FNCReachability> reachability_;
  platform::notify::NotificationCenter& center_;
  mutable std::mutex mutex_;
  int64_t lastEvent_ = 0;
  std::string networkAPN_ = "unknown";
  unsigned reachabilityState_ = FNCReachabilityStateUnknown;
  bool didReceiveMemoryWarning_ = false;
  unsigned memoryWarnings_ = 0;
  std::function<void(int64_t)> lifecycleEventBlock_;
  std::vector<platform::notify::ObserverToken> observers_;
  std::mutex enableMutex_;  // one enable or disable at a time
};

}  // namespace fennic
