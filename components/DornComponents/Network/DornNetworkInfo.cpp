/*
 * Turns the status of one reachability object into a network type, keeps the last type and Wi-Fi
 * details as cached values, and posts a notification once they are stored. A reachability change
 * and an explicit check both go through State::refresh, which reads on the reading queue, then
 * compares, stores and posts on the main queue. Queued blocks and the observer hold weak pointers
 * to the shared State, so they do nothing once it is gone. Address lookups bypass the cache and
 * take a fresh snapshot from the provider.
 */
#include "components/DornComponents/Network/DornNetworkInfo.h"

#include <sys/socket.h>

#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"

using platform::dispatch::Queue;
using platform::notify::NotificationCenter;
namespace rch = platform::reachability;

// Held through a shared_ptr so that a block still queued when the DornNetworkInfo is destroyed can
// find out that its state has gone, instead of following a dangling pointer.
struct DornNetworkInfo::State {
  DornSecureReachability::Provider provider;
  Queue readingQueue = Queue::global();
  std::shared_ptr<DornSecureReachability> reachability;
  platform::notify::ObserverToken observer = 0;

  // Guards the two cached values and interfaceName. The provider, queue and reachability object
  // are set during construction and not replaced afterwards, so they are read without it.
  mutable std::mutex mutex;
  int cachedNetworkType = DornNetworkTypeNone;  // written on the main queue
  std::optional<DornWiFiInfo> cachedWiFiInfo;
  std::string interfaceName;

  int currentNetworkType() const {
    switch (reachability->currentReachabilityStatus()) {
      case DornReachableViaWiFi: return DornNetworkTypeWiFi;
      case DornReachableViaWWAN: return DornNetworkTypeCellular;
      default: return DornNetworkTypeNone;
    }
  }

  // Reads the network on the global queue, then on the main queue stores it and posts (always, or
  // only when it differs from the cached values).
  static void refresh(const std::shared_ptr<State>& state, bool onlyWhenChanged) {
    std::weak_ptr<State> weak = state;
    state->readingQueue.async([weak, onlyWhenChanged] {
      auto self = weak.lock();
      if (!self) return;
      int type = self->currentNetworkType();
      std::optional<DornWiFiInfo> wifi = DornNetworkInfo::currentWiFiInfo();
      // Captures the weak pointer again rather than self, so a reading that finishes while the
      // owner is being destroyed is dropped here and does not prolong the state's life.
      Queue::main().async([weak, type, wifi, onlyWhenChanged] {
        auto self = weak.lock();
        if (!self) return;
        bool changed;
        {
          // Comparing and storing happen under one lock, so type and Wi-Fi details are replaced
          // together. The lock ends before the post: an observer that called cachedNetworkType()
          // from within it would otherwise lock the same non-recursive mutex again.
          std::lock_guard lock(self->mutex);
          changed = !networkTypeIsEqualToNetworkType(type, self->cachedNetworkType) ||
                    !wifiInfoIsEqualToWiFiInfo(wifi, self->cachedWiFiInfo);
          self->cachedNetworkType = type;
          self->cachedWiFiInfo = wifi;
        }
        if (changed || !onlyWhenChanged) {
          NotificationCenter::defaultCenter().post(std::string(DornNetworkInfoDidChangeNotification));
        }
      });
    });
  }

  // The IPv4 address of the chosen interface.
  std::optional<rch::InterfaceAddress> address() const {
    auto state = provider->snapshot();
    if (!state) return std::nullopt;
    std::string name;
    {
      // The name is copied so that the interface search below runs without holding the lock.
      std::lock_guard lock(mutex);
      name = interfaceName;
    }
    const rch::Interface* i = name.empty() ? state->defaultRouteInterface() : state->interfaceNamed(name);
    if (!i) return std::nullopt;
    for (const rch::InterfaceAddress& a : i->addresses) {
      // The first IPv4 address in the interface's list wins; an interface that has only IPv6
      // addresses gives nothing.
      if (a.family == AF_INET) return a;
    }
    return std::nullopt;
  }
};

// The order matters: the observer is registered before the notifier starts, so no report from it
// goes unheard, and the cache is filled before the first refresh can run, so that refresh compares
// with real values.
DornNetworkInfo::DornNetworkInfo(DornSecureReachability::Provider provider, std::optional<Queue> readingQueue)
    : state_(std::make_shared<State>()) {
  state_->provider = provider ? std::move(provider) : rch::defaultProvider();
  if (readingQueue) state_->readingQueue = *readingQueue;
  state_->reachability = DornSecureReachability::reachabilityForInternetConnection(state_->provider);
  std::weak_ptr<State> weak = state_;
  // Used only to compare identities in the observer, which does not dereference it.
  const platform::Object* own = state_->reachability.get();
  state_->observer = NotificationCenter::defaultCenter().addObserver(
      std::string(kDornSecureNetworkReachabilityChangedNotification),
      [weak, own](const platform::notify::Notification& n) {
        auto object = n.object.asObject();
        if (!object || object->get() != own) return;  // another reachability object
        if (auto state = weak.lock()) State::refresh(state, false);
      });
  state_->cachedNetworkType = state_->currentNetworkType();
  state_->cachedWiFiInfo = currentWiFiInfo();
  state_->reachability->startNotifier(&platform::runloop::RunLoop::main());
}

