/*
 * Answers questions about one NetworkState value: whether an address lies in a subnet, which
 * interfaces are usable, and where default traffic leaves. Route choices look up the interface by
 * index and ask isUsable for the route's own family, so a route without a usable interface does
 * not count. Returned Interface pointers point into the interfaces vector and last only while it
 * is unchanged.
 */
#include "platform/net/Reachability/NetworkState.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace platform::reachability {

std::string InterfaceAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::string InterfaceAddress::broadcastText(const std::array<uint8_t, 4>& b) {
  char buf[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, b.data(), buf, sizeof buf)) return {};
  return buf;
}

bool InterfaceAddress::contains(const uint8_t* address) const {
  const size_t size = family == AF_INET ? 4 : 16;
  const unsigned prefix = std::min<unsigned>(prefixLength, unsigned(size * 8));
  // With a prefix of 20, third bytes 20 and 31 share their top four bits and match, while 20 and
  // 32 differ at bit 18. A prefix of 0 matches every address.
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const uint8_t mask = uint8_t(0x80 >> (bit % 8));
    if ((bytes[bit / 8] & mask) != (address[bit / 8] & mask)) return false;
  }
  return true;
}

bool Interface::isUsable(int family) const {
  if (!up || !running || loopback) return false;
  return std::any_of(addresses.begin(), addresses.end(), [&](const InterfaceAddress& a) {
    return a.family == family && (family == AF_INET || a.scope == 0);
  });
}

const Interface* NetworkState::interfaceWithIndex(int index) const {
  for (const Interface& i : interfaces) {
    if (i.index == index) return &i;
  }
  return nullptr;
}

const Interface* NetworkState::interfaceNamed(std::string_view name) const {
  for (const Interface& i : interfaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

const Interface* NetworkState::defaultRouteInterface() const {
  const DefaultRoute* best = nullptr;
  for (const DefaultRoute& r : defaultRoutes) {
    const Interface* i = interfaceWithIndex(r.interfaceIndex);
    if (!i || !i->isUsable(r.family)) continue;
    // An unusable route of metric 100 was skipped above, so a usable one of metric 600 can win.
    // Routes equal in metric and family leave the earlier entry in place.
    if (!best || r.metric < best->metric || (r.metric == best->metric && r.family == AF_INET && best->family != AF_INET)) {
      best = &r;
    }
  }
  return best ? interfaceWithIndex(best->interfaceIndex) : nullptr;
}

bool NetworkState::hasUsableDefaultRoute(int family) const {
  return std::any_of(defaultRoutes.begin(), defaultRoutes.end(), [&](const DefaultRoute& r) {
    const Interface* i = interfaceWithIndex(r.interfaceIndex);
    return (family == 0 || r.family == family) && i && i->isUsable(r.family);
  });
}

}  // namespace platform::reachability
