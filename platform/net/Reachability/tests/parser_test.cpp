/*
 * Checks the netlink dump parser against datagrams assembled in memory, so no socket or real
 * network is involved. Datagram appends messages and attributes to one byte vector and rewrites
 * the current message's length after each addition; link(), addr() and route() supply the fixed
 * bodies. One test feeds link, address and route dumps in turn into a single NetworkState and
 * inspects the normalised result. The other runs a table of damaged or unrelated datagrams, each
 * against a fresh state, and compares the returned status.
 */
#include "platform/net/Reachability/NetlinkParser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace platform::reachability {
namespace {

// Builds netlink datagrams as the kernel lays them out.
class Datagram {
 public:
  // Starts a new message at the current end; the attribute calls that follow extend it until the
  // next message() moves start_. The length field stays zero in the header here and is filled in
  // by finish().
  Datagram& message(uint16_t type, uint32_t seq, const void* body, size_t size, uint16_t flags = NLM_F_MULTI) {
    start_ = bytes_.size();
    nlmsghdr head{};
    head.nlmsg_type = type;
    head.nlmsg_flags = flags;
    head.nlmsg_seq = seq;
    append(&head, sizeof head);
    append(body, size);
    // Padding comes before finish(), so nlmsg_len counts it and the next append begins on an
    // aligned offset.
    pad();
    finish();
    return *this;
  }
  Datagram& attribute(uint16_t type, const void* value, size_t size) {
    // rta_len leaves out the padding: name("lo") has 3 bytes of value, so the attribute says 7
    // while 8 bytes are appended.
    rtattr a{uint16_t(RTA_LENGTH(size)), type};
    append(&a, sizeof a);
    append(value, size);
    pad();
    finish();
    return *this;
  }
  // The terminating zero is part of the value.
  Datagram& name(const char* n) { return attribute(IFLA_IFNAME, n, std::strlen(n) + 1); }
  Datagram& u32(uint16_t type, uint32_t v) { return attribute(type, &v, sizeof v); }
  Datagram& ipv4(uint16_t type, const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return attribute(type, &a, sizeof a);
  }
  Datagram& done(uint32_t seq) {
    int zero = 0;
    return message(NLMSG_DONE, seq, &zero, sizeof zero);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void append(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size())); }
  // nlmsg_len is the first field of the header, so the copy goes to start_. An offset is kept
  // rather than a pointer because the vector may move its storage as it grows.
  void finish() {
    uint32_t len = uint32_t(bytes_.size() - start_);
    std::memcpy(bytes_.data() + start_, &len, sizeof len);
  }
  std::vector<uint8_t> bytes_;
  size_t start_ = 0;
};

ifinfomsg link(int index, unsigned flags) {
  ifinfomsg m{};
  m.ifi_index = index;
  m.ifi_flags = flags;
  return m;
}
ifaddrmsg addr(int family, int index, int prefix, int scope = RT_SCOPE_UNIVERSE) {
  ifaddrmsg m{};
  m.ifa_family = uint8_t(family);
  m.ifa_index = uint32_t(index);
  m.ifa_prefixlen = uint8_t(prefix);
  m.ifa_scope = uint8_t(scope);
  return m;
}
rtmsg route(int family, int dstLen, int table = RT_TABLE_MAIN, int type = RTN_UNICAST) {
  rtmsg m{};
  m.rtm_family = uint8_t(family);
  m.rtm_dst_len = uint8_t(dstLen);
  m.rtm_table = uint8_t(table);
  m.rtm_type = uint8_t(type);
  return m;
}

// The interrupted flag starts false on every call and is dropped afterwards, so a test sees an
// interruption only through the status.
netlink::DumpStatus parse(std::vector<uint8_t>& b, uint32_t seq, NetworkState& state) {
  bool interrupted = false;
  return netlink::parseDump(b.data(), b.size(), seq, state, interrupted);
}

