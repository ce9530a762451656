#include "platform/netfilter/Packet.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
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

namespace {

// The IP header's fields into p, and where the next header starts and what it is; false when the
// fixed header is not whole. end is where the packet's bytes end: the smaller of what was handed
// over and what the header says.
bool readIpHeader(const uint8_t* data, size_t size, TcpPacket& p, size_t& offset, size_t& end, uint8_t& next,
                  bool& laterFragment) {
  if (!data || size < 1) return false;
  int version = data[0] >> 4;
  laterFragment = false;
  if (version == 4) {
    if (size < 20) return false;
    size_t ihl = size_t(data[0] & 0x0f) * 4;
    size_t total = be16(data + 2);
    if (ihl < 20 || ihl > size || total < ihl) return false;
    p.family = AF_INET;
    std::memcpy(p.source.data(), data + 12, 4);
    std::memcpy(p.destination.data(), data + 16, 4);
    // Only the first fragment holds the TCP header (offset 0); later ones are not connections.
    laterFragment = (be16(data + 6) & 0x1fff) != 0;
    next = data[9];
    offset = ihl;
    end = std::min(total, size);
    return true;
  }
  if (version == 6) {
    if (size < 40) return false;
    p.family = AF_INET6;
    std::memcpy(p.source.data(), data + 8, 16);
    std::memcpy(p.destination.data(), data + 24, 16);
    next = data[6];
    offset = 40;
    end = std::min(size_t(40) + be16(data + 4), size);
    return true;
  }
  return false;
}

}  // namespace

std::optional<TcpPacket> parseTcpPacket(const uint8_t* data, size_t size) {
  TcpPacket p;
  size_t offset = 0, end = 0;
  uint8_t next = 0;
  bool laterFragment = false;
  if (!readIpHeader(data, size, p, offset, end, next, laterFragment) || laterFragment) return std::nullopt;
  if (p.family == AF_INET6) {
    // Every extension header is at least 8 bytes long, so the walk ends within the bytes.
    while (next != IPPROTO_TCP) {
      if (offset + 8 > end) return std::nullopt;
      const uint8_t* h = data + offset;
      size_t length;
      switch (next) {
        case IPPROTO_HOPOPTS:
        case IPPROTO_ROUTING:
        case IPPROTO_DSTOPTS:
          length = (size_t(h[1]) + 1) * 8;
          break;
        case IPPROTO_FRAGMENT:
          if ((be16(h + 2) >> 3) != 0) return std::nullopt;  // a later fragment
          length = 8;
          break;
        case IPPROTO_AH:
          length = (size_t(h[1]) + 2) * 4;
          break;
        default:
          return std::nullopt;
      }
      next = h[0];
      if (offset + length > end) return std::nullopt;
      offset += length;
    }
  } else if (next != IPPROTO_TCP) {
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

TcpPacket readAddresses(const uint8_t* data, size_t size) {
  TcpPacket p;
  size_t offset = 0, end = 0;
  uint8_t next = 0;
  bool laterFragment = false;
  if (!readIpHeader(data, size, p, offset, end, next, laterFragment)) return TcpPacket{};
  return p;
}

}  // namespace platform::netfilter
