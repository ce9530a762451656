#include "platform/netfilter/Packet.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace platform::netfilter {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::string addressText(int family, const std::array<uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, a.data(), buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

std::string TcpPacket::sourceText() const { return addressText(family, source); }
std::string TcpPacket::destinationText() const { return addressText(family, destination); }

std::optional<TcpPacket> parseTcpPacket(const uint8_t* data, size_t size) {
  if (!data || size < 1) return std::nullopt;
  TcpPacket p;
  size_t offset = 0;
  size_t end = size;
  int version = data[0] >> 4;
  if (version == 4) {
    if (size < 20) return std::nullopt;
    size_t ihl = size_t(data[0] & 0x0f) * 4;
    size_t total = be16(data + 2);
    if (ihl < 20 || ihl > size || total < ihl || total > size) return std::nullopt;
    if (data[9] != IPPROTO_TCP) return std::nullopt;
    // Only the first fragment holds the TCP header (offset 0); later ones are not connections.
    if ((be16(data + 6) & 0x1fff) != 0) return std::nullopt;
    p.family = AF_INET;
    std::memcpy(p.source.data(), data + 12, 4);
    std::memcpy(p.destination.data(), data + 16, 4);
    offset = ihl;
    end = total;
  } else if (version == 6) {
    if (size < 40) return std::nullopt;
    size_t payload = be16(data + 4);
    if (40 + payload > size) return std::nullopt;
    end = 40 + payload;
    p.family = AF_INET6;
    std::memcpy(p.source.data(), data + 8, 16);
    std::memcpy(p.destination.data(), data + 24, 16);
    uint8_t next = data[6];
    offset = 40;
    for (int hops = 0; next != IPPROTO_TCP; ++hops) {
      if (hops >= 8) return std::nullopt;
      if (next != IPPROTO_HOPOPTS && next != IPPROTO_ROUTING && next != IPPROTO_DSTOPTS) return std::nullopt;
      if (offset + 8 > end) return std::nullopt;
      size_t length = (size_t(data[offset + 1]) + 1) * 8;
      next = data[offset];
      if (offset + length > end) return std::nullopt;
      offset += length;
    }
  } else {
    return std::nullopt;
  }
  if (offset + 20 > end) return std::nullopt;
  const uint8_t* tcp = data + offset;
  size_t dataOffset = size_t(tcp[12] >> 4) * 4;
  if (dataOffset < 20 || offset + dataOffset > end) return std::nullopt;
  p.sourcePort = be16(tcp);
  p.destinationPort = be16(tcp + 2);
  p.sequence = be32(tcp + 4);
  p.flags = tcp[13];
  return p;
}

}  // namespace platform::netfilter
