// Where the network's state comes from, and who hears when it changes.
//
// NetlinkNetworkProvider reads the kernel's tables over a route-netlink socket (links, addresses,
// routes; a fresh dump on every snapshot()) and watches them through a second socket subscribed to
// link, address and route changes, as a descriptor source of a run loop (the main run loop unless
// told otherwise) while it has observers. Each burst of kernel messages is read whole and followed
// by one dump; observers are called, on that run loop's thread, once for each reading that differs
// from the previous one, so repeated or irrelevant kernel messages call nobody. Both sockets are
// opened when the provider is made, in the network namespace of the calling thread, and accept
// messages from the kernel only.
//
// FakeNetworkProvider holds a state that a test sets; setState() calls the observers synchronously
// when the state differs from the last one.
//
// defaultProvider() is the process's provider: the one installed with setDefaultProvider(), else a
// NetlinkNetworkProvider made on first use.
//
// Thread-safety: every member may be called from any thread. Observers added or removed while
// observers are being called take effect for the next change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/Reachability/NetworkState.h"
#include "platform/value/Value.h"

namespace platform::runloop {
class RunLoop;
}

namespace platform::reachability {

class NetworkProvider : public std::enable_shared_from_this<NetworkProvider> {
 public:
  using Observer = std::function<void()>;
  using ObserverToken = uint64_t;

  virtual ~NetworkProvider() = default;
  // The network now; nothing when it cannot be read.
  virtual std::optional<NetworkState> snapshot() = 0;
  ObserverToken addObserver(Observer observer);
  void removeObserver(ObserverToken token);

 protected:
  // Called after the first observer came or the last one went (possibly late, after a later
  // change): subclasses start or stop watching by what hasObservers() says now.
  virtual void observersChanged() {}
  bool hasObservers();
  void notifyObservers();

 private:
  std::mutex mutex_;
  std::map<ObserverToken, std::shared_ptr<Observer>> observers_;
  ObserverToken next_ = 1;
};

class FakeNetworkProvider final : public NetworkProvider {
 public:
  explicit FakeNetworkProvider(std::optional<NetworkState> state = NetworkState{}) : state_(std::move(state)) {}
  std::optional<NetworkState> snapshot() override;
  // Stores state; when it differs from the current one, calls the observers before returning.
  void setState(std::optional<NetworkState> state);

 private:
  std::mutex stateMutex_;
  std::optional<NetworkState> state_;
};

class NetlinkNetworkProvider final : public NetworkProvider {
 public:
  // Opens the sockets in the calling thread's network namespace; loop null means the main run loop.
  static Result<std::shared_ptr<NetlinkNetworkProvider>> create(runloop::RunLoop* loop = nullptr);
  ~NetlinkNetworkProvider() override;

  std::optional<NetworkState> snapshot() override;

  struct Impl;
  explicit NetlinkNetworkProvider(std::shared_ptr<Impl> impl);

 protected:
  void observersChanged() override;

 private:
  void onReadable();
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<NetworkProvider> defaultProvider();
// Installs provider as the process's provider (null goes back to the netlink one).
void setDefaultProvider(std::shared_ptr<NetworkProvider> provider);

}  // namespace platform::reachability
