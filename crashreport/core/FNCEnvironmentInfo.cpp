/*
 * Translates application notifications and network changes into state that other modules can read
 * or follow. enableModule() registers with the notification centre and the reachability module;
 * from then on lifecycleEvent() and setReachabilityState() record what arrives. mutex_ guards the
 * recorded state, while enableMutex_ only keeps enabling and disabling apart, so an event arriving
 * during either needs just mutex_. Instances must be owned by a shared_ptr, because enabling calls
 * shared_from_this().
 */
#include "crashreport/core/FNCEnvironmentInfo.h"

#include "platform/app/Lifecycle.h"
#include "platform/dispatch/Queue.h"

namespace fennic {

std::shared_ptr<FNCEnvironmentInfo> FNCEnvironmentInfo::sharedInfo() {
  static const std::shared_ptr<FNCEnvironmentInfo> shared = create(FNCReachability::sharedReachability());
  return shared;
}

std::shared_ptr<FNCEnvironmentInfo> FNCEnvironmentInfo::create(std::shared_ptr<FNCReachability> reachability,
                                                               platform::notify::NotificationCenter* center,
                                                               FNCDataManager* store) {
  return std::make_shared<FNCEnvironmentInfo>(Key{}, std::move(reachability), center, store);
}

FNCEnvironmentInfo::FNCEnvironmentInfo(Key, std::shared_ptr<FNCReachability> reachability,
                                       platform::notify::NotificationCenter* center, FNCDataManager* store)
    : FNCAbstractModule(store),
      reachability_(std::move(reachability)),
      center_(center ? *center : platform::notify::NotificationCenter::defaultCenter()) {}

FNCEnvironmentInfo::~FNCEnvironmentInfo() {
  // Empty after disableModule(), so this matters for an instance destroyed while enabled. The
  // reachability module holds only a weak box for it, which it drops later by itself.
  for (auto token : observers_) center_.removeObserver(token);
}

bool FNCEnvironmentInfo::enableModule() {
  std::lock_guard serial(enableMutex_);
  // Checked under enableMutex_, so two simultaneous calls cannot both register and deliver each
  // event twice.
  if (isEnabled()) return true;
  // Must come before the registrations: it returns once the stamp is stored, so a crash in the
  // steps below leaves it behind.
  setJobFinished(false);
  static constexpr std::pair<std::string_view, int64_t> kEvents[] = {
      {platform::app::kDidResignActive, 1},   {platform::app::kWillBecomeActive, 2},
      {platform::app::kDidFinishLaunching, 3}, {platform::app::kDidBecomeActive, 4},
      {platform::app::kWillResignActive, 5},  {platform::app::kWillTerminate, 6},
  };
  // The handlers hold the module weakly, so a registration does not keep it alive, and a
  // notification that comes after its destruction does nothing.
  std::weak_ptr<FNCEnvironmentInfo> weak = std::static_pointer_cast<FNCEnvironmentInfo>(shared_from_this());
  std::vector<platform::notify::ObserverToken> tokens;
  for (const auto& [name, event] : kEvents) {
    tokens.push_back(center_.addObserver(std::string(name), [weak, event = event](const platform::notify::Notification&) {
      if (auto self = weak.lock()) self->lifecycleEvent(event);
    }));
  }
  {
    std::lock_guard g(mutex_);
    observers_ = std::move(tokens);
  }
  if (reachability_) {
    // The subscription brings later readings, so the present one is fetched here; without it the
    // state would stay unknown until the network changed.
    setReachabilityState(reachability_->currentState());
    reachability_->addSubscriber(std::static_pointer_cast<FNCEnvironmentInfo>(shared_from_this()));
  }
  setEnable(true);
  setJobFinished(true);
  return true;
}

bool FNCEnvironmentInfo::disableModule() {
  std::lock_guard serial(enableMutex_);
  std::vector<platform::notify::ObserverToken> tokens;
  {
    std::lock_guard g(mutex_);
    // Swapping leaves observers_ empty, so a second disable removes nothing twice, and the centre
    // is called without mutex_ held.
    tokens.swap(observers_);
  }
  for (auto token : tokens) center_.removeObserver(token);
  if (reachability_) reachability_->removeSubscriber(this);
  setEnable(false);
  return true;
}

void FNCEnvironmentInfo::lifecycleEvent(int64_t event) {
  std::function<void(int64_t)> block;
  {
    std::lock_guard g(mutex_);
    lastEvent_ = event;
    // The block is copied and called after the lock is released, so it may call lastEvent() or set
    // another block without deadlocking. lastEvent_ is already stored by then, so the block and
    // the notification's observers can both read the new event.
    block = lifecycleEventBlock_;
  }
  if (block) block(event);
  center_.post(std::string(FNCApplicationLifecycleChangedNotification), platform::Value(shared_from_this()));
}

int64_t FNCEnvironmentInfo::lastEvent() const {
  std::lock_guard g(mutex_);
  return lastEvent_;
}

std::string FNCEnvironmentInfo::networkAPN() const {
  std::lock_guard g(mutex_);
  return networkAPN_;
}

unsigned FNCEnvironmentInfo::reachabilityState() const {
  std::lock_guard g(mutex_);
  return reachabilityState_;
}

bool FNCEnvironmentInfo::didReceiveMemoryWarning() const {
  std::lock_guard g(mutex_);
  return didReceiveMemoryWarning_;
}

unsigned FNCEnvironmentInfo::receivedMemoryWarningCount() const {
  std::lock_guard g(mutex_);
  return memoryWarnings_;
}

void FNCEnvironmentInfo::subscribeForApplicationLifecycleEvents(std::function<void(int64_t)> block) {
  std::lock_guard g(mutex_);
  lifecycleEventBlock_ = std::move(block);
}

void FNCEnvironmentInfo::reachabilityDidChangeReachabilityState(FNCReachability&, unsigned state) {
  setReachabilityState(state);
}

void FNCEnvironmentInfo::setReachabilityState(unsigned state) {
  std::lock_guard g(mutex_);
  if (state == reachabilityState_) return;
  reachabilityState_ = state;
  // An unknown state has an empty name and keeps the last one: after "wifi", state 0 sets
  // reachabilityState_ to 0 while networkAPN_ stays "wifi".
  if (std::string name = FNCReachability::nameOfState(state); !name.empty()) networkAPN_ = name;
}

void FNCEnvironmentInfo::applicationDidReceiveMemoryWarning() {
  {
    std::lock_guard g(mutex_);
    didReceiveMemoryWarning_ = true;
    ++memoryWarnings_;
  }
  // The warning is counted at once but announced later on the main queue. If the module is gone by
  // then, nothing is posted; the centre's pointer is used only while the module is alive.
  std::weak_ptr<FNCAbstractModule> weak = shared_from_this();
  platform::notify::NotificationCenter* center = &center_;
  platform::dispatch::Queue::main().async([weak, center] {
    if (auto self = weak.lock())
      center->post(std::string(FNCApplicationDidReceivedMemoryWarningNotification), platform::Value(self));
  });
}

}  // namespace fennic
