// What the machine's network looks like at one moment: its interfaces with their states and
// addresses, and its default routes. Plain values, compared by contents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::reachability {

struct InterfaceAddress {
  int family = 0;                    // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};   // the address (an IPv4 address in the first 4 bytes)
  uint8_t prefixLength = 0;
  std::optional<std::array<uint8_t, 4>> broadcast;  // IPv4 only, when the interface has one
  uint8_t scope = 0;                 // 0 global, 253 link, 254 host

  // Dotted (IPv4) or colon (IPv6) form.
  std::string text() const;
  static std::string broadcastText(const std::array<uint8_t, 4>& b);
  // Whether address (of the same family, in network order) lies in this address's subnet.
  bool contains(const uint8_t* address) const;
  bool operator==(const InterfaceAddress&) const = default;
};

struct Interface {
  int index = 0;
  std::string name;
  bool up = false;        // administratively up
  bool running = false;   // operational (carrier)
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;

  // Up, running, not loopback, with an address of family (a global one for IPv6).
  bool isUsable(int family) const;
  bool operator==(const Interface&) const = default;
};

struct DefaultRoute {
  int family = 0;
  int interfaceIndex = 0;
  uint32_t metric = 0;
  bool operator==(const DefaultRoute&) const = default;
};

struct NetworkState {
  std::vector<Interface> interfaces;       // in index order
  std::vector<DefaultRoute> defaultRoutes;

  const Interface* interfaceWithIndex(int index) const;
  const Interface* interfaceNamed(std::string_view name) const;
  // The interface of the preferred usable default route (lowest metric; IPv4 before IPv6 on a
  // tie), or null.
  const Interface* defaultRouteInterface() const;
  // Whether a default route of family (0: any) leaves through a usable interface.
  bool hasUsableDefaultRoute(int family = 0) const;
  bool operator==(const NetworkState&) const = default;
};

}  // namespace platform::reachability
