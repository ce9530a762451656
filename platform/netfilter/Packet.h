// Reading the first packet of a TCP connection as the netfilter queue hands it over: an IPv4 or
// IPv6 header (IPv6 extension headers are walked: hop-by-hop, routing, destination options,
// authentication, and a fragment header of a first fragment; a later fragment is not a
// connection's first packet), then the TCP header. The queue copies only the start of a packet,
// so the bytes handed over may end before the packet's own lengths say it does (a first packet
// may carry data: Fast Open); the headers must lie within both. The bytes come from the kernel
// but describe what any local program chose to send, so every length is checked.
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

// The packet, or none when its headers cannot be read from the size bytes at data.
std::optional<TcpPacket> parseTcpPacket(const uint8_t* data, size_t size);
// What can be read of a packet parseTcpPacket refused: the family and the addresses of its IP
// header when that header is whole (family 0 when not), no ports.
TcpPacket readAddresses(const uint8_t* data, size_t size);

}  // namespace platform::netfilter
