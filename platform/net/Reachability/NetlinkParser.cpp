/*
 * Turns route-netlink datagrams into a NetworkState. parseDump walks the messages of one datagram
 * and hands each link, address or route body to its parser, which copies out the fixed header
 * through a Bytes view and walks the attributes with forEachAttribute. The caller carries the
 * state from datagram to datagram. Links have to be parsed before addresses, because an address is
 * attached to an interface already present. normalise then sorts the finished state.
 */
#include "platform/net/Reachability/NetlinkParser.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>

namespace platform::reachability::netlink {

namespace {

// A bounded view of bytes with copies out (the input need not be aligned).
struct Bytes {
  const uint8_t* data;
  size_t size;

  template <class T>
  std::optional<T> read(size_t offset = 0) const {
    // Testing offset first keeps size - offset from wrapping: with size 10 and offset 12 the
    // difference would come out huge and pass.
    if (offset > size || size - offset < sizeof(T)) return std::nullopt;
    T out;
    std::memcpy(&out, data + offset, sizeof(T));
    return out;
  }
  Bytes from(size_t offset) const { return offset >= size ? Bytes{data + size, 0} : Bytes{data + offset, size - offset}; }
};

// Calls fn(type, payload) for each attribute; false when an attribute is malformed.
template <class Fn>
bool forEachAttribute(Bytes attrs, Fn&& fn) {
  size_t offset = 0;
  while (attrs.size - offset >= sizeof(rtattr)) {
    auto head = attrs.read<rtattr>(offset);
    // A length below the header size would make the payload size wrap, and a zero length would
    // never advance the offset.
    if (!head || head->rta_len < sizeof(rtattr) || head->rta_len > attrs.size - offset) return false;
    fn(head->rta_type, Bytes{attrs.data + offset + RTA_LENGTH(0), size_t(head->rta_len) - RTA_LENGTH(0)});
    offset += RTA_ALIGN(head->rta_len);
    // The last attribute may lack its padding: with 7 bytes left and rta_len 7 the aligned step is
    // 8, and the subtraction in the loop condition would wrap. Such an ending counts as well
    // formed.
    if (offset > attrs.size) break;
  }
  return true;
}

bool parseLink(Bytes body, NetworkState& state) {
  auto info = body.read<ifinfomsg>();
  if (!info) return false;
  Interface i;
  i.index = info->ifi_index;
  i.up = info->ifi_flags & IFF_UP;
  i.running = info->ifi_flags & IFF_RUNNING;
  i.loopback = info->ifi_flags & IFF_LOOPBACK;
  bool ok = forEachAttribute(body.from(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](uint16_t type, Bytes value) {
    if (type == IFLA_IFNAME) {
      const char* text = reinterpret_cast<const char*>(value.data);
      // strnlen also stops at the attribute's end, so a name without a terminator stays bounded.
      i.name.assign(text, strnlen(text, value.size));
    }
  });
  if (!ok) return false;
  // A link reported twice keeps its latest reading; addresses attached to the earlier entry go
  // with it.
  std::erase_if(state.interfaces, [&](const Interface& other) { return other.index == i.index; });
  state.interfaces.push_back(std::move(i));
  return true;
}

bool parseAddress(Bytes body, NetworkState& state) {
  auto info = body.read<ifaddrmsg>();
  if (!info) return false;
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return true;
  const size_t size = info->ifa_family == AF_INET ? 4 : 16;
  InterfaceAddress a;
  a.family = info->ifa_family;
  a.prefixLength = info->ifa_prefixlen;
  a.scope = info->ifa_scope;
  std::optional<Bytes> local, address;
  bool ok = forEachAttribute(body.from(NLMSG_ALIGN(sizeof(ifaddrmsg))), [&](uint16_t type, Bytes value) {
    // Values too short for the family are ignored, so whichever one is kept holds the size bytes
    // copied into a.bytes below.
    if (value.size < size && type != IFA_BROADCAST) return;
    if (type == IFA_LOCAL) local = value;
    if (type == IFA_ADDRESS) address = value;
    if (type == IFA_BROADCAST && a.family == AF_INET && value.size >= 4) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), value.data, 4);
      a.broadcast = b;
    }
  });
  if (!ok) return false;
  // IPv4 names its own address in IFA_LOCAL (IFA_ADDRESS is the peer of a point-to-point link).
  std::optional<Bytes> own = local ? local : address;
  if (!own) return true;
  std::memcpy(a.bytes.data(), own->data, size);
  // An address whose interface is not in state is dropped without failing the dump.
  for (Interface& i : state.interfaces) {
    if (i.index == int(info->ifa_index)) {
      i.addresses.push_back(a);
      break;
    }
  }
  return true;
}

