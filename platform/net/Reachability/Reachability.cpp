/*
 * Works out flag bits for one fixed destination from a snapshot of interfaces, addresses and
 * default routes, and passes network changes on to a callback. The factories check their input;
 * flags() then takes a snapshot and leaves the decision to flagsIn(), which reads only the state
 * it is given. scheduleWith() registers an observer whose reports reach changed(), which posts a
 * block that reads the flags afresh. The mutex guards the callback, the post function and the
 * token, and is released before calls to the provider, the post function or the callback.
 */
#include "platform/net/Reachability/Reachability.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "platform/runloop/RunLoop.h"

namespace platform::reachability {

std::shared_ptr<Target> Target::withAddress(const sockaddr* address, socklen_t length,
                                            std::shared_ptr<NetworkProvider> provider) {
  if (!address) return nullptr;
  std::array<uint8_t, 16> bytes{};
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(bytes.data(), &in->sin_addr, 4);
  } else if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
  } else {
    return nullptr;
  }
  if (!provider) provider = defaultProvider();
  return std::make_shared<Target>(Key{}, address->sa_family, bytes, false, std::move(provider));
}

std::shared_ptr<Target> Target::withName(std::string_view host, std::shared_ptr<NetworkProvider> provider) {
  if (host.empty() || host.size() > 253) return nullptr;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
  // non-ASCII name would be refused as a control character.
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return nullptr;
  }
  if (!provider) provider = defaultProvider();
  // The host text is not kept: flagsIn() gives the same answer for every name.
  return std::make_shared<Target>(Key{}, AF_UNSPEC, std::array<uint8_t, 16>{}, true, std::move(provider));
}

Target::Target(Key, int family, std::array<uint8_t, 16> address, bool named, std::shared_ptr<NetworkProvider> provider)
    : family_(family), address_(address), named_(named), provider_(std::move(provider)) {}

Target::~Target() { unschedule(); }

uint32_t Target::flagsIn(const NetworkState& state) const {
  const size_t size = family_ == AF_INET ? 4 : 16;
  const bool zero = std::all_of(address_.begin(), address_.begin() + size, [](uint8_t b) { return b == 0; });
  if (named_ || (family_ == AF_INET && zero)) return state.hasUsableDefaultRoute() ? uint32_t(kFlagReachable) : 0u;

  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool loopback = family_ == AF_INET ? address_[0] == 127 : std::memcmp(address_.data(), kLoopback6, 16) == 0;
  const uint32_t local = kFlagReachable | kFlagIsLocalAddress | kFlagIsDirect;
  for (const Interface& i : state.interfaces) {
    if (!i.up) continue;
    if (loopback && i.loopback) return local;
    if (!i.running) continue;
    for (const InterfaceAddress& a : i.addresses) {
      if (a.family == family_ && std::memcmp(a.bytes.data(), address_.data(), size) == 0) return local;
    }
  }
  for (const Interface& i : state.interfaces) {
    if (!i.isUsable(family_)) continue;
    for (const InterfaceAddress& a : i.addresses) {
      if (a.family == family_ && a.contains(address_.data())) return kFlagReachable | kFlagIsDirect;
    }
  }
  return state.hasUsableDefaultRoute(family_) ? uint32_t(kFlagReachable) : 0u;
}

std::optional<uint32_t> Target::flags() const {
  auto state = provider_->snapshot();
  if (!state) return std::nullopt;
  return flagsIn(*state);
}

void Target::setCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

bool Target::schedule(runloop::RunLoop& loop) {
  // The loop is captured by reference, so it must outlive the scheduling.
  return scheduleWith([&loop](std::function<void()> block) { loop.performBlock(std::move(block)); });
}

bool Target::scheduleWith(Post post) {
  if (!post) return false;
  {
    std::lock_guard lock(mutex_);
    if (post_) return false;
    post_ = std::move(post);
  }
  // The target owns the provider; a strong pointer in the observer would close a cycle and the
  // destructor would never unschedule.
  std::weak_ptr<Target> weak = weak_from_this();
  auto token = provider_->addObserver([weak] {
    if (auto self = weak.lock()) self->changed();
  });
  std::lock_guard lock(mutex_);
  token_ = token;
  return true;
}

void Target::unschedule() {
  NetworkProvider::ObserverToken token;
  {
    std::lock_guard lock(mutex_);
    token = token_;
    token_ = 0;
    post_ = nullptr;
  }
  if (token) provider_->removeObserver(token);
}

void Target::changed() {
  Post post;
  {
    std::lock_guard lock(mutex_);
    post = post_;
  }
  if (!post) return;
  std::weak_ptr<Target> weak = weak_from_this();
  post([weak] {
    auto self = weak.lock();
    if (!self) return;
    Callback callback;
    {
      std::lock_guard lock(self->mutex_);
      // Checked again when the block runs, so one posted before unschedule() stays silent.
      if (!self->post_) return;
      callback = self->callback_;
    }
    // A failed read reaches the callback as 0, the same as unreachable.
    if (callback) callback(self->flags().value_or(0));
  });
}

}  // namespace platform::reachability
