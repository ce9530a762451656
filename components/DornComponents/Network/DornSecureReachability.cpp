/*
 * Wraps a platform reachability target: its flags are translated into a status on request, and its
 * change callback becomes a notification that carries this object. The factories return null when
 * no target can be made, because the methods use the target without testing it. Status queries
 * read the flags afresh each time and do not depend on the notifier.
 */
#include "components/DornComponents/Network/DornSecureReachability.h"

#include <netinet/in.h>

#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"

namespace rch = platform::reachability;

DornSecureReachability::DornSecureReachability(std::shared_ptr<rch::Target> target)
    : reachabilityRef(std::move(target)) {}

DornSecureReachability::~DornSecureReachability() { stopNotifier(); }

std::shared_ptr<DornSecureReachability> DornSecureReachability::reachabilityForInternetConnection(Provider provider) {
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&zero), sizeof zero, std::move(provider));
}

std::shared_ptr<DornSecureReachability> DornSecureReachability::reachabilityWithAddress(const sockaddr* address,
                                                                                        socklen_t length,
                                                                                        Provider provider) {
  auto target = rch::Target::withAddress(address, length, std::move(provider));
  return target ? std::make_shared<DornSecureReachability>(std::move(target)) : nullptr;
}

std::shared_ptr<DornSecureReachability> DornSecureReachability::reachabilityWithHostName(std::string_view host,
                                                                                         Provider provider) {
  auto target = rch::Target::withName(host, std::move(provider));
  return target ? std::make_shared<DornSecureReachability>(std::move(target)) : nullptr;
}

bool DornSecureReachability::startNotifier(platform::runloop::RunLoop* loop) {
  // A strong pointer here would form a cycle, object to target to callback and back, and the
  // destructor that stops the notifier would not run. The object must already be owned by a
  // shared_ptr; otherwise this pointer is empty and nothing is posted.
  std::weak_ptr<DornSecureReachability> weak = weak_from_this();
  // Set before scheduling, so the first change already finds it. The flags passed in are ignored;
  // observers ask the object for its status.
  reachabilityRef->setCallback([weak](uint32_t) {
    if (auto self = weak.lock()) {
      platform::notify::NotificationCenter::defaultCenter().post(
          std::string(kDornSecureNetworkReachabilityChangedNotification), platform::Value(platform::ObjectRef(self)));
    }
  });
  return reachabilityRef->schedule(loop ? *loop : platform::runloop::RunLoop::current());
}

void DornSecureReachability::stopNotifier() { reachabilityRef->unschedule(); }

// Reachable with a connection still required counts as not reachable, unless the connection comes
// up on demand or on traffic without intervention. So reachable + required gives 0, adding
// on-demand gives 1, and adding intervention-required to that falls through to the last line and
// gives 0 again.
int DornSecureReachability::networkStatusForFlags(uint32_t flags) const {
  if (!(flags & rch::kFlagReachable)) return DornNotReachable;
  if ((flags & (rch::kFlagConnectionOnDemand | rch::kFlagConnectionOnTraffic)) &&
      !(flags & rch::kFlagInterventionRequired)) {
    return DornReachableViaWiFi;
  }
  return (flags & rch::kFlagConnectionRequired) ? DornNotReachable : DornReachableViaWiFi;
}

int DornSecureReachability::localWiFiStatusForFlags(uint32_t flags) const {
  const uint32_t both = rch::kFlagReachable | rch::kFlagIsDirect;
  return (flags & both) == both ? DornReachableViaWiFi : DornNotReachable;
}

int DornSecureReachability::currentReachabilityStatus() const {
  auto flags = reachabilityRef->flags();
  // Flags that cannot be read count as no network.
  if (!flags) return DornNotReachable;
  return localWiFiRef ? localWiFiStatusForFlags(*flags) : networkStatusForFlags(*flags);
}

bool DornSecureReachability::connectionRequired() const {
  auto flags = reachabilityRef->flags();
  return flags && (*flags & rch::kFlagConnectionRequired);
}
