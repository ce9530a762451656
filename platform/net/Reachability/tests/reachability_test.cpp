/*
 * Checks the flag rules, the refusals of the factories and the delivery of changes, mostly with a
 * fake provider whose state the test sets. The flag table calls flagsIn() directly with prepared
 * states, so nothing has to be scheduled there. The delivery tests change the provider's state and
 * then either turn the main run loop or run the posted blocks by hand. The last test alone reads
 * the real machine, and expects it to have a loopback interface.
 */
#include "platform/net/Reachability/Reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/runloop/RunLoop.h"

namespace platform::reachability {
namespace {

InterfaceAddress v4(const char* text, int prefix) {
  InterfaceAddress a;
  a.family = AF_INET;
  inet_pton(AF_INET, text, a.bytes.data());
  a.prefixLength = uint8_t(prefix);
  return a;
}
// scope uses the rtnetlink values: 0 is global, 253 is link scope, which does not make an
// interface usable for IPv6.
InterfaceAddress v6(const char* text, int prefix, uint8_t scope = 0) {
  InterfaceAddress a;
  a.family = AF_INET6;
  inet_pton(AF_INET6, text, a.bytes.data());
  a.prefixLength = uint8_t(prefix);
  a.scope = scope;
  return a;
}

// lo, and eth0 (10.0.0.9/24, 2001:db8::9/64) with an IPv4 default route.
NetworkState wired() {
  NetworkState s;
  s.interfaces.push_back({1, "lo", true, true, true, {v4("127.0.0.1", 8)}});
  s.interfaces.push_back({2, "eth0", true, true, false, {v4("10.0.0.9", 24), v6("2001:db8::9", 64)}});
  s.defaultRoutes.push_back({AF_INET, 2, 100});
  return s;
}

// A colon in the text selects IPv6. The fake provider gets no state because callers pass one to
// flagsIn() themselves.
std::shared_ptr<Target> address(const char* text) {
  // Large enough and suitably aligned for either address family.
  sockaddr_storage ss{};
  socklen_t len;
  if (std::strchr(text, ':')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return Target::withAddress(reinterpret_cast<sockaddr*>(&ss), len, std::make_shared<FakeNetworkProvider>());
}

TEST(ReachabilityFlags, SynthesisedFromTheNetworkState) {
  const uint32_t R = kFlagReachable, L = kFlagIsLocalAddress, D = kFlagIsDirect;
  NetworkState up = wired();
  NetworkState noCarrier = wired();
  noCarrier.interfaces[1].running = false;
  NetworkState noRoute = wired();
  noRoute.defaultRoutes.clear();
  NetworkState linkLocalOnly = wired();
  linkLocalOnly.interfaces[1].addresses = {v6("fe80::1", 64, 253)};
  // The default route is there, but eth0 has only a link-scope address, so the route must not
  // count.
  linkLocalOnly.defaultRoutes = {{AF_INET6, 2, 0}};
  NetworkState viaLoopback = noRoute;
  // Interface 1 is lo: a default route through loopback does not make the internet reachable.
  viaLoopback.defaultRoutes = {{AF_INET, 1, 0}};
  struct Case {
    const char* target;
    // Held by reference, so the states above must outlive the table.
    const NetworkState& state;
    uint32_t flags;
  } cases[] = {
      {"0.0.0.0", up, R},           {"0.0.0.0", noCarrier, 0},     {"0.0.0.0", noRoute, 0},
      {"0.0.0.0", linkLocalOnly, 0}, {"0.0.0.0", viaLoopback, 0},  {"127.0.0.1", noRoute, R | L | D},
      {"::1", up, R | L | D},        {"10.0.0.9", up, R | L | D},  {"10.0.0.77", noRoute, R | D},
      {"10.0.1.1", up, R},           {"10.0.1.1", noRoute, 0},     {"10.0.0.77", noCarrier, 0},
      {"2001:db8::5", up, R | D},    {"2001:db9::1", up, 0},       // no IPv6 default route
  };
  for (const auto& c : cases) {
    auto target = address(c.target);
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(target->flagsIn(c.state), c.flags) << c.target;
  }
  auto host = Target::withName("backend.example", std::make_shared<FakeNetworkProvider>());
  ASSERT_TRUE(host);
  EXPECT_EQ(host->flagsIn(up), R);
  EXPECT_EQ(host->flagsIn(noRoute), 0u);
}

TEST(ReachabilityTargets, RefusedWhenThePlatformCannotMakeThem) {
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  auto fake = std::make_shared<FakeNetworkProvider>();
  // The length is that of a whole sockaddr, so it is the family that is refused.
  EXPECT_FALSE(Target::withAddress(&unix, sizeof unix, fake));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  EXPECT_FALSE(Target::withAddress(reinterpret_cast<sockaddr*>(&in), 4, fake));  // too short
  EXPECT_FALSE(Target::withAddress(nullptr, 0, fake));
  // 254 characters is one more than the longest name accepted.
  for (std::string bad : {std::string(), std::string("has space"), std::string(254, 'a'), std::string("tab\t")}) {
    EXPECT_FALSE(Target::withName(bad, fake)) << bad;
  }
  // The target itself is made; it is the unreadable network that leaves flags() empty, which is
  // different from a value of 0.
  EXPECT_FALSE(Target::withName("example.com", std::make_shared<FakeNetworkProvider>(std::nullopt))->flags());
}

TEST(ReachabilityTargets, CallbackOncePerChangeOnTheScheduledLoop) {
  runloop::RunLoop& loop = runloop::RunLoop::main();
  auto provider = std::make_shared<FakeNetworkProvider>(NetworkState{});
  // The zero IPv4 address stands for the internet, so its flags follow the default route.
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  auto target = Target::withAddress(reinterpret_cast<sockaddr*>(&zero), sizeof zero, provider);
  std::vector<uint32_t> seen;
  target->setCallback([&](uint32_t flags) {
    EXPECT_TRUE(loop.isMain());
    seen.push_back(flags);
  });
  ASSERT_TRUE(target->schedule(loop));
  EXPECT_FALSE(target->schedule(loop));
  // Posts a marker block and runs the loop until it has run; callbacks posted earlier are then
  // done, provided the loop keeps the posting order. A failed ASSERT here leaves only the lambda,
  // not the test.
  auto turn = [&] {
    bool done = false;
    loop.performBlock([&] { done = true; });
    ASSERT_TRUE(loop.runUntil([&] { return done; }, clock::now() + std::chrono::seconds(10)));
  };
  provider->setState(wired());
  turn();
  provider->setState(wired());  // the same network: nothing to report
  turn();
  NetworkState moved = wired();
  moved.interfaces[1].addresses[0] = v4("10.0.0.10", 24);  // still reachable, but changed
  provider->setState(moved);
  turn();
  provider->setState(NetworkState{});
  turn();
  // Four setState() calls give three entries: the repeated state reports nothing, and the moved
  // address reports although the flags are equal.
  EXPECT_EQ(seen, (std::vector<uint32_t>{kFlagReachable, kFlagReachable, 0}));
  target->unschedule();
  provider->setState(wired());
  turn();
  EXPECT_EQ(seen.size(), 3u);
}

// Scheduled through a post function: every call goes through it (here, a list the test runs), and
// none after unscheduling, also for calls posted before.
TEST(ReachabilityTargets, CallbackThroughAPostFunction) {
  auto provider = std::make_shared<FakeNetworkProvider>(NetworkState{});
  auto target = Target::withName("reports.example.net", provider);
  std::vector<std::function<void()>> posted;
  std::vector<uint32_t> seen;
  target->setCallback([&](uint32_t flags) { seen.push_back(flags); });
  // A refused null function must leave the target unscheduled, or the next call would fail.
  EXPECT_FALSE(target->scheduleWith(nullptr));
  ASSERT_TRUE(target->scheduleWith([&](std::function<void()> block) { posted.push_back(std::move(block)); }));
  EXPECT_FALSE(target->scheduleWith([](std::function<void()>) {}));
  provider->setState(wired());
  ASSERT_EQ(posted.size(), 1u);
  // The change has only handed over a block; the callback waits until the test runs it.
  EXPECT_TRUE(seen.empty());
  posted[0]();
  EXPECT_EQ(seen, std::vector<uint32_t>{kFlagReachable});
  provider->setState(NetworkState{});
  ASSERT_EQ(posted.size(), 2u);
  target->unschedule();
  // The block was posted while scheduled, but finds the post function cleared when it runs and
  // returns without calling back.
  posted[1]();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(NetlinkProvider, ReadsThisMachinesLoopback) {
  auto provider = NetlinkNetworkProvider::create();
  ASSERT_TRUE(provider) << provider.error().description();
  auto state = provider.value()->snapshot();
  ASSERT_TRUE(state);
  const Interface* lo = nullptr;
  for (const Interface& i : state->interfaces) {
    if (i.loopback) lo = &i;
  }
  ASSERT_TRUE(lo);
  EXPECT_FALSE(lo->name.empty());
  // Compares the whole states, so the order of interfaces and routes has to be stable between
  // readings too.
  EXPECT_EQ(provider.value()->snapshot(), state);  // two readings of a quiet network agree
}

}  // namespace
}  // namespace platform::reachability
