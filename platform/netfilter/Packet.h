// Reading the first packet of a TCP connection as the netfilter queue hands it over: an IPv4 or
// IPv6 header (IPv6 extension headers are walked: hop-by-hop, routing, destination options;
// a fragment is not a connection's first packet), then the TCP header. The bytes come from the
// kernel but describe what any local program chose to send, so every length is checked.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::netfilter {

struct TcpPacket {
  int family = 0;                       // AF_INET or AF_INET6
  std::array<uint8_t, 16> source{};     // the first 4 bytes for IPv4
  std::array<uint8_t, 16> destination{};
  uint16_t sourcePort = 0, destinationPort = 0;  // host order
  uint8_t flags = 0;                    // the TCP flags byte
  uint32_t sequence = 0;

  bool isSyn() const { return (flags & 0x02) && !(flags & 0x10) && !(flags & 0x04) && !(flags & 0x01); }
  std::string sourceText() const;
  std::string destinationText() const;
};

std::optional<TcpPacket> parseTcpPacket(const uint8_t* data, size_t size);

}  // namespace platform::netfilter
