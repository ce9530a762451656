// The reachability module: whether the report service's public web host can be reached, with the
// subscribers told on every change of the network.
//
// States: 0 not yet known, 1 not reachable ("notreach"), 2 reachable ("wifi"), 3 mobile network
// ("XG"; never produced on this platform). From the platform's reachability flags: not reachable
// gives 1; reachable without a connection required gives 2; reachable with a connection required
// gives 2 only when it is made automatically (on traffic or on demand) without user intervention,
// else 1.
//
// Monitoring runs from creation to destruction, whatever the module's enable flag (enableModule and
// disableModule only set it). Creation starts it as a barrier block on the concurrent queue
// "com.veltranno.fennic.reachabilityQueue": the platform target for the host name, its first flags
// (then the state is known), and the change callback, which runs on that queue. Every change stores
// the flags in a barrier block and then tells every subscriber still alive, in a plain block on the
// queue (also when the state did not change); subscribers that are gone are dropped afterwards in a
// barrier block. Subscribers are held weakly.
//
// Thread-safety: every member may be called from any thread; the flags and the subscriber list are
// confined to the queue (writes in barrier blocks, reads in plain or synchronous blocks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crashreport/core/FNCAbstractModule.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/net/Reachability/Reachability.h"

namespace fennic {

class FNCReachability;

enum FNCReachabilityState : unsigned {
  FNCReachabilityStateUnknown = 0,
  FNCReachabilityStateNotReachable = 1,
  FNCReachabilityStateWiFi = 2,
  FNCReachabilityStateMobile = 3,
};

class FNCReachabilitySubscription {
 public:
  virtual ~FNCReachabilitySubscription() = default;
  virtual void reachabilityDidChangeReachabilityState(FNCReachability& reachability, unsigned state) = 0;
};

// A box with one weak reference.
class FNCWeakValue {
 public:
  static FNCWeakValue valueWithWeakObject(const std::shared_ptr<FNCReachabilitySubscription>& object);
  std::shared_ptr<FNCReachabilitySubscription> weakObject() const { return object_.lock(); }
  bool holds(const FNCReachabilitySubscription* object) const;

 private:
  std::weak_ptr<FNCReachabilitySubscription> object_;
  const FNCReachabilitySubscription* address_ = nullptr;
};

class FNCReachability final : public FNCAbstractModule {
 public:
  static std::string constructSelector() { return "sharedReachability"; }
  // The instance for the settings' reachability host, on the process's network provider.
  static std::shared_ptr<FNCReachability> sharedReachability();
  // An instance watching host (provider null: the process's provider); monitoring starts at once.
  static std::shared_ptr<FNCReachability> create(const std::string& host,
                                                 std::shared_ptr<platform::reachability::NetworkProvider> provider = nullptr);
  ~FNCReachability() override;

  std::string className() const override { return "FNCReachability"; }
  bool enableModule() override;
  bool disableModule() override;

  // 0 until the first flags were read, else the state of the current flags.
  unsigned currentState() const;
  uint32_t flags() const;
  bool didInited() const;
  void addSubscriber(const std::shared_ptr<FNCReachabilitySubscription>& subscriber);
  // Removes the subscriber, and every subscriber that is gone.
  void removeSubscriber(const FNCReachabilitySubscription* subscriber);
  void removeAllSubscribers();
  // The boxes held now, those of released subscribers included until the next change drops them.
  size_t subscriberCount() const;
  // Blocks until every network change reported before the call has been stored and told (not to
  // be called from the queue itself).
  void waitForPendingChanges() const;

  static unsigned stateForFlags(uint32_t flags);
  // "notreach", "wifi", "XG" for 1, 2, 3; "" otherwise.
  static std::string nameOfState(unsigned state);

  struct Key {};
  FNCReachability(Key, std::string host, std::shared_ptr<platform::reachability::NetworkProvider> provider);

 private:
  void startMonitoring();
  void flagsChanged(uint32_t flags);

  const std::string host_;
  const std::shared_ptr<platform::reachability::NetworkProvider> provider_;
  platform::dispatch::ConcurrentQueue queue_{"com.veltranno.fennic.reachabilityQueue"};
  // Confined to queue_.
  std::shared_ptr<platform::reachability::Target> target_;
  uint32_t flags_ = 0;
  bool didInited_ = false;
  std::vector<FNCWeakValue> listeners_;
};

}  // namespace fennic
