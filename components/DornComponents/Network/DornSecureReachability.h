// Reachability of one destination (the internet, an address, a host name) over the platform's
// reachability targets, with a notification on every change.
//
// startNotifier() schedules the target on a run loop (the calling thread's by default); each
// change of the network then posts "kDornSecureNetworkReachabilityChangedNotification" to the
// default notification centre on that loop's thread, with this object as the notification's
// object. The object stops its notifier when it goes away.
//
// Statuses: 0 not reachable, 1 reachable over Wi-Fi or any local network, 2 over a cellular
// network (never produced here).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net/Reachability/Reachability.h"
#include "platform/value/Value.h"

namespace platform::runloop {
class RunLoop;
}

inline constexpr std::string_view kDornSecureNetworkReachabilityChangedNotification =
    "kDornSecureNetworkReachabilityChangedNotification";

enum DornNetworkStatus : int {
  DornNotReachable = 0,
  DornReachableViaWiFi = 1,
  DornReachableViaWWAN = 2,
};

class DornSecureReachability final : public platform::Object,
                                     public std::enable_shared_from_this<DornSecureReachability> {
 public:
  using Provider = std::shared_ptr<platform::reachability::NetworkProvider>;

  // The zero IPv4 address: the internet in general. provider null means the process's provider.
  static std::shared_ptr<DornSecureReachability> reachabilityForInternetConnection(Provider provider = nullptr);
  // Null when the platform cannot make a target for it.
  static std::shared_ptr<DornSecureReachability> reachabilityWithAddress(const sockaddr* address, socklen_t length,
                                                                         Provider provider = nullptr);
  static std::shared_ptr<DornSecureReachability> reachabilityWithHostName(std::string_view host,
                                                                          Provider provider = nullptr);
  ~DornSecureReachability() override;

  // loop null: the calling thread's run loop. False when already started.
  bool startNotifier(platform::runloop::RunLoop* loop = nullptr);
  void stopNotifier();

  int currentReachabilityStatus() const;
  bool connectionRequired() const;
  int networkStatusForFlags(uint32_t flags) const;
  int localWiFiStatusForFlags(uint32_t flags) const;

  std::string className() const override { return "DornSecureReachability"; }

  explicit DornSecureReachability(std::shared_ptr<platform::reachability::Target> target);

  const std::shared_ptr<platform::reachability::Target> reachabilityRef;
  bool localWiFiRef = false;  // selects the local-Wi-Fi reading of the flags
};