// Removes the observer first, so a change reported while the notifier is being stopped starts no
// new reading.
DornNetworkInfo::~DornNetworkInfo() {
  NotificationCenter::defaultCenter().removeObserver(state_->observer);
  state_->reachability->stopNotifier();
}

int DornNetworkInfo::currentNetworkType() const { return state_->currentNetworkType(); }

int DornNetworkInfo::cachedNetworkType() const {
  std::lock_guard lock(state_->mutex);
  return state_->cachedNetworkType;
}

std::optional<DornWiFiInfo> DornNetworkInfo::cachedWiFiInfo() const {
  std::lock_guard lock(state_->mutex);
  return state_->cachedWiFiInfo;
}

void DornNetworkInfo::checkNetworkIfChanged() { State::refresh(state_, true); }

bool DornNetworkInfo::wifiInfoIsEqualToWiFiInfo(const std::optional<DornWiFiInfo>& a,
                                                const std::optional<DornWiFiInfo>& b) {
  // Missing details and details without a BSSID both become nullopt here and so compare equal. The
  // SSID plays no part.
  const std::optional<std::string> x = a ? a->BSSID : std::nullopt;
  const std::optional<std::string> y = b ? b->BSSID : std::nullopt;
  return x == y;
}

int DornNetworkInfo::currentWiFiStatus() const {
  if (state_->reachability->currentReachabilityStatus() == DornReachableViaWiFi) return 2;
  return currentWiFiInfo() ? 1 : 0;
}

std::string DornNetworkInfo::formattedBSSID(std::string_view bssid) {
  if (bssid.empty()) return std::string(bssid);
  std::string out;
  for (size_t start = 0;;) {
    size_t colon = bssid.find(':', start);
    // For the last part colon is npos, and npos - start still exceeds what is left, so substr
    // stops at the end of the text.
    std::string_view part = bssid.substr(start, colon - start);
    // An empty part is left empty: "a::b" gives "0a::0b".
    if (part.size() == 1) out += '0';
    out += part;
    out += ':';
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Each part was followed by a colon, so exactly one is left over: "1" becomes "01:" and then
  // "01". The loop runs at least once, so out is not empty here.
  out.pop_back();
  return out;
}

std::optional<std::string> DornNetworkInfo::localIPAddress() const {
  std::optional<std::string> local;
  getLocalIPAddress(&local, nullptr);
  return local;
}

std::optional<std::string> DornNetworkInfo::broadcastIPAddress() const {
  std::optional<std::string> broadcast;
  getLocalIPAddress(nullptr, &broadcast);
  return broadcast;
}

// One lookup serves both outputs, so they describe the same address. Either pointer may be null.
// The result is true as soon as an IPv4 address exists, even one without a broadcast address, and
// on failure the outputs are reset to nullopt.
bool DornNetworkInfo::getLocalIPAddress(std::optional<std::string>* local, std::optional<std::string>* broadcast) const {
  auto a = state_->address();
  if (local) *local = a ? std::optional<std::string>(a->text()) : std::nullopt;
  if (broadcast) {
    *broadcast = a && a->broadcast ? std::optional<std::string>(rch::InterfaceAddress::broadcastText(*a->broadcast))
                                   : std::nullopt;
  }
  return a.has_value();
}

void DornNetworkInfo::setInterfaceName(std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->interfaceName = std::move(name);
}

std::string DornNetworkInfo::interfaceName() const {
  std::lock_guard lock(state_->mutex);
  return state_->interfaceName;
}

const std::shared_ptr<DornSecureReachability>& DornNetworkInfo::reachability() const { return state_->reachability; }

namespace {

std::once_flag& sharedOnce() {
  static std::once_flag once;
  return once;
}
DornNetworkInfo*& sharedInstance() {
  static DornNetworkInfo* instance = nullptr;
  return instance;
}

}  // namespace

DornNetworkInfo& DornNetworkInfo::sharedInfo() {
  // Threads that arrive during the first call wait until the instance is built, so the dereference
  // below sees a finished object.
  std::call_once(sharedOnce(), [] { sharedInstance() = new DornNetworkInfo; });  // lives for the process
  return *sharedInstance();
}

void DornNetworkInfoInitialize() { (void)DornNetworkInfo::sharedInfo(); }