// Each dump has its own sequence number (7, 8, 9), and parse() must be given the same one. Links
// come first because an address is attached to an interface already in the state.
TEST(NetlinkParser, ReadsLinksAddressesAndDefaultRoutes) {
  NetworkState state;
  Datagram links;
  auto lo = link(1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
  auto eth = link(2, IFF_UP | IFF_RUNNING);
  links.message(RTM_NEWLINK, 7, &lo, sizeof lo).name("lo");
  links.message(RTM_NEWLINK, 7, &eth, sizeof eth).name("eth0").u32(IFLA_MTU, 1500);
  links.done(7);
  ASSERT_EQ(parse(links.bytes(), 7, state), netlink::DumpStatus::Done);

  Datagram addrs;
  auto a4 = addr(AF_INET, 2, 24);
  addrs.message(RTM_NEWADDR, 8, &a4, sizeof a4).ipv4(IFA_ADDRESS, "10.0.0.9").ipv4(IFA_LOCAL, "10.0.0.9")
      .ipv4(IFA_BROADCAST, "10.0.0.255");
  auto stray = addr(AF_INET, 99, 8);  // an interface the link dump did not name
  addrs.message(RTM_NEWADDR, 8, &stray, sizeof stray).ipv4(IFA_LOCAL, "1.1.1.1");
  ASSERT_EQ(parse(addrs.bytes(), 8, state), netlink::DumpStatus::More);  // no end in this datagram

  Datagram routes;
  auto def = route(AF_INET, 0);
  routes.message(RTM_NEWROUTE, 9, &def, sizeof def).u32(RTA_TABLE, RT_TABLE_MAIN).u32(RTA_OIF, 2).u32(RTA_PRIORITY, 100);
  auto subnet = route(AF_INET, 24);
  routes.message(RTM_NEWROUTE, 9, &subnet, sizeof subnet).u32(RTA_OIF, 2);
  // The destination length is zero as in a default route, but the table is the local one, so it
  // must not show up in defaultRoutes.
  auto local = route(AF_INET, 0, RT_TABLE_LOCAL);
  routes.message(RTM_NEWROUTE, 9, &local, sizeof local).u32(RTA_OIF, 1);
  auto multi = route(AF_INET6, 0);
  // The fields are length, flags, hops and interface index. The hops name interface 2 before 1,
  // while the expected list below has 1 before 2, so the final order does not depend on the order
  // in the message.
  rtnexthop hops[2] = {{sizeof(rtnexthop), 0, 0, 2}, {sizeof(rtnexthop), 0, 0, 1}};
  routes.message(RTM_NEWROUTE, 9, &multi, sizeof multi).attribute(RTA_MULTIPATH, hops, sizeof hops);
  routes.done(9);
  ASSERT_EQ(parse(routes.bytes(), 9, state), netlink::DumpStatus::Done);
  netlink::normalise(state);

  // Two interfaces, not three: the stray address for index 99 must not create one.
  ASSERT_EQ(state.interfaces.size(), 2u);
  EXPECT_EQ(state.interfaces[0].name, "lo");
  EXPECT_TRUE(state.interfaces[0].loopback);
  const Interface& e = state.interfaces[1];
  EXPECT_EQ(e.name, "eth0");
  EXPECT_TRUE(e.up && e.running && !e.loopback);
  ASSERT_EQ(e.addresses.size(), 1u);
  EXPECT_EQ(e.addresses[0].text(), "10.0.0.9");
  EXPECT_EQ(e.addresses[0].prefixLength, 24);
  ASSERT_TRUE(e.addresses[0].broadcast);
  EXPECT_EQ(InterfaceAddress::broadcastText(*e.addresses[0].broadcast), "10.0.0.255");
  EXPECT_EQ(state.defaultRoutes,
            (std::vector<DefaultRoute>{{AF_INET, 2, 100}, {AF_INET6, 1, 0}, {AF_INET6, 2, 0}}));
  // eth0 is expected even though the state also holds an IPv6 default route through lo with metric
  // 0.
  EXPECT_EQ(state.defaultRouteInterface(), &e);
}

// Failed is expected for an error answer and for lengths that do not fit, More where nothing
// belongs to the awaited dump. The same error message that fails under sequence 1 is passed over
// under sequence 2.
TEST(NetlinkParser, MalformedOrForeignDatagrams) {
  auto eth = link(2, IFF_UP);
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    netlink::DumpStatus status;
  } cases[] = {
      {"error answer", [] { nlmsgerr e{}; Datagram d; d.message(NLMSG_ERROR, 1, &e, sizeof e); return d.bytes(); },
       netlink::DumpStatus::Failed},
      {"length beyond the datagram",
       [&] {
         Datagram d;
         d.message(RTM_NEWLINK, 1, &eth, sizeof eth).name("eth0");
         // The message is 16 bytes of header, 16 of body and 12 of padded attribute; its length
         // still says 44 when only 40 bytes are left.
         d.bytes().resize(d.bytes().size() - 4);
         return d.bytes();
       },
       netlink::DumpStatus::Failed},
      {"length below a header",
       [&] {
         Datagram d;
         d.message(RTM_NEWLINK, 1, &eth, sizeof eth);
         // Smaller than the 16-byte header itself, so stepping by it would land inside the
         // message.
         uint32_t small = 8;
         std::memcpy(d.bytes().data(), &small, sizeof small);
         return d.bytes();
       },
       netlink::DumpStatus::Failed},
      {"short body", [&] { Datagram d; d.message(RTM_NEWLINK, 1, &eth, 4); return d.bytes(); }, netlink::DumpStatus::Failed},
      {"attribute beyond its message",
       [&] {
         Datagram d;
         d.message(RTM_NEWLINK, 1, &eth, sizeof eth).name("eth0");
         // Overwrites rta_len of the name attribute, which then claims 200 bytes where 12 remain
         // in the message.
         uint16_t huge = 200;
         std::memcpy(d.bytes().data() + NLMSG_HDRLEN + sizeof eth, &huge, sizeof huge);
         return d.bytes();
       },
       netlink::DumpStatus::Failed},
      {"another sequence", [] { nlmsgerr e{}; Datagram d; d.message(NLMSG_ERROR, 2, &e, sizeof e); return d.bytes(); },
       netlink::DumpStatus::More},
      {"interrupted",
       [&] {
         Datagram d;
         // The dump is complete, with its end message, yet the flag on one message must turn Done
         // into Interrupted.
         d.message(RTM_NEWLINK, 1, &eth, sizeof eth, NLM_F_MULTI | NLM_F_DUMP_INTR).name("eth0").done(1);
         return d.bytes();
       },
       netlink::DumpStatus::Interrupted},
      {"a few stray bytes", [] { return std::vector<uint8_t>{1, 2, 3}; }, netlink::DumpStatus::More},
  };
  for (const auto& c : cases) {
    NetworkState state;
    auto bytes = c.make();
    EXPECT_EQ(parse(bytes, 1, state), c.status) << c.name;
  }
}

}  // namespace
}  // namespace platform::reachability
