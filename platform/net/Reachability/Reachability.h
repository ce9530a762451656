// Reachability targets: whether a destination can be reached with the network as it is, as flag
// bits, and a callback when the network changes.
//
// Flags (bit values of the platform's reachability service):
//   kFlagReachable          a usable route exists
//   kFlagIsLocalAddress     the destination is an address of this machine
//   kFlagIsDirect           the destination is on a directly attached network
//   (connection required, on traffic, on demand and intervention required are never set here:
//   this platform makes no connections on demand)
// An interface is usable for a family when it is up, running (has carrier), not loopback, and has
// an address of that family (a global one for IPv6). Then:
//   - the internet (the zero IPv4 address) and every host name: reachable when some default route
//     leaves through a usable interface (host names are not looked up);
//   - a loopback address, or an address of an interface that is up and running: reachable, local,
//     direct;
//   - an address inside the subnet of a usable interface: reachable, direct;
//   - any other address: reachable when a default route of its family leaves through a usable
//     interface.
// flags() reads the network now (nothing when it cannot be read).
//
// Notification: once scheduled on a run loop (or through a post function), the callback runs on
// that loop's thread (or where post runs it) once for each change of the network that the provider
// reports (see NetworkProvider), with the flags of that moment, whether or not they differ from the
// previous ones.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/Reachability/NetworkProvider.h"

namespace platform::runloop {
class RunLoop;
}

namespace platform::reachability {

enum Flag : uint32_t {
  kFlagTransientConnection = 1u << 0,
  kFlagReachable = 1u << 1,
  kFlagConnectionRequired = 1u << 2,
  kFlagConnectionOnTraffic = 1u << 3,
  kFlagInterventionRequired = 1u << 4,
  kFlagConnectionOnDemand = 1u << 5,
  kFlagIsLocalAddress = 1u << 16,
  kFlagIsDirect = 1u << 17,
};

class Target : public std::enable_shared_from_this<Target> {
 public:
  using Callback = std::function<void(uint32_t flags)>;

  // An IPv4 or IPv6 socket address (null for another family or a short length). provider null
  // means defaultProvider().
  static std::shared_ptr<Target> withAddress(const sockaddr* address, socklen_t length,
                                             std::shared_ptr<NetworkProvider> provider = nullptr);
  // A host name of 1 to 253 characters without blanks or control characters (else null).
  static std::shared_ptr<Target> withName(std::string_view host, std::shared_ptr<NetworkProvider> provider = nullptr);
  ~Target();

  std::optional<uint32_t> flags() const;
  // The flags of this target in state.
  uint32_t flagsIn(const NetworkState& state) const;

  void setCallback(Callback callback);
  // Starts calling back on loop's thread; false when already scheduled.
  bool schedule(runloop::RunLoop& loop);
  // Starts calling back through post, which is handed each call as a block to run (on a dispatch
  // queue, say); false when already scheduled.
  using Post = std::function<void(std::function<void()>)>;
  bool scheduleWith(Post post);
  void unschedule();

  struct Key {};
  Target(Key, int family, std::array<uint8_t, 16> address, bool named, std::shared_ptr<NetworkProvider> provider);

 private:
  void changed();

  const int family_;
  const std::array<uint8_t, 16> address_;
  const bool named_;
  const std::shared_ptr<NetworkProvider> provider_;
  mutable std::mutex mutex_;
  Callback callback_;
  Post post_;
  NetworkProvider::ObserverToken token_ = 0;
};

}  // namespace platform::reachability
