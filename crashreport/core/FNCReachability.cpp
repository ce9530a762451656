/*
 * Watches whether one host can be reached and tells subscribers about it. flags_, didInited_ and
 * listeners_ are touched only in blocks on queue_: barriers change them, plain blocks and sync
 * calls read them. A reading from the system enters through flagsChanged(), is stored, turned into
 * a state by stateForFlags() and passed to each living subscriber on that queue. Queued blocks
 * hold the object weakly, so pending work does not prolong its life.
 */
#include "crashreport/core/FNCReachability.h"

#include <algorithm>

#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCSettings.h"

namespace fennic {

namespace reach = platform::reachability;

FNCWeakValue FNCWeakValue::valueWithWeakObject(const std::shared_ptr<FNCReachabilitySubscription>& object) {
  FNCWeakValue v;
  v.object_ = object;
  v.address_ = object.get();
  return v;
}

bool FNCWeakValue::holds(const FNCReachabilitySubscription* object) const {
  // The address alone is not enough: a new object may be allocated where a dead one was, and the
  // expiry check keeps the old box from matching it.
  return address_ == object && !object_.expired();
}

std::shared_ptr<FNCReachability> FNCReachability::sharedReachability() {
  // The host name is read from the settings once, on the first call; later changes to it do not
  // reach this instance.
  static const std::shared_ptr<FNCReachability> shared = create(FNCSettings::current().reachabilityHostName());
  return shared;
}

std::shared_ptr<FNCReachability> FNCReachability::create(const std::string& host,
                                                         std::shared_ptr<reach::NetworkProvider> provider) {
  auto r = std::make_shared<FNCReachability>(Key{}, host, std::move(provider));
  // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  r->startMonitoring();
  return r;
}

FNCReachability::FNCReachability(Key, std::string host, std::shared_ptr<reach::NetworkProvider> provider)
    : host_(std::move(host)), provider_(std::move(provider)) {}

FNCReachability::~FNCReachability() {
  // Blocks still queued hold no reference to this object; detach the target from the system.
  if (target_) target_->unschedule();
}

void FNCReachability::startMonitoring() {
  std::weak_ptr<FNCReachability> weak = std::static_pointer_cast<FNCReachability>(shared_from_this());
  queue_.barrierAsync([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto target = reach::Target::withName(self->host_, self->provider_);
    // Without a target didInited_ stays false, so currentState() goes on answering unknown.
    if (!target) return;
    self->target_ = target;
    // Within this barrier: store the first reading, then tell whoever subscribed meanwhile.
    self->flags_ = target->flags().value_or(0);
    self->didInited_ = true;
    // Queued as a separate block so that subscribers are not called inside the barrier, and so
    // that those whose addSubscriber() was already waiting are in the list when it runs.
    self->queue_.async([weak] {
      if (auto s = weak.lock()) {
        const unsigned state = stateForFlags(s->flags_);
        for (const FNCWeakValue& box : s->listeners_)
          if (auto l = box.weakObject()) l->reachabilityDidChangeReachabilityState(*s, state);
      }
    });
    // Set before scheduling, so the first change delivered already finds its callback. The weak
    // capture avoids a cycle, as this object owns the target.
    target->setCallback([weak](uint32_t flags) {
      if (auto s = weak.lock()) s->flagsChanged(flags);
    });
    // The delivery function gets its own copy of the queue and not self, so it neither keeps the
    // object alive nor depends on it.
    auto queue = self->queue_;
    if (!target->scheduleWith([queue](std::function<void()> block) { queue.async(std::move(block)); }))
      FNC_LOG_DEBUG("[Fennic][Debug] Unable to start listening for network connectivity status.");
  });
}

void FNCReachability::flagsChanged(uint32_t flags) {
  std::weak_ptr<FNCReachability> weak = std::static_pointer_cast<FNCReachability>(shared_from_this());
  // Three blocks in a fixed order: store the flags, tell the subscribers, drop the dead boxes. The
  // middle one only reads the list, so it needs no barrier. Subscribers are told of each reading
  // even if the state is the same, and must ignore repeats themselves.
  queue_.barrierAsync([weak, flags] {
    if (auto s = weak.lock()) s->flags_ = flags;
  });
  queue_.async([weak] {
    auto s = weak.lock();
    if (!s) return;
    const unsigned state = stateForFlags(s->flags_);
    for (const FNCWeakValue& box : s->listeners_)
      if (auto l = box.weakObject()) l->reachabilityDidChangeReachabilityState(*s, state);
  });
  queue_.barrierAsync([weak] {
    if (auto s = weak.lock())
      std::erase_if(s->listeners_, [](const FNCWeakValue& box) { return !box.weakObject(); });
  });
}

bool FNCReachability::enableModule() {
  // Only the flag changes: monitoring starts in create(), and subscribers are still told of
  // changes while the module is disabled.
  setEnable(true);
  return true;
}

bool FNCReachability::disableModule() {
  setEnable(false);
  return true;
}

uint32_t FNCReachability::flags() const {
  uint32_t out = 0;
  queue_.sync([&] { out = flags_; });
  return out;
}

bool FNCReachability::didInited() const {
  bool out = false;
  queue_.sync([&] { out = didInited_; });
  return out;
}

unsigned FNCReachability::currentState() const {
  unsigned out = FNCReachabilityStateUnknown;
  // Waits for barriers queued earlier, so a call right after create() sees the first reading and
  // not the initial unknown.
  queue_.sync([&] {
    if (didInited_) out = stateForFlags(flags_);
  });
  return out;
}

void FNCReachability::addSubscriber(const std::shared_ptr<FNCReachabilitySubscription>& subscriber) {
  if (!subscriber) return;
  auto box = FNCWeakValue::valueWithWeakObject(subscriber);
  std::weak_ptr<FNCReachability> weak = std::static_pointer_cast<FNCReachability>(shared_from_this());
  queue_.barrierAsync([weak, box] {
    // Duplicates are not filtered: a subscriber added twice is called twice per reading, and one
    // removeSubscriber() takes out both boxes.
    if (auto s = weak.lock()) s->listeners_.push_back(box);
  });
}

void FNCReachability::removeSubscriber(const FNCReachabilitySubscription* subscriber) {
  std::weak_ptr<FNCReachability> weak = std::static_pointer_cast<FNCReachability>(shared_from_this());
  // The raw pointer is only compared, never dereferenced, so the subscriber may be gone before
  // this block runs.
  queue_.barrierAsync([weak, subscriber] {
    if (auto s = weak.lock())
      std::erase_if(s->listeners_, [subscriber](const FNCWeakValue& box) {
        return !box.weakObject() || box.holds(subscriber);
      });
  });
}

void FNCReachability::removeAllSubscribers() {
  std::weak_ptr<FNCReachability> weak = std::static_pointer_cast<FNCReachability>(shared_from_this());
  queue_.barrierAsync([weak] {
    if (auto s = weak.lock()) s->listeners_.clear();
  });
}

size_t FNCReachability::subscriberCount() const {
  size_t n = 0;
  // Counts boxes, so a destroyed subscriber is included until the next change or removal clears it
  // out.
  queue_.sync([&] { n = listeners_.size(); });
  return n;
}

void FNCReachability::waitForPendingChanges() const {
  // The first barrier lets the change callbacks already queued run; each queues the blocks that
  // store its flags and tell the subscribers, which the second barrier waits for.
  queue_.barrierSync([] {});
  queue_.barrierSync([] {});
}

unsigned FNCReachability::stateForFlags(uint32_t flags) {
  if (!(flags & reach::kFlagReachable)) return FNCReachabilityStateNotReachable;
  if (!(flags & reach::kFlagConnectionRequired)) return FNCReachabilityStateWiFi;
  const bool automatic = flags & (reach::kFlagConnectionOnTraffic | reach::kFlagConnectionOnDemand);
  const bool intervention = flags & reach::kFlagInterventionRequired;
  // A connection that must first be set up counts as reachable only if it comes up by itself.
  // Reachable, connection required and on demand give WiFi; with intervention required added, the
  // result is not reachable.
  return automatic && !intervention ? FNCReachabilityStateWiFi : FNCReachabilityStateNotReachable;
}

std::string FNCReachability::nameOfState(unsigned state) {
  switch (state) {
    case FNCReachabilityStateNotReachable: return "notreach";
    case FNCReachabilityStateWiFi: return "wifi";
    // stateForFlags() never yields this state; the name serves callers that pass it in themselves.
    case FNCReachabilityStateMobile: return "XG";
    default: return std::string();
  }
}

}  // namespace fennic