bool parseRoute(Bytes body, NetworkState& state) {
  auto info = body.read<rtmsg>();
  if (!info) return false;
  // A destination length of 0 marks a default route. Other routes are passed over as success, so
  // they do not stop the dump.
  if ((info->rtm_family != AF_INET && info->rtm_family != AF_INET6) || info->rtm_dst_len != 0 ||
      info->rtm_type != RTN_UNICAST) {
    return true;
  }
  uint32_t table = info->rtm_table;
  uint32_t metric = 0;
  std::vector<int> interfaces;
  bool ok = forEachAttribute(body.from(NLMSG_ALIGN(sizeof(rtmsg))), [&](uint16_t type, Bytes value) {
    if (type == RTA_TABLE) {
      // The header's table field has only 8 bits, so RTA_TABLE overrides it; the main-table test
      // therefore waits until the attributes are read.
      if (auto t = value.read<uint32_t>()) table = *t;
    } else if (type == RTA_PRIORITY) {
      if (auto m = value.read<uint32_t>()) metric = *m;
    } else if (type == RTA_OIF) {
      if (auto o = value.read<int32_t>()) interfaces.push_back(*o);
    } else if (type == RTA_MULTIPATH) {
      size_t offset = 0;
      // Each next hop becomes a default route of its own with the shared metric. Two hops of 16
      // bytes are read at offsets 0 and 16; the read at 32 fails and ends the loop.
      while (auto hop = value.read<rtnexthop>(offset)) {
        if (hop->rtnh_len < sizeof(rtnexthop)) break;
        interfaces.push_back(hop->rtnh_ifindex);
        offset += RTNH_ALIGN(hop->rtnh_len);
      }
    }
  });
  if (!ok) return false;
  if (table != RT_TABLE_MAIN) return true;
  for (int index : interfaces) state.defaultRoutes.push_back({info->rtm_family, index, metric});
  return true;
}

}  // namespace

DumpStatus parseDump(const uint8_t* data, size_t size, uint32_t seq, NetworkState& state, bool& interrupted) {
  Bytes all{data, size};
  size_t offset = 0;
  while (size - offset >= sizeof(nlmsghdr)) {
    auto head = all.read<nlmsghdr>(offset);
    if (!head || head->nlmsg_len < sizeof(nlmsghdr) || head->nlmsg_len > size - offset) return DumpStatus::Failed;
    Bytes body{data + offset + NLMSG_HDRLEN, size_t(head->nlmsg_len) - std::min<size_t>(NLMSG_HDRLEN, head->nlmsg_len)};
    if (head->nlmsg_seq == seq) {
      if (head->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      switch (head->nlmsg_type) {
        case NLMSG_DONE:
          // The caller keeps interrupted between datagrams, so a flag seen in an earlier one still
          // counts here.
          return interrupted ? DumpStatus::Interrupted : DumpStatus::Done;
        case NLMSG_ERROR:
          return DumpStatus::Failed;
        case RTM_NEWLINK:
          if (!parseLink(body, state)) return DumpStatus::Failed;
          break;
        case RTM_NEWADDR:
          if (!parseAddress(body, state)) return DumpStatus::Failed;
          break;
        case RTM_NEWROUTE:
          if (!parseRoute(body, state)) return DumpStatus::Failed;
          break;
        default:
          break;
      }
    }
    offset += NLMSG_ALIGN(head->nlmsg_len);
    // Guards the loop's subtraction when the last message arrives without its padding.
    if (offset > size) break;
  }
  return DumpStatus::More;
}

void normalise(NetworkState& state) {
  std::sort(state.interfaces.begin(), state.interfaces.end(),
            [](const Interface& a, const Interface& b) { return a.index < b.index; });
  for (Interface& i : state.interfaces) {
    std::sort(i.addresses.begin(), i.addresses.end(), [](const InterfaceAddress& a, const InterfaceAddress& b) {
      return std::tie(a.family, a.bytes, a.prefixLength) < std::tie(b.family, b.bytes, b.prefixLength);
    });
  }
  // Among routes of equal family and metric the lower interface index comes first, and
  // defaultRouteInterface keeps the first of such equals.
  std::sort(state.defaultRoutes.begin(), state.defaultRoutes.end(), [](const DefaultRoute& a, const DefaultRoute& b) {
    return std::tie(a.family, a.metric, a.interfaceIndex) < std::tie(b.family, b.metric, b.interfaceIndex);
  });
}

}  // namespace platform::reachability::netlink
