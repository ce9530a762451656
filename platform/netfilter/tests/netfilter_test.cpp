#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/codesign/CodeSignature.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/netfilter/ConnectIndex.h"
#include "platform/netfilter/FilterEngine.h"
#include "platform/netfilter/NetfilterFlowSource.h"
#include "platform/netfilter/Packet.h"
#include "platform/netfilter/SourceIdentity.h"
#include "platform/codesign/testing/TracedProgram.h"
#include "platform/netfilter/testing/PrivateNetwork.h"
#include "platform/netfilter/testing/Sockets.h"
#include "platform/proc/Child.h"
#include "platform/root/Root.h"
#include "platform/proc/Command.h"
#include "platform/proc/ProcFs.h"
#include "platform/proc/ProcessDescriptor.h"
#include "platform/proc/self/SelfExecutable.h"
#include "platform/testing/Descriptors.h"
#include "platform/testing/Testing.h"

using namespace platform::netfilter;
namespace stdfs = std::filesystem;

namespace {

using platform::testing::receiveDescriptor;
using platform::testing::sendDescriptor;

// A copy of this program started with AG_TEST_CONNECT_INHERITED=<ipv4>:<port> takes a socket on
// its input (a Unix socket: the descriptor it is passed, or a byte to connect the descriptor 3 it
// inherited), connects it and ends with the connect's errno. Started with AG_TEST_PASS_SOCKET=1,
// it makes a socket, passes it on over its input and holds it until its input ends.
// Started with AG_TEST_HOLD=1, it says "h" on its output and holds what it inherited until its
// input ends. Started with AG_TEST_SECOND_THREAD=<port> and AG_TEST_THEN_EXEC=<program>, a second
// thread connects to 127.0.0.2:<port> and passes the socket on over its output, and the moment it
// has, the first starts <program> (with AG_TEST_HOLD=1).
const bool connectsInherited = [] {
  if (const char* port = std::getenv("AG_TEST_SECOND_THREAD")) {
    static std::atomic<bool> handed{false};
    static int socketFd;
    static sockaddr_in target;
    target = netfilter_testing::ipv4Address("127.0.0.2", uint16_t(std::atoi(port)));
    socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    pthread_t second;
    auto body = [](void*) -> void* {
      (void)::connect(socketFd, reinterpret_cast<sockaddr*>(&target), sizeof target);
      if (!sendDescriptor(1, socketFd)) ::_exit(202);
      handed = true;
      return nullptr;
    };
    if (::pthread_create(&second, nullptr, body, nullptr) != 0) ::_exit(201);
    while (!handed.load()) {
    }
    char* program = std::getenv("AG_TEST_THEN_EXEC");
    char path[] = "PATH=/usr/bin:/bin", hold[] = "AG_TEST_HOLD=1";
    char* argv[] = {program, nullptr};
    char* env[] = {path, hold, nullptr};
    ::execve(program, argv, env);
    ::_exit(127);
  }
  if (std::getenv("AG_TEST_HOLD")) {
    if (::write(1, "h", 1) != 1) ::_exit(1);
    char end;
    while (::read(0, &end, 1) > 0) {
    }
    ::_exit(0);
  }
  if (std::getenv("AG_TEST_PASS_SOCKET")) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!sendDescriptor(0, s)) ::_exit(1);
    char end;
    while (::read(0, &end, 1) > 0) {
    }
    ::_exit(0);
  }
  const char* to = std::getenv("AG_TEST_CONNECT_INHERITED");
  if (!to) return false;
  std::string text(to);
  auto colon = text.find(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(text.c_str() + colon + 1)));
  inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
  const auto got = receiveDescriptor(0);
  if (!got.read) ::_exit(254);
  const int fd = got.fd >= 0 ? got.fd : 3;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::_exit(rc == 0 ? 0 : errno);
}();

// A provider whose new-flow verdict the test sets; it records the flows it saw.
class ScriptedProvider : public FilterDataProvider {
 public:
  std::optional<FilterSettings> settings;
  std::atomic<int> verdict{int(NewFlowVerdict::Kind::Allow)};
  // Resumes every flow with this verdict from inside handleNewFlow, before returning pause.
  std::optional<NewFlowVerdict> resumeEarly;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FilterFlowRef> seen;
  // When set: whether each handleNewFlow ran on this queue; and handleNewFlow waits while held.
  std::optional<platform::dispatch::Queue> queue;
  std::vector<bool> onQueue;
  bool held = false;
  // What answersNewFlowsAtOnce says.
  std::atomic<bool> atOnce{false};
  // Flows of this source application are allowed, as the extension passes the maker's programs.
  std::string passes;

  bool answersNewFlowsAtOnce() const override { return atOnce; }

  void startFilter(FilterCompletion completion) override { apply(settings, completion); }
  void stopFilter(StopReason, std::function<void()> completion) override { completion(); }
  NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) override {
    {
      std::unique_lock lock(mu);
      seen.push_back(flow);
      if (queue) onQueue.push_back(queue->isCurrent());
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
    }
    if (resumeEarly) resumeFlow(flow, *resumeEarly);
    if (!passes.empty() && flow->sourceAppIdentifier == passes) return NewFlowVerdict::allowVerdict();
    return NewFlowVerdict{NewFlowVerdict::Kind(verdict.load())};
  }
  bool waitForFlows(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
  }
  FilterFlowRef last() {
    std::lock_guard lock(mu);
    return seen.empty() ? nullptr : seen.back();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  FilterFlowRef at(size_t i) {
    std::lock_guard lock(mu);
    return seen.at(i);
  }
};

// Outcomes as they arrive.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FlowOutcome> got;
  FilterEngine::OutcomeHandler handler() {
    return [this](FlowOutcome o) {
      std::lock_guard lock(mu);
      got.push_back(o);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds t = std::chrono::milliseconds(20000)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return got.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

FilterFlowRef flowTo(const std::string& address, const std::string& port, FlowProtocol protocol = FlowProtocol::TCP,
                     const std::string& host = {}) {
  auto f = std::make_shared<FilterFlow>();
  f->remoteEndpoint = {address, port};
  f->remoteHostname = host;
  f->protocol = protocol;
  return f;
}

FilterRule rule(const std::string& host, const std::string& port, FlowProtocol protocol, FilterAction action) {
  FilterRule r;
  r.networkRule.remoteEndpoint = {host, port};
  r.networkRule.protocol = protocol;
  r.action = action;
  return r;
}

std::shared_ptr<FilterEngine> startedEngine(const std::shared_ptr<ScriptedProvider>& provider,
                                            FilterEngineOptions options = {}) {
  if (!options.resolver) options.resolver = std::make_shared<StaticHostResolver>();
  auto engine = FilterEngine::create(provider, options);
  std::promise<std::optional<platform::Error>> started;
  engine->start([&](std::optional<platform::Error> e) { started.set_value(e); });
  EXPECT_FALSE(started.get_future().get());
  return engine;
}

// An engine with these rules before the provider, whose answer is drop.
std::shared_ptr<FilterEngine> engineWithRules(const std::shared_ptr<ScriptedProvider>& provider,
                                              std::shared_ptr<HostResolver> resolver, std::vector<FilterRule> rules) {
  FilterSettings s;
  s.rules = std::move(rules);
  provider->settings = s;
  provider->verdict = int(NewFlowVerdict::Kind::Drop);
  FilterEngineOptions options;
  options.resolver = std::move(resolver);
  return startedEngine(provider, options);
}

// --- packets -------------------------------------------------------------------------------------

std::vector<uint8_t> ipv4Tcp(uint8_t flags, size_t ihlWords = 5, uint16_t fragment = 0, uint8_t protocol = 6) {
  std::vector<uint8_t> p(ihlWords * 4 + 20, 0);
  p[0] = uint8_t(0x40 | ihlWords);
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[6] = uint8_t(fragment >> 8);
  p[7] = uint8_t(fragment);
  p[9] = protocol;
  uint8_t src[4] = {10, 1, 2, 3}, dst[4] = {127, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint8_t* t = &p[ihlWords * 4];
  t[0] = 0xc3; t[1] = 0x50;  // 50000
  t[2] = 0x01; t[3] = 0xbb;  // 443
  t[12] = 5 << 4;
  t[13] = flags;
  return p;
}

// An IPv6 first packet behind the extension headers given as (type, length in bytes).
std::vector<uint8_t> ipv6Tcp(std::vector<std::pair<uint8_t, size_t>> extensions = {}) {
  size_t chain = 0;
  for (auto& e : extensions) chain += e.second;
  std::vector<uint8_t> p(40 + chain + 20, 0);
  p[0] = 0x60;
  size_t payload = p.size() - 40;
  p[4] = uint8_t(payload >> 8);
  p[5] = uint8_t(payload);
  p[6] = extensions.empty() ? 6 : extensions[0].first;
  p[23] = 1;  // ::1
  p[39] = 1;
  size_t t = 40;
  for (size_t i = 0; i < extensions.size(); ++i) {
    auto [type, length] = extensions[i];
    p[t] = i + 1 < extensions.size() ? extensions[i + 1].first : 6;
    p[t + 1] = uint8_t(type == IPPROTO_AH ? length / 4 - 2 : type == IPPROTO_FRAGMENT ? 0 : length / 8 - 1);
    t += length;
  }
  p[t + 1] = 80;
  p[t + 3] = 80;
  p[t + 12] = 5 << 4;
  p[t + 13] = 0x02;
  return p;
}

// What the queue hands over of a packet: its first copyRange bytes.
std::vector<uint8_t> copied(std::vector<uint8_t> p, size_t copyRange) {
  if (p.size() > copyRange) p.resize(copyRange);
  return p;
}

// A first packet carrying data (Fast Open): its lengths count the data, which is not copied.
std::vector<uint8_t> withData(std::vector<uint8_t> p, size_t bytes) {
  p.resize(p.size() + bytes, 'd');
  if ((p[0] >> 4) == 4) {
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
  } else {
    p[4] = uint8_t((p.size() - 40) >> 8);
    p[5] = uint8_t(p.size() - 40);
  }
  return p;
}

TEST(Packet, ReadsTheFirstPacketOfAConnectionAndRefusesWhatIsNotOne) {
  auto syn = parseTcpPacket(ipv4Tcp(0x02).data(), ipv4Tcp(0x02).size());
  ASSERT_TRUE(syn);
  EXPECT_TRUE(syn->isSyn());
  EXPECT_EQ(syn->sourceText(), "10.1.2.3");
  EXPECT_EQ(syn->destinationText(), "127.0.0.2");
  EXPECT_EQ(syn->sourcePort, 50000);
  EXPECT_EQ(syn->destinationPort, 443);

  // Read from the first 512 bytes, as the queue copies them.
  std::vector<std::pair<uint8_t, size_t>> nineHeaders(9, {IPPROTO_DSTOPTS, 8});
  struct Good {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string destination;
    uint16_t port;
  };
  std::vector<Good> good = {
      {"ipv4 with options", ipv4Tcp(0x02, 6), "127.0.0.2", 443},
      {"ipv4 Fast Open with 1,000 bytes of data", copied(withData(ipv4Tcp(0x02), 1000), 512), "127.0.0.2", 443},
      {"ipv6", ipv6Tcp(), "::1", 80},
      {"ipv6 behind destination options", ipv6Tcp({{IPPROTO_DSTOPTS, 8}}), "::1", 80},
      {"ipv6 behind a first fragment's header", ipv6Tcp({{IPPROTO_FRAGMENT, 8}}), "::1", 80},
      {"ipv6 behind authentication and routing", ipv6Tcp({{IPPROTO_AH, 24}, {IPPROTO_ROUTING, 24}}), "::1", 80},
      {"ipv6 behind nine extension headers", ipv6Tcp(nineHeaders), "::1", 80},
      {"ipv6 Fast Open with 1,000 bytes of data", copied(withData(ipv6Tcp({{IPPROTO_HOPOPTS, 8}}), 1000), 512), "::1",
       80},
  };
  for (auto& g : good) {
    auto r = parseTcpPacket(g.bytes.data(), g.bytes.size());
    ASSERT_TRUE(r) << g.what;
    EXPECT_EQ(r->destinationText(), g.destination) << g.what;
    EXPECT_EQ(r->destinationPort, g.port) << g.what;
    EXPECT_TRUE(r->isSyn()) << g.what;
  }

  auto synAck = parseTcpPacket(ipv4Tcp(0x12).data(), 40);
  ASSERT_TRUE(synAck);
  EXPECT_FALSE(synAck->isSyn()) << "an answer is not a new connection";

  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto truncated = ipv4Tcp(0x02);
  truncated.resize(30);
  auto badIhl = ipv4Tcp(0x02);
  badIhl[0] = 0x43;
  auto shortTotal = ipv4Tcp(0x02);
  shortTotal[3] = 30;
  auto badOffset = ipv4Tcp(0x02);
  badOffset[20 + 12] = 0xf0;
  auto tinyOffset = ipv4Tcp(0x02);
  tinyOffset[20 + 12] = 0x20;
  auto v6short = ipv6Tcp({{IPPROTO_DSTOPTS, 8}});
  v6short[5] = 4;
  auto laterFragment = ipv6Tcp({{IPPROTO_FRAGMENT, 8}});
  laterFragment[40 + 3] = 0x08;  // offset 1
  std::vector<Bad> bad = {
      {"empty", {}},
      {"truncated", truncated},
      {"header length below 20", badIhl},
      {"total length ends within the tcp header", shortTotal},
      {"tcp data offset past the end", badOffset},
      {"tcp data offset below 20", tinyOffset},
      {"a later fragment", ipv4Tcp(0x02, 5, 0x0010)},
      {"a later ipv6 fragment", laterFragment},
      {"udp", ipv4Tcp(0x02, 5, 0, 17)},
      {"ipv6 extension past the payload", v6short},
      {"ipv6 headers past the copied bytes", copied(ipv6Tcp({{IPPROTO_DSTOPTS, 2048}}), 512)},
      {"version 5", {0x50, 0, 0, 0}},
  };
  for (auto& b : bad) EXPECT_FALSE(parseTcpPacket(b.bytes.data(), b.bytes.size())) << b.what;

  // What is left of a refused packet to judge it by: the addresses of a whole IP header.
  auto addresses = readAddresses(badOffset.data(), badOffset.size());
  EXPECT_EQ(addresses.family, AF_INET);
  EXPECT_EQ(addresses.destinationText(), "127.0.0.2");
  auto v6addresses = readAddresses(laterFragment.data(), laterFragment.size());
  EXPECT_EQ(v6addresses.destinationText(), "::1");
  EXPECT_EQ(readAddresses(truncated.data(), 12).family, 0);
}

// --- the engine ----------------------------------------------------------------------------------

TEST(FilterEngine, TheFirstMatchingRuleDecidesAndTheRestGoToTheProvider) {
  auto resolver = std::make_shared<StaticHostResolver>();
  resolver->set("Allowed.Example", {"192.0.2.10", "2001:db8::10"});
  auto provider = std::make_shared<ScriptedProvider>();
  auto engine = engineWithRules(provider, resolver,
                                {rule("allowed.example", "0", FlowProtocol::Any, FilterAction::Allow),
                                 rule("198.51.100.7", "25", FlowProtocol::TCP, FilterAction::Drop),
                                 rule("198.51.100.7", "", FlowProtocol::Any, FilterAction::Allow),
                                 rule("[2001:DB8:0::20]", "0", FlowProtocol::Any, FilterAction::Drop),
                                 rule("", "0", FlowProtocol::UDP, FilterAction::Allow)});

  struct Case {
    const char* what;
    FilterFlowRef flow;
    FlowOutcome outcome;
    bool asked;
  };
  std::vector<Case> cases = {
      {"host rule by a resolved address", flowTo("192.0.2.10", "443"), FlowOutcome::Allow, false},
      {"host rule by an IPv6 address in another spelling", flowTo("2001:0db8:0:0::10", "80"), FlowOutcome::Allow, false},
      {"host rule by the flow's host name, any case", flowTo("203.0.113.1", "80", FlowProtocol::TCP, "ALLOWED.example"),
       FlowOutcome::Allow, false},
      {"a port rule before a broader one", flowTo("198.51.100.7", "25"), FlowOutcome::Drop, false},
      {"the broader rule for other ports", flowTo("198.51.100.7", "26"), FlowOutcome::Allow, false},
      {"a numeric rule in another spelling", flowTo("2001:db8::20", "443"), FlowOutcome::Drop, false},
      {"udp to anywhere", flowTo("203.0.113.9", "53", FlowProtocol::UDP), FlowOutcome::Allow, false},
      {"no rule: the provider", flowTo("203.0.113.9", "443"), FlowOutcome::Drop, true},
      {"an unresolved name matches nothing", flowTo("192.0.2.99", "443", FlowProtocol::TCP, "other.example"),
       FlowOutcome::Drop, true},
  };
  size_t asked = 0;
  for (auto& c : cases) {
    Outcomes out;
    engine->submit(c.flow, out.handler());
    ASSERT_TRUE(out.waitFor(1)) << c.what;
    EXPECT_EQ(out.got[0], c.outcome) << c.what;
    if (c.asked) ++asked;
    EXPECT_TRUE(provider->count() == asked) << c.what;
  }
}

TEST(FilterEngine, AHostRuleMatchesTheAddressesItsNameHasNow) {
  auto resolver = std::make_shared<StaticHostResolver>();
  auto provider = std::make_shared<ScriptedProvider>();
  auto engine = engineWithRules(provider, resolver, {rule("late.example", "0", FlowProtocol::Any, FilterAction::Allow)});
  // The name's answers as they change after the rules were applied: each flow meets the latest.
  struct Step {
    const char* what;
    std::vector<std::string> addresses;
    FlowOutcome outcome;
  };
  std::vector<Step> steps = {
      {"not resolved yet: the provider", {}, FlowOutcome::Drop},
      {"resolved to the flow's address", {"192.0.2.50"}, FlowOutcome::Allow},
      {"moved to another address", {"192.0.2.51"}, FlowOutcome::Drop},
  };
  for (auto& step : steps) {
    if (!step.addresses.empty()) resolver->set("late.example", step.addresses);
    Outcomes out;
    engine->submit(flowTo("192.0.2.50", "443"), out.handler());
    ASSERT_TRUE(out.waitFor(1)) << step.what;
    EXPECT_EQ(out.got[0], step.outcome) << step.what;
    EXPECT_EQ(engine->outcomeWithoutProvider(*flowTo("192.0.2.50", "443")),
              step.outcome == FlowOutcome::Allow ? std::optional<FlowOutcome>(FlowOutcome::Allow) : std::nullopt)
        << step.what;
  }
}

TEST(FilterEngine, APausedFlowWaitsForItsVerdictWhicheverWayItComes) {
  platform::clock::ScopedClock virtualTime(std::make_shared<platform::clock::VirtualClock>());
  auto clock = std::static_pointer_cast<platform::clock::VirtualClock>(platform::clock::current());
  auto provider = std::make_shared<ScriptedProvider>();
  provider->settings = FilterSettings{};
  provider->verdict = int(NewFlowVerdict::Kind::Pause);
  FilterEngineOptions options;
  options.pausedFlowTimeout = std::chrono::seconds(10);
  auto engine = startedEngine(provider, options);

  // Resumed later with drop, then with allow (a second resume changes nothing).
  Outcomes out;
  engine->submit(flowTo("203.0.113.1", "443"), out.handler());
  ASSERT_TRUE(provider->waitForFlows(1));
  ASSERT_TRUE(platform::testing::eventually([&] { return engine->pausedFlowCount() == 1; }));
  EXPECT_EQ(out.count(), 0u) << "paused: no verdict yet";
  provider->resumeFlow(provider->last(), NewFlowVerdict::dropVerdict());
  ASSERT_TRUE(out.waitFor(1));
  provider->resumeFlow(provider->last(), NewFlowVerdict::allowVerdict());
  EXPECT_EQ(out.got, std::vector<FlowOutcome>{FlowOutcome::Drop});

  // Resumed from inside handleNewFlow, before it returned pause.
  provider->resumeEarly = NewFlowVerdict::dropVerdict();
  Outcomes early;
  engine->submit(flowTo("203.0.113.2", "443"), early.handler());
  ASSERT_TRUE(early.waitFor(1));
  EXPECT_EQ(early.got[0], FlowOutcome::Drop);
  provider->resumeEarly.reset();

  // Never resumed: allowed once the time-out has passed, not before.
  Outcomes late;
  engine->submit(flowTo("203.0.113.3", "443"), late.handler());
  ASSERT_TRUE(provider->waitForFlows(3));
  // Its time-out is set once it is paused.
  ASSERT_TRUE(platform::testing::eventually([&] { return engine->pausedFlowCount() == 1; }));
  clock->advance(std::chrono::seconds(5));
  // One paused later has a time-out of its own, counted from its pause.
  Outcomes later;
  engine->submit(flowTo("203.0.113.4", "443"), later.handler());
  ASSERT_TRUE(provider->waitForFlows(4));
  ASSERT_TRUE(platform::testing::eventually([&] { return engine->pausedFlowCount() == 2; }));
  clock->advance(std::chrono::seconds(4));
  EXPECT_FALSE(late.waitFor(1, std::chrono::milliseconds(100)));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(late.waitFor(1));
  EXPECT_EQ(late.got[0], FlowOutcome::Allow);
  EXPECT_EQ(later.count(), 0u) << "paused 5 s after the first: 4 s to go";
  EXPECT_EQ(engine->pausedFlowCount(), 1u);
  clock->advance(std::chrono::seconds(3));
  EXPECT_FALSE(later.waitFor(1, std::chrono::milliseconds(100)));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(later.waitFor(1));
  EXPECT_EQ(later.got[0], FlowOutcome::Allow);
  EXPECT_EQ(engine->pausedFlowCount(), 0u);
}

TEST(FilterEngine, TheProviderIsAskedOnItsQueueAndABusyProviderHoldsNoOtherSubmitter) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->settings = FilterSettings{};
  provider->verdict = int(NewFlowVerdict::Kind::Drop);
  auto engine = startedEngine(provider);
  provider->queue = engine->providerQueue();
  provider->held = true;
  // The first submitter asks the idle provider itself, and waits while the provider answers...
  Outcomes out;
  std::thread first([&] { engine->submit(flowTo("203.0.113.1", "443"), out.handler()); });
  ASSERT_TRUE(provider->waitForFlows(1));
  // ...one that comes meanwhile only leaves its flow for the provider queue.
  std::atomic<bool> returned{false};
  std::thread second([&] {
    engine->submit(flowTo("203.0.113.2", "443"), out.handler());
    returned = true;
  });
  EXPECT_TRUE(platform::testing::eventually([&] { return returned.load(); }, std::chrono::seconds(20)));
  {
    std::lock_guard lock(provider->mu);
    provider->held = false;
  }
  provider->cv.notify_all();
  first.join();
  second.join();
  ASSERT_TRUE(out.waitFor(2));
  EXPECT_EQ(out.got, (std::vector<FlowOutcome>{FlowOutcome::Drop, FlowOutcome::Drop}));
  {
    std::lock_guard lock(provider->mu);
    EXPECT_EQ(provider->onQueue, (std::vector<bool>{true, true})) << "both on the provider queue";
  }
  // A block the engine did not hand over holds the provider queue: a submitter leaves its flow
  // there too, without waiting for that block.
  std::promise<void> started, release;
  engine->providerQueue().async([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  std::atomic<bool> left{false};
  std::thread third([&] {
    engine->submit(flowTo("203.0.113.3", "443"), out.handler());
    left = true;
  });
  EXPECT_TRUE(platform::testing::eventually([&] { return left.load(); }, std::chrono::seconds(20)));
  release.set_value();
  third.join();
  ASSERT_TRUE(out.waitFor(3));
  std::lock_guard lock(provider->mu);
  EXPECT_EQ(provider->onQueue.back(), true);
}

TEST(FilterEngine, FailsOpenWhenTooManyFlowsWaitWhenStoppedAndWithoutSettings) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->settings = FilterSettings{};
  provider->verdict = int(NewFlowVerdict::Kind::Pause);
  FilterEngineOptions options;
  options.maxPausedFlows = 2;
  auto engine = startedEngine(provider, options);
  Outcomes waiting, beyond;
  engine->submit(flowTo("203.0.113.1", "1"), waiting.handler());
  engine->submit(flowTo("203.0.113.1", "2"), waiting.handler());
  engine->submit(flowTo("203.0.113.1", "3"), beyond.handler());
  ASSERT_TRUE(beyond.waitFor(1));
  EXPECT_EQ(beyond.got[0], FlowOutcome::Allow) << "the third flow is not held";
  ASSERT_TRUE(provider->waitForFlows(2));
  EXPECT_EQ(waiting.count(), 0u);
  engine->stop(StopReason::UserInitiated);
  ASSERT_TRUE(waiting.waitFor(2));
  EXPECT_EQ(waiting.got, (std::vector<FlowOutcome>{FlowOutcome::Allow, FlowOutcome::Allow}));

  // An engine whose provider applied nothing allows without asking; a bad port is refused.
  auto bare = std::make_shared<ScriptedProvider>();
  auto unset = startedEngine(bare);
  Outcomes o;
  unset->submit(flowTo("203.0.113.1", "1"), o.handler());
  ASSERT_TRUE(o.waitFor(1));
  EXPECT_EQ(o.got[0], FlowOutcome::Allow);
  EXPECT_TRUE(bare->seen.empty());
  FilterSettings badPort;
  badPort.rules = {rule("x.example", "http", FlowProtocol::Any, FilterAction::Allow)};
  std::optional<platform::Error> error;
  bare->apply(badPort, [&](std::optional<platform::Error> e) { error = e; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kFilterErrorDomain);
}

// --- the source application identity --------------------------------------------------------------

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("agnf-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "vendor");
    stdfs::create_directories(dir / "trusted");
    stdfs::copy_file(std::string(AEGIRON_TEST_PKI) + "/vendor-root.pem", dir / "vendor/vendor-root.pem");
    stdfs::copy_file(std::string(AEGIRON_TEST_PKI) + "/vendor-root.pem", dir / "trusted/vendor-root.pem");
    SourceIdentity::Options o;
    o.trust = platform::codesign::TrustStore((dir / "vendor").string(), (dir / "trusted").string());
    identity = std::make_unique<SourceIdentity>(o);
  }
  void TearDown() override {
    for (auto& c : children) {
      c->kill();
      c->waitForExit();
    }
    stdfs::remove_all(dir);
  }
  // A copy of sleep, signed by signer ("" unsigned), running with env; under the test tracer with
  // its arguments when tracer is given.
  pid_t run(const std::string& name, const std::string& signer, const std::string& identifier,
            std::vector<std::string> extraEnv = {}, std::optional<std::vector<std::string>> tracer = std::nullopt) {
    std::string program = (dir / name).string();
    stdfs::copy_file("/bin/sleep", program, stdfs::copy_options::overwrite_existing);
    if (!signer.empty()) {
      std::string pki = AEGIRON_TEST_PKI;
      platform::codesign::SigningIdentity who{pki + "/" + signer + ".pem", pki + "/" + signer + ".key",
                                              pki + "/" + signer + "-chain.pem"};
      EXPECT_TRUE(platform::codesign::signProgram(program, identifier, who).ok());
    }
    platform::proc::SpawnOptions spawn;
    spawn.path = program;
    spawn.argv = {program, "60"};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    spawn.environment = env;
    if (tracer) {
      traced.push_back(platform::codesign::testing::startTraced(*tracer, spawn.argv, spawn.environment));
      EXPECT_TRUE(traced.back());
      return traced.back() ? traced.back()->pid : -1;
    }
    auto child = platform::proc::Child::spawn(std::move(spawn));
    EXPECT_TRUE(child.ok());
    children.push_back(child.value());
    // The exe link names the copy once the child has executed it.
    const std::string exe = "/proc/" + std::to_string(child.value()->pid()) + "/exe";
    EXPECT_TRUE(platform::testing::eventually([&] {
      std::error_code ec;
      return stdfs::read_symlink(exe, ec).string() == program;
    })) << program << " was not executed";
    return child.value()->pid();
  }
  stdfs::path dir;
  std::unique_ptr<SourceIdentity> identity;
  std::vector<std::shared_ptr<platform::proc::Child>> children;
  std::vector<std::unique_ptr<platform::codesign::testing::TracedProgram>> traced;
};

TEST_F(Identity, IsTheTeamAndIdentifierOfAVerifiedProgramAndNothingElse) {
  struct Case {
    const char* what;
    const char* signer;
    std::vector<std::string> env;
    std::string expected;
    std::optional<std::vector<std::string>> tracer = std::nullopt;
  };
  std::vector<Case> cases = {
      {"the maker's program", "maker", {}, "Q7XW2LM4PZ.com.veltrano.Aegiron"},
      {"another developer's program with the same identifier", "foreign", {}, "K9FRGN2QX5.com.veltrano.Aegiron"},
      {"a signer no anchor vouches for", "rogue-maker", {}, ""},
      {"no signature", "", {}, ""},
      {"the maker's program started with a loader variable", "maker", {"LD_BIND_NOW=1"}, ""},
      {"the maker's program traced from its start and let go unchanged", "maker", {},
       "Q7XW2LM4PZ.com.veltrano.Aegiron", std::vector<std::string>{}},
      {"the maker's program written into by its tracer before it ran", "maker", {}, "",
       std::vector<std::string>{"--rewrite-entry"}},
  };
  int n = 0;
  for (auto& c : cases) {
    pid_t pid = run("prog" + std::to_string(n++), c.signer, "com.veltrano.Aegiron", c.env, c.tracer);
    EXPECT_EQ(identity->identifierOf(pid), c.expected) << c.what;
    EXPECT_EQ(identity->identifierOf(pid), c.expected) << c.what << " (cached)";
  }
  EXPECT_EQ(identity->identifierOf(999999999), "");
}

TEST_F(Identity, AConnectIsCreditedToTheProgramTheKernelSawMakeItOnlyWhileItRunsUnchanged) {
  pid_t pid = run("product", "maker", "com.veltrano.Aegiron");
  auto start = platform::proc::ProcFs().startTime(pid);
  auto exe = platform::proc::ProcFs().executableIdentity(pid);
  ASSERT_TRUE(start && exe);
  const platform::proc::FileIdentity otherFile{exe->device, exe->inode + 1};
  SocketOwners owners;
  struct Case {
    const char* what;
    std::optional<ConnectOwner> owner;
    pid_t pid;
    std::string identifier;
    bool scanned;
  };
  std::vector<Case> cases = {
      {"its only holder, running", ConnectOwner{pid, *start, false, 0, *exe}, pid, "Q7XW2LM4PZ.com.veltrano.Aegiron",
       false},
      {"its only holder, which ran another program's file at the connect", ConnectOwner{pid, *start, false, 0, otherFile},
       pid, "", false},
      {"an ended process whose id another took", ConnectOwner{pid, *start - 1, false, 0, *exe}, 0, "", false},
      // A socket no process holds any more: its holders are looked for, and none is found.
      {"a shared socket", ConnectOwner{pid, *start, true, 0, *exe}, 0, "", true},
      {"a connect the kernel did not see", std::nullopt, 0, "", false},
  };
  for (auto& c : cases) {
    auto credit = creditConnect(SocketInfo{}, c.owner, owners, *identity, nullptr, "/proc");
    EXPECT_EQ(credit.holder.pid, c.pid) << c.what;
    EXPECT_EQ(credit.holder.identifier, c.identifier) << c.what;
    EXPECT_EQ(credit.scanned, c.scanned) << c.what;
  }
  EXPECT_EQ(owners.descriptorReads(), 0u) << "only the shared socket's holders are looked for, and there are none";
  // Once it has ended (and been reaped), the process it was is nobody, though it was looked at
  // a moment ago.
  children.back()->kill();
  children.back()->waitForExit();
  auto credit = creditConnect(SocketInfo{}, ConnectOwner{pid, *start, false, 0, *exe}, owners, *identity, nullptr, "/proc");
  EXPECT_EQ(credit.holder.pid, 0);
  EXPECT_EQ(credit.holder.identifier, "");
}

// --- the real packet path, in a private network ----------------------------------------------------

// Test signing anchors in a folder of their own (the maker's test root, trusted as the vendor's).
struct TestTrust {
  stdfs::path dir = stdfs::temp_directory_path() / ("agnf-trust-" + std::to_string(::getpid()));
  TestTrust() {
    stdfs::create_directories(dir / "vendor");
    stdfs::create_directories(dir / "trusted");
    for (auto* sub : {"vendor", "trusted"})
      stdfs::copy_file(std::string(AEGIRON_TEST_PKI) + "/vendor-root.pem", dir / sub / "vendor-root.pem",
                       stdfs::copy_options::overwrite_existing);
  }
  ~TestTrust() { stdfs::remove_all(dir); }
  platform::codesign::TrustStore store() const {
    return platform::codesign::TrustStore((dir / "vendor").string(), (dir / "trusted").string());
  }
  // A copy of program at name, signed by signer ("maker", "foreign", ...) as identifier.
  std::string signedCopy(const std::string& program, const std::string& name, const std::string& signer,
                         const std::string& identifier) const {
    std::string copy = (dir / name).string();
    stdfs::copy_file(program, copy, stdfs::copy_options::overwrite_existing);
    std::string pki = AEGIRON_TEST_PKI;
    platform::codesign::SigningIdentity who{pki + "/" + signer + ".pem", pki + "/" + signer + ".key",
                                            pki + "/" + signer + "-chain.pem"};
    EXPECT_TRUE(platform::codesign::signProgram(copy, identifier, who).ok());
    return copy;
  }
};

struct Live {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<FilterEngine> engine;
  std::unique_ptr<NetfilterFlowSource> source;

  explicit Live(NetfilterOptions options = {}, FilterSettings settings = {}) {
    provider->settings = settings;
    engine = startedEngine(provider);
    auto s = NetfilterFlowSource::start(engine, options);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().description());
    if (s) source = std::move(s.value());
  }
  // The provider drops every flow it is asked about; atOnce: it says it answers at once.
  void dropEvery(bool atOnce) {
    provider->atOnce = atOnce;
    provider->verdict = int(NewFlowVerdict::Kind::Drop);
  }
};

std::string iptablesRules() {
  auto r = platform::proc::runCommand({"iptables-save"}, std::chrono::milliseconds(20000));
  return r ? r->standardOutput : std::string();
}

TEST(NetfilterLive, DropResetsAtOnceAllowConnectsAndOnlyFirstPacketsAreQueued) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server risky("127.0.0.2"), other("127.0.0.3");
  netfilter_testing::Server udp("127.0.0.2", SOCK_DGRAM);
  FilterSettings settings;
  settings.rules = {rule("127.0.0.3", "0", FlowProtocol::Any, FilterAction::Allow)};
  Live live({}, settings);
  ASSERT_TRUE(live.source);
  EXPECT_NE(iptablesRules().find("-j AGFILTER"), std::string::npos);

  live.provider->verdict = int(NewFlowVerdict::Kind::Drop);
  auto dropped = netfilter_testing::connectTo("127.0.0.2", risky.port);
  EXPECT_EQ(dropped.error, ECONNREFUSED) << "a reset, not a time-out";
  EXPECT_EQ(dropped.retransmits, 0) << "the reset answered the first SYN";
  ASSERT_EQ(live.provider->count(), 1u);
  auto flow = live.provider->last();
  EXPECT_EQ(flow->remoteEndpoint.hostname, "127.0.0.2");
  EXPECT_EQ(flow->remoteEndpoint.port, std::to_string(risky.port));
  EXPECT_EQ(flow->pid, ::getpid()) << "the flow's process is found by its socket";
  EXPECT_EQ(flow->uid, std::optional<uid_t>(0)) << "its socket's user";
  EXPECT_EQ(flow->sourceAppIdentifier, "") << "the test program carries no signature";

  live.provider->verdict = int(NewFlowVerdict::Kind::Allow);
  auto allowed = netfilter_testing::connectTo("127.0.0.2", risky.port);
  ASSERT_EQ(allowed.error, 0);
  // Established traffic never enters the queue: a megabyte back and forth adds no packet.
  auto before = live.source->counters().packets;
  int peer = ::accept(risky.fd, nullptr, nullptr);
  std::string chunk(65536, 'x');
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(::send(allowed.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), ssize_t(chunk.size()));
    size_t got = 0;
    char buf[65536];
    while (got < chunk.size()) {
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got += size_t(n);
    }
  }
  EXPECT_EQ(live.source->counters().packets, before);
  ::close(peer);
  ::close(allowed.fd);

  // A rule's host is never asked about; UDP never enters the queue.
  size_t asked = live.provider->count();
  auto byRule = netfilter_testing::connectTo("127.0.0.3", other.port);
  EXPECT_EQ(byRule.error, 0);
  if (byRule.fd >= 0) ::close(byRule.fd);
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp.port);
  inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  EXPECT_EQ(::sendto(u, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  char b[8];
  EXPECT_EQ(::recv(udp.fd, b, sizeof b, 0), 4);
  ::close(u);
  EXPECT_EQ(live.provider->count(), asked);

  live.source->stop();
  EXPECT_EQ(iptablesRules().find("AGFILTER"), std::string::npos) << "the rules are gone at stop";
}

TEST(NetfilterLive, ARetransmittedFirstPacketTakesItsConnectionsVerdictWithoutASecondQuestion) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server server("127.0.0.2");
  Live live;
  ASSERT_TRUE(live.source);
  live.provider->verdict = int(NewFlowVerdict::Kind::Drop);
  auto waitFor = [](auto pred) { return platform::testing::eventually(pred, std::chrono::seconds(20)); };
  // One connection's first packet, asked about and dropped...
  ASSERT_TRUE(netfilter_testing::sendSyn("127.0.0.1", 40100, "127.0.0.2", server.port));
  ASSERT_TRUE(live.provider->waitForFlows(1));
  ASSERT_TRUE(waitFor([&] { return live.source->counters().dropped == 1; }));
  // ...and the same packet again, as a retransmission: the connection's verdict, no new question.
  ASSERT_TRUE(netfilter_testing::sendSyn("127.0.0.1", 40100, "127.0.0.2", server.port));
  ASSERT_TRUE(waitFor([&] { return live.source->counters().retransmissions == 1; }));
  EXPECT_EQ(live.provider->count(), 1u);
  EXPECT_EQ(live.source->counters().flows, 1u);
  // Another connection is a new flow with a question of its own: on another source port, or on the
  // same ports with another initial sequence number (a socket bound to the port of one just decided).
  ASSERT_TRUE(netfilter_testing::sendSyn("127.0.0.1", 40101, "127.0.0.2", server.port));
  EXPECT_TRUE(live.provider->waitForFlows(2));
  EXPECT_EQ(live.source->counters().flows, 2u);
  live.provider->verdict = int(NewFlowVerdict::Kind::Allow);
  ASSERT_TRUE(netfilter_testing::sendSyn("127.0.0.1", 40100, "127.0.0.2", server.port, 0x0a0b0c0d));
  EXPECT_TRUE(live.provider->waitForFlows(3));
  EXPECT_EQ(live.source->counters().flows, 3u);
  EXPECT_EQ(live.source->counters().retransmissions, 1u);
}

TEST(NetfilterLive, AFirstPacketCarryingDataIsJudgedLikeAnyOther) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server risky("127.0.0.2");
  int on = 1;
  ::setsockopt(risky.fd, IPPROTO_TCP, TCP_FASTOPEN, &on, sizeof on);
  Live live;
  ASSERT_TRUE(live.source);
  live.provider->verdict = int(NewFlowVerdict::Kind::Drop);
  auto refused = netfilter_testing::fastOpenTo("127.0.0.2", risky.port, 1000);
  EXPECT_EQ(refused.error, ECONNREFUSED) << "reset, not let through";
  ASSERT_EQ(live.provider->count(), 1u) << "asked once";
  EXPECT_EQ(live.provider->last()->remoteEndpoint.port, std::to_string(risky.port));
  EXPECT_EQ(live.provider->last()->pid, ::getpid());
  EXPECT_EQ(live.source->counters().unreadable, 0u);
}

TEST(NetfilterLive, ASocketHeldBySeveralProcessesIsCreditedToTheLeastTrusted) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server risky("127.0.0.2");
  TestTrust trust;
  std::string product = trust.signedCopy("/proc/self/exe", "Aegiron", "maker", "com.veltrano.Aegiron");
  NetfilterOptions options;
  options.identity.trust = trust.store();
  Live live(options);
  ASSERT_TRUE(live.source);
  live.provider->verdict = int(NewFlowVerdict::Kind::Drop);

  // A process makes a socket and hands it to the signed product program, which connects it: by
  // inheritance from this (unsigned) program, or passed on by a process started after the
  // product's (unsigned, or another developer's signed program); the other holder keeps its copy,
  // or closes it first.
  std::string foreign = trust.signedCopy("/proc/self/exe", "Tool", "foreign", "com.example.tool");
  enum class Hand { Inherit, PassOnUnsigned, PassOnSigned };
  // Only a shared socket has its holders looked for by their descriptors (when the kernel names
  // connecting processes here).
  struct Case {
    const char* what;
    Hand hand;
    bool otherKeepsIt;
    std::string identifier;
    bool creditedToOther;
    bool shared;
  };
  std::vector<Case> cases = {
      {"inherited from an unsigned parent that keeps it", Hand::Inherit, true, "", true, true},
      {"passed on by an unsigned process that keeps it", Hand::PassOnUnsigned, true, "", true, true},
      {"passed on by another developer's program that keeps it", Hand::PassOnSigned, true, "", false, true},
      {"held by the product program alone", Hand::Inherit, false, "Q7XW2LM4PZ.com.veltrano.Aegiron", false, false},
  };
  const bool indexed = ConnectIndex::open().ok();
  std::string variable = "AG_TEST_CONNECT_INHERITED=127.0.0.2:" + std::to_string(risky.port);
  std::string passVariable = "AG_TEST_PASS_SOCKET=1";
  std::string path = "PATH=/usr/bin:/bin";
  std::vector<char*> productArgv = {product.data(), nullptr}, foreignArgv = {foreign.data(), nullptr};
  std::vector<char*> connectEnv = {path.data(), variable.data(), nullptr};
  std::vector<char*> passEnv = {path.data(), passVariable.data(), nullptr};
  for (auto& c : cases) {
    size_t asked = live.provider->count();
    auto before = live.source->counters();
    int fd = c.hand == Hand::Inherit ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    int link[2], done[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(link[1], 0);
      if (fd >= 0 && fd != 3) {
        ::dup2(fd, 3);
        ::close(fd);
      }
      ::execve(productArgv[0], productArgv.data(), connectEnv.data());
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(link[1]);
    pid_t other = ::getpid();
    if (c.hand == Hand::PassOnUnsigned) {
      // A later process (a higher id than the product's) makes the socket and passes it on.
      other = ::fork();
      if (other == 0) {
        ::close(done[1]);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!sendDescriptor(link[0], s)) ::_exit(1);
        char end;
        (void)!::read(done[0], &end, 1);  // holds the socket until the test is done with it
        ::_exit(0);
      }
    } else if (c.hand == Hand::PassOnSigned) {
      other = ::fork();
      if (other == 0) {
        ::dup2(link[0], 0);
        ::execve(foreignArgv[0], foreignArgv.data(), passEnv.data());
        ::_exit(127);
      }
    } else {
      if (!c.otherKeepsIt) ::close(fd);
      ASSERT_EQ(::write(link[0], "g", 1), 1);
    }
    ASSERT_GT(other, 0);
    // The walk meets the product first (a lower id, or a process looked at lately).
    if (c.hand != Hand::Inherit) { ASSERT_GT(other, child); }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(done[1]);
    ::close(done[0]);
    ::close(link[0]);
    if (c.hand != Hand::Inherit) ::waitpid(other, nullptr, 0);
    if (fd >= 0 && c.otherKeepsIt) ::close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), ECONNREFUSED) << c.what;
    ASSERT_EQ(live.provider->count(), asked + 1) << c.what;
    // Where the kernel cannot name the connecting process, nobody can tell who made the connect.
    EXPECT_EQ(live.provider->last()->sourceAppIdentifier, indexed ? c.identifier : "") << c.what;
    EXPECT_EQ(live.provider->last()->pid, !indexed ? 0 : c.creditedToOther ? other : child) << c.what;
    EXPECT_EQ(live.source->counters().scanned - before.scanned, c.shared && indexed ? 1u : 0u) << c.what;
  }
}

// A connected pair of Unix stream sockets (close-on-exec).
std::array<int, 2> unixPair() {
  std::array<int, 2> pair{-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  return pair;
}

// Why the kernel cannot name connecting processes here, or none when it can.
std::optional<std::string> whyNoConnectIndex() {
  auto probe = ConnectIndex::open();
  if (!probe) return probe.error().description();
  return std::nullopt;
}

TEST(NetfilterLive, AConnectingProcessIsNamedByTheKernelWithoutReadingItsDescriptors) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  if (auto why = whyNoConnectIndex()) GTEST_SKIP() << "the kernel cannot name connecting processes here: " << *why;
  netfilter_testing::Server risky("127.0.0.2");
  constexpr int kDescriptors = 10000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, kDescriptors + 256);
  files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // A listener on the IPv6 loopback.
  int server6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 at6{};
  at6.sin6_family = AF_INET6;
  at6.sin6_addr = in6addr_loopback;
  socklen_t len6 = sizeof at6;
  ASSERT_EQ(::bind(server6, reinterpret_cast<sockaddr*>(&at6), sizeof at6), 0);
  ASSERT_EQ(::listen(server6, 8), 0);
  ASSERT_EQ(::getsockname(server6, reinterpret_cast<sockaddr*>(&at6), &len6), 0);
  // A process with many descriptors connects: the kernel names it, or (the index turned off, as on
  // a machine where the kernel cannot) nobody can tell who made the connect, and no descriptor is
  // read to guess.
  struct Case {
    bool index;
    bool ipv6;
  };
  for (auto [index, ipv6] : {Case{true, false}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string(index ? "named by the kernel" : "not named") + (ipv6 ? ", IPv6" : ", IPv4"));
    NetfilterOptions options;
    options.connectIndex = index;
    Live live(options);
    ASSERT_TRUE(live.source);
    live.provider->verdict = int(NewFlowVerdict::Kind::Drop);
    pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < kDescriptors; ++i)
        if (::open("/dev/null", O_RDONLY) < 0) ::_exit(200);
      if (ipv6) {
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&at6), sizeof at6);
        ::_exit(rc != 0 && errno == ECONNREFUSED ? 0 : 201);
      }
      auto r = netfilter_testing::connectTo("127.0.0.2", risky.port);
      ::_exit(r.error == ECONNREFUSED ? 0 : 201);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(live.provider->count(), 1u);
    EXPECT_EQ(live.provider->last()->pid, index ? child : 0);
    EXPECT_EQ(live.provider->last()->sourceAppIdentifier, "");
    auto counters = live.source->counters();
    EXPECT_EQ(counters.indexed, index ? 1u : 0u);
    EXPECT_EQ(counters.unseen, index ? 0u : 1u);
    EXPECT_EQ(counters.scanned, 0u);
  }
  ::close(server6);
}

TEST(NetfilterLive, AnUnsignedProgramsLaterConnectsAreAskedFromTheQueuesThreadUntilItStartsAnother) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  if (auto why = whyNoConnectIndex()) GTEST_SKIP() << "the kernel cannot name connecting processes here: " << *why;
  netfilter_testing::Server risky("127.0.0.2");
  TestTrust trust;
  std::string product = trust.signedCopy("/proc/self/exe", "Aegiron", "maker", "com.veltrano.Aegiron");
  std::string variable = "AG_TEST_CONNECT_INHERITED=127.0.0.2:" + std::to_string(risky.port);
  std::string path = "PATH=/usr/bin:/bin";
  std::vector<char*> productArgv = {product.data(), nullptr}, env = {path.data(), variable.data(), nullptr};
  NetfilterOptions options;
  options.identity.trust = trust.store();
  // A process of this (unsigned) program connects twice, then starts the maker's signed program
  // (the same process), which connects once more.
  for (bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "a provider that answers at once" : "a provider that may wait");
    Live live(options);
    ASSERT_TRUE(live.source);
    live.dropEvery(atOnce);
    auto go = unixPair();
    pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < 2; ++i)
        if (netfilter_testing::connectTo("127.0.0.2", risky.port).error != ECONNREFUSED) ::_exit(200);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd != 3) {
        ::dup2(fd, 3);
        ::close(fd);
      }
      ::dup2(go[1], 0);
      ::execve(productArgv[0], productArgv.data(), env.data());
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(go[1]);
    ASSERT_EQ(::write(go[0], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(go[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ECONNREFUSED) << "the signed program's connect was judged and dropped";
    ASSERT_EQ(live.provider->count(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(live.provider->at(i)->pid, child) << i;
    EXPECT_EQ(live.provider->at(0)->sourceAppIdentifier, "");
    EXPECT_EQ(live.provider->at(1)->sourceAppIdentifier, "");
    EXPECT_EQ(live.provider->at(2)->sourceAppIdentifier, "Q7XW2LM4PZ.com.veltrano.Aegiron")
        << "another program of the same process is identified afresh";
    auto counters = live.source->counters();
    EXPECT_EQ(counters.atOnce, atOnce ? 1u : 0u) << "the second connect only";
    EXPECT_EQ(counters.indexed, 3u);
    EXPECT_EQ(counters.scanned, 0u);
  }
}

// The kernel's record of a connect names the program that made it: the process's exec count and
// its executable file, and, once that process has started another program (even the same file
// again), says so.
TEST(NetfilterLive, TheKernelsRecordOfAConnectSaysWhetherItsProcessStartedAnotherProgramSince) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  if (auto why = whyNoConnectIndex()) GTEST_SKIP() << "the kernel cannot name connecting processes here: " << *why;
  auto index = ConnectIndex::open();
  ASSERT_TRUE(index.ok());
  netfilter_testing::Server server("127.0.0.2");
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string hold = "AG_TEST_HOLD=1";
  std::vector<char*> argv = {exe, nullptr}, env = {hold.data(), nullptr};
  auto link = unixPair();
  pid_t child = ::fork();
  if (child == 0) {
    sockaddr_in to = netfilter_testing::ipv4Address("127.0.0.2", server.port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || !sendDescriptor(link[1], fd)) ::_exit(201);
    char go;
    if (::read(link[1], &go, 1) != 1) ::_exit(202);
    ::dup2(link[1], 0);
    ::dup2(link[1], 1);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(link[1]);
  const auto got = receiveDescriptor(link[0]);
  ASSERT_TRUE(got.read);
  ASSERT_GE(got.fd, 0);
  const int fd = got.fd;
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len), 0);
  auto owner = index.value()->lookup(cookie);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, child);
  EXPECT_EQ(std::optional<uint64_t>(owner->startTime), platform::proc::ProcFs().startTime(child));
  EXPECT_EQ(std::optional(owner->executable), platform::proc::ProcFs().executableIdentity(child));
  auto process = platform::proc::openProcessDescriptor(child);
  ASSERT_TRUE(process);
  EXPECT_FALSE(index.value()->execSince(*owner, process.get())) << "the program that connected";
  ASSERT_EQ(::write(link[0], "g", 1), 1);
  char said = 0;
  ASSERT_EQ(::read(link[0], &said, 1), 1);
  EXPECT_EQ(std::optional(owner->executable), platform::proc::ProcFs().executableIdentity(child)) << "the same file";
  EXPECT_TRUE(index.value()->execSince(*owner, process.get())) << "started again";
  ::close(fd);
  ::close(link[0]);
  ::waitpid(child, nullptr, 0);
}

// A process of this (unsigned) program connects to a host the judge refuses and then starts the
// maker's signed program (which the judge passes), and the socket reaches another process of
// this program: passed over a Unix socket before the exec, taken with pidfd_getfd after it, or
// connected by a second thread just before the exec. Whenever the packet is judged, the connect
// is an unknown program's: it is asked about and refused, with the kernel's record and without.
TEST(NetfilterLive, AConnectFollowedByAnExecOfASignedProgramStaysTheUnknownProgramsWhateverTheHandOff) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server risky("127.0.0.2");
  TestTrust trust;
  const std::string maker = "Q7XW2LM4PZ.com.veltrano.Aegiron";
  std::string product = trust.signedCopy("/proc/self/exe", "Aegiron", "maker", "com.veltrano.Aegiron");
  std::string hold = "AG_TEST_HOLD=1", path = "PATH=/usr/bin:/bin";
  std::vector<char*> argv = {product.data(), nullptr}, env = {path.data(), hold.data(), nullptr};
  std::string self = platform::proc::selfExecutable().value_or("");
  ASSERT_FALSE(self.empty());
  std::string secondThread = "AG_TEST_SECOND_THREAD=" + std::to_string(risky.port),
              thenExec = "AG_TEST_THEN_EXEC=" + product;
  std::vector<char*> selfArgv = {self.data(), nullptr},
                     secondThreadEnv = {path.data(), secondThread.data(), thenExec.data(), nullptr};
  enum class HandOff { PassedBeforeTheExec, TakenAfterTheExec, FromASecondThread };
  struct Case {
    const char* what;
    HandOff how;
    bool index;
  };
  const bool indexHere = ConnectIndex::open().ok();
  std::vector<Case> cases;
  for (bool index : {true, false}) {
    if (index && !indexHere) continue;
    cases.push_back({"passed to the parent before the exec", HandOff::PassedBeforeTheExec, index});
    cases.push_back({"taken by the parent with pidfd_getfd after the exec", HandOff::TakenAfterTheExec, index});
    cases.push_back({"connected by a second thread just before the exec", HandOff::FromASecondThread, index});
  }
  constexpr int kTries = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.index ? ", the kernel naming connecting processes" : ", without"));
    NetfilterOptions options;
    options.identity.trust = trust.store();
    options.connectIndex = c.index;
    Live live(options);
    ASSERT_TRUE(live.source);
    live.dropEvery(true);
    live.provider->passes = maker;
    int connected = 0;
    for (int i = 0; i < kTries; ++i) {
      auto link = unixPair();
      pid_t child = ::fork();
      if (child == 0) {
        sockaddr_in to = netfilter_testing::ipv4Address("127.0.0.2", risky.port);
        int flags = SOCK_STREAM | SOCK_NONBLOCK | (c.how == HandOff::TakenAfterTheExec ? 0 : SOCK_CLOEXEC);
        int fd = ::socket(AF_INET, flags, 0);
        if (c.how == HandOff::TakenAfterTheExec && fd != 3) {
          ::dup2(fd, 3);
          ::close(fd);
          fd = 3;
        }
        ::dup2(link[1], 0);
        ::dup2(link[1], 1);
        if (c.how == HandOff::FromASecondThread) {
          // A fresh process of this program (a forked one may not start threads safely) does it.
          ::execve(self.data(), selfArgv.data(), secondThreadEnv.data());
          ::_exit(127);
        } else {
          (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
          if (c.how == HandOff::PassedBeforeTheExec && !sendDescriptor(1, fd)) ::_exit(202);
        }
        ::execve(argv[0], argv.data(), env.data());
        ::_exit(127);
      }
      ASSERT_GT(child, 0);
      ::close(link[1]);
      int fd = -1;
      if (c.how != HandOff::TakenAfterTheExec) {
        const auto got = receiveDescriptor(link[0]);
        ASSERT_TRUE(got.read);
        ASSERT_GE(got.fd, 0);
        fd = got.fd;
      }
      char said = 0;
      ASSERT_EQ(::read(link[0], &said, 1), 1) << "the signed program runs";
      ASSERT_EQ(said, 'h');
      if (c.how == HandOff::TakenAfterTheExec) {
        auto process = platform::proc::openProcessDescriptor(child);
        ASSERT_TRUE(process);
        fd = int(::syscall(SYS_pidfd_getfd, process.get(), 3, 0));
        ASSERT_GE(fd, 0) << std::strerror(errno);
      }
      pollfd p{fd, POLLOUT, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1);
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      connected += error == 0;
      EXPECT_TRUE(error == 0 || error == ECONNREFUSED) << std::strerror(error);
      ::close(fd);
      ::close(link[0]);
      ::waitpid(child, nullptr, 0);
    }
    risky.drain();
    EXPECT_EQ(connected, 0);
    ASSERT_EQ(live.provider->count(), size_t(kTries)) << "every try asked";
    for (size_t i = 0; i < size_t(kTries); ++i) EXPECT_EQ(live.provider->at(i)->sourceAppIdentifier, "") << i;
  }
}

TEST(NetfilterLive, AConnectWhoseProcessEndedBeforeItsPacketWasReadIsNobodysThoughItsProgramIsKnown) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  if (auto why = whyNoConnectIndex()) GTEST_SKIP() << "the kernel cannot name connecting processes here: " << *why;
  netfilter_testing::Server risky("127.0.0.2");
  Live live;
  ASSERT_TRUE(live.source);
  live.dropEvery(true);
  // A process of this (unsigned) program connects once (its program becomes known), then again
  // while the provider holds the queue's thread, and a third time; it passes the third socket on
  // (so that it outlives it) and ends before that connect's packet is read.
  auto link = unixPair();
  pid_t child = ::fork();
  if (child == 0) {
    if (netfilter_testing::connectTo("127.0.0.2", risky.port).error != ECONNREFUSED) ::_exit(200);
    char go;
    if (::read(link[1], &go, 1) != 1) ::_exit(201);
    sockaddr_in to = netfilter_testing::ipv4Address("127.0.0.2", risky.port);
    int second = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(second, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (::read(link[1], &go, 1) != 1) ::_exit(201);
    int third = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(third, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::_exit(sendDescriptor(link[1], third) ? 0 : 202);
  }
  ASSERT_GT(child, 0);
  ::close(link[1]);
  ASSERT_TRUE(live.provider->waitForFlows(1));
  // The engine asks the provider on the packet queue's thread only while the provider's queue is
  // idle (nothing queued, running or still being drained); on a busy machine the first flow's block
  // may not have left it yet: wait until it has, so that the second connect is asked on, and holds,
  // the packet queue's thread.
  ASSERT_TRUE(platform::testing::eventually([&] { return live.engine->providerQueue().runIfIdle([] {}); },
                                            std::chrono::seconds(20)));
  {
    std::lock_guard lock(live.provider->mu);
    live.provider->held = true;
  }
  ASSERT_EQ(::write(link[0], "g", 1), 1);
  ASSERT_TRUE(live.provider->waitForFlows(2)) << "the second connect holds the queue's thread";
  ASSERT_EQ(live.source->counters().atOnce, 1u) << "the second connect is asked at once";
  ASSERT_EQ(::write(link[0], "g", 1), 1);
  const auto got = receiveDescriptor(link[0]);
  ASSERT_TRUE(got.read);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  {
    std::lock_guard lock(live.provider->mu);
    live.provider->held = false;
  }
  live.provider->cv.notify_all();
  ASSERT_TRUE(live.provider->waitForFlows(3));
  EXPECT_EQ(live.provider->at(1)->pid, child);
  EXPECT_EQ(live.provider->at(2)->pid, 0) << "an ended process is nobody's";
  EXPECT_EQ(live.source->counters().atOnce, 1u);
  if (got.fd >= 0) ::close(got.fd);
  ::close(link[0]);
}

// Started by the test below in a pid namespace of its own: the kernel's ids of connecting
// processes mean nothing there, so nobody can tell who made a connect: its flow is an unknown
// program's, of no process, and no descriptor is read. The filter says so once.
TEST(NetfilterRun, JudgesFlowsAsAnUnknownProgramsWhereTheKernelCannotNameConnectingProcesses) {
  if (!std::getenv("AG_TEST_OTHER_PID_NAMESPACE")) GTEST_SKIP() << "a run the fallback test starts";
  ASSERT_EQ(::getpid(), 1);
  netfilter_testing::Server risky("127.0.0.2");
  platform::log::Capture log;
  Live live;
  ASSERT_TRUE(live.source);
  live.provider->verdict = int(NewFlowVerdict::Kind::Drop);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(netfilter_testing::connectTo("127.0.0.2", risky.port).error, ECONNREFUSED);
  ASSERT_EQ(live.provider->count(), 2u);
  EXPECT_EQ(live.provider->last()->pid, 0);
  EXPECT_EQ(live.source->counters().unseen, 2u);
  EXPECT_EQ(live.source->counters().scanned, 0u);
  EXPECT_EQ(live.source->counters().indexed, 0u);
  const std::string said = "the kernel cannot name connecting processes here";
  ASSERT_TRUE(platform::testing::eventually([&] { return log.contains(said); }, std::chrono::seconds(20)));
  int lines = 0;
  for (auto& l : log.lines()) lines += l.find(said) != std::string::npos;
  EXPECT_EQ(lines, 1);
}

TEST(NetfilterLive, WhereTheKernelCannotNameAConnectingProcessItsFlowIsAnUnknownPrograms) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  platform::proc::SpawnOptions spawn;
  spawn.path = "unshare";
  spawn.argv = {"unshare", "--pid", "--fork", "--mount-proc", "--", exe,
                "--gtest_filter=NetfilterRun.JudgesFlowsAsAnUnknownProgramsWhereTheKernelCannotNameConnectingProcesses"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("AG_TEST_OTHER_PID_NAMESPACE=1");
  spawn.environment = env;
  spawn.stdoutMode = platform::proc::Stdio::Pipe;
  auto run = platform::proc::Child::spawn(std::move(spawn));
  ASSERT_TRUE(run.ok());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(run.value()->stdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  auto end = run.value()->waitForExit();
  EXPECT_TRUE(end.exited() && end.status == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Non-blocking connects to address:port, as many as count.
std::vector<int> connectMany(const std::string& address, uint16_t port, int count) {
  std::vector<int> fds;
  sockaddr_in a = netfilter_testing::ipv4Address(address, port);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  return fds;
}

// How the connects of fds ended (each looked at until it has, or until the deadline), closing them.
struct Ends {
  int connected = 0, refused = 0, other = 0;
};
Ends endsOf(std::vector<int>& fds, std::chrono::seconds deadline = std::chrono::seconds(120),
            const std::function<void()>& meanwhile = {}) {
  Ends ends;
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLOUT, 0});
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
    if (meanwhile) meanwhile();
    if (::poll(waiting.data(), waiting.size(), meanwhile ? 5 : 1000) < 0) break;
    std::vector<pollfd> still;
    for (auto& p : waiting) {
      if (!p.revents) {
        still.push_back({p.fd, POLLOUT, 0});
        continue;
      }
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      ++(error == 0 ? ends.connected : error == ECONNREFUSED ? ends.refused : ends.other);
      ::close(p.fd);
    }
    waiting.swap(still);
  }
  ends.other += int(waiting.size());
  for (auto& p : waiting) ::close(p.fd);
  fds.clear();
  return ends;
}

// Started with AG_TEST_BURST=<port>:<count>, a copy of this program makes count connects to
// 127.0.0.2:<port> at once and writes how they ended (Ends) on its output.
const bool connectsInBurst = [] {
  const char* burst = std::getenv("AG_TEST_BURST");
  if (!burst) return false;
  const char* colon = std::strchr(burst, ':');
  if (!colon) ::_exit(200);
  auto fds = connectMany("127.0.0.2", uint16_t(std::atoi(burst)), std::atoi(colon + 1));
  Ends ends = endsOf(fds);
  ::_exit(::write(1, &ends, sizeof ends) == sizeof ends ? 0 : 201);
}();

void allowFiles(rlim_t n) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, n);
  files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

TEST(NetfilterLive, PastItsUsersBoundAConnectWaitsForItsRetryAnotherUsersIsAskedAndAnEndedProcessesIsDropped) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  // The engine's own time-out never passes here: whatever settles a flow, it is not that.
  platform::clock::ScopedClock virtualTime(std::make_shared<platform::clock::VirtualClock>());
  netfilter_testing::Server risky("127.0.0.2");
  NetfilterOptions options;
  options.maxWaitingPerUser = 16;
  Live live(options);
  ASSERT_TRUE(live.source);
  live.provider->verdict = int(NewFlowVerdict::Kind::Pause);
  const uint32_t limit = options.maxWaitingPerUser;

  // Half as many again as the bound at once while the judge is slow: past it they wait.
  auto fds = connectMany("127.0.0.2", risky.port, int(limit + limit / 2));
  ASSERT_TRUE(live.provider->waitForFlows(limit));
  ASSERT_TRUE(platform::testing::eventually([&] { return live.source->counters().overLimit >= limit / 2; },
                                            std::chrono::seconds(20)));
  EXPECT_EQ(live.provider->count(), limit);
  std::vector<pollfd> all;
  for (int fd : fds) all.push_back({fd, POLLOUT, 0});
  EXPECT_EQ(::poll(all.data(), all.size(), 0), 0) << "none refused, none through";

  // Another user's connect meanwhile is asked at once.
  pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(1234) != 0 || ::setuid(1234) != 0) ::_exit(200);
    ::_exit(netfilter_testing::connectTo("127.0.0.2", risky.port).error);
  }
  ASSERT_TRUE(live.provider->waitForFlows(limit + 1));
  EXPECT_EQ(live.provider->last()->uid, std::optional<uid_t>(1234));
  live.provider->resumeFlow(live.provider->last(), NewFlowVerdict::dropVerdict());
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ECONNREFUSED) << status;

  // The judge refuses each as it comes; those that waited come back with their retries.
  size_t resumed = 0;
  auto judge = [&] {
    std::lock_guard lock(live.provider->mu);
    for (; resumed < live.provider->seen.size(); ++resumed)
      if (resumed != limit) live.provider->resumeFlow(live.provider->seen[resumed], NewFlowVerdict::dropVerdict());
  };
  auto ends = endsOf(fds, std::chrono::seconds(120), judge);
  EXPECT_EQ(ends.connected, 0);
  EXPECT_EQ(ends.refused, int(limit + limit / 2));
  EXPECT_EQ(live.provider->count(), limit + limit / 2 + 1) << "each asked once";

  // A connect held for its verdict whose process is killed: dropped without waiting for an answer.
  size_t asked = live.provider->count();
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = netfilter_testing::ipv4Address("127.0.0.2", risky.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::_exit(0);
  }
  ASSERT_TRUE(live.provider->waitForFlows(asked + 1));
  EXPECT_EQ(live.provider->last()->pid, child);
  auto before = live.source->counters();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(platform::testing::eventually([&] { return live.source->counters().orphaned == 1; },
                                            std::chrono::seconds(20)));
  EXPECT_EQ(live.source->counters().dropped, before.dropped + 1);
  EXPECT_EQ(live.source->counters().allowed, before.allowed);
}

// Several processes connecting to a refused host at once, more than the kernel's queue holds:
// none gets through unasked.
TEST(NetfilterLive, NoBurstOfSeveralProcessesGetsThroughToARefusedHost) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server risky("127.0.0.2");
  ::listen(risky.fd, 4096);
  constexpr int kProcesses = 4, kConnects = 2000;
  ASSERT_NO_FATAL_FAILURE(allowFiles(kConnects + 256));
  Live live;
  ASSERT_TRUE(live.source);
  live.dropEvery(true);
  std::string self = platform::proc::selfExecutable().value_or("");
  ASSERT_FALSE(self.empty());
  std::string burst = "AG_TEST_BURST=" + std::to_string(risky.port) + ":" + std::to_string(kConnects);
  std::vector<char*> selfArgv = {self.data(), nullptr}, burstEnv = {burst.data(), nullptr};
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
      // A fresh process of this program connects (a forked one may not allocate safely).
      ::dup2(out[1], 1);
      ::execve(self.data(), selfArgv.data(), burstEnv.data());
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(out[1]);
    children.emplace_back(child, out[0]);
  }
  Ends all;
  for (auto& [child, out] : children) {
    Ends ends;
    EXPECT_EQ(::read(out, &ends, sizeof ends), ssize_t(sizeof ends));
    ::close(out);
    ::waitpid(child, nullptr, 0);
    all.connected += ends.connected;
    all.refused += ends.refused;
    all.other += ends.other;
  }
  risky.drain();
  EXPECT_EQ(all.connected, 0);
  EXPECT_EQ(all.refused, kProcesses * kConnects);
}

// A burst to a host the judge allows, beyond its user's bound while the judge is slow: the
// connects past the bound wait for their retries, and none is refused.
TEST(NetfilterLive, ABurstToAnAllowedHostWaitsPastItsUsersBoundAndIsNeverRefused) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server allowed("127.0.0.2");
  ::listen(allowed.fd, 4096);
  constexpr int kConnects = 2000;
  ASSERT_NO_FATAL_FAILURE(allowFiles(kConnects + 256));
  Live live;
  ASSERT_TRUE(live.source);
  live.provider->verdict = int(NewFlowVerdict::Kind::Pause);
  auto fds = connectMany("127.0.0.2", allowed.port, kConnects);
  size_t resumed = 0;
  auto judge = [&] {
    {
      std::lock_guard lock(live.provider->mu);
      for (; resumed < live.provider->seen.size(); ++resumed)
        live.provider->resumeFlow(live.provider->seen[resumed], NewFlowVerdict::allowVerdict());
    }
    allowed.drain();
  };
  auto ends = endsOf(fds, std::chrono::seconds(120), judge);
  EXPECT_EQ(ends.refused, 0);
  EXPECT_EQ(ends.connected, kConnects);
}

// Started by the test below in its private network: a run that holds the rules until it is killed.
TEST(NetfilterRun, HoldsTheRulesUntilKilled) {
  if (!std::getenv("AG_TEST_RUN_HOLDS_RULES")) GTEST_SKIP() << "a run the rule tests start";
  Live live;
  ASSERT_TRUE(live.source);
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

// The processes that pid started and that still run.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& task : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

// The rules' lock files in the root's run folder.
std::vector<std::string> ruleLocks() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : stdfs::directory_iterator(platform::root::runPath(), ec))
    if (e.path().filename().string().rfind("aegiron-netfilter-", 0) == 0) out.push_back(e.path().string());
  return out;
}

bool rulesComplete() { return iptablesRules().find("-A OUTPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -j AGFILTER") != std::string::npos &&
                              iptablesRules().find("-j NFQUEUE --queue-num 4711") != std::string::npos; }

TEST(NetfilterLive, ARunStartedAfterAKilledOneKeepsItsRulesAndPutsBackRulesRemovedUnderIt) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  // The runs' locks live in the run folder of their root and go with the rules.
  platform::testing::TempDir root;
  platform::root::ScopedRoot scopedRoot(root.path());
  platform::proc::SpawnOptions spawn;
  spawn.path = "/proc/self/exe";
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  spawn.argv = {exe, "--gtest_filter=NetfilterRun.HoldsTheRulesUntilKilled"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("AG_TEST_RUN_HOLDS_RULES=1");
  env.push_back("AEGIRON_ROOT=" + root.path());
  spawn.environment = env;
  spawn.stdinMode = platform::proc::Stdio::Pipe;
  spawn.stdoutMode = platform::proc::Stdio::Pipe;
  auto earlier = platform::proc::Child::spawn(std::move(spawn));
  ASSERT_TRUE(earlier.ok());
  std::string out;
  char buf[256];
  while (out.find("ready") == std::string::npos) {
    ssize_t n = ::read(earlier.value()->stdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, size_t(n));
  }
  ASSERT_TRUE(rulesComplete());
  EXPECT_EQ(ruleLocks().size(), 1u);
  auto keepers = childrenOf(earlier.value()->pid());
  ASSERT_FALSE(keepers.empty()) << "the earlier run's keeper";

  // Killed, and a new run at once, before the killed run's keeper (held still meanwhile) has
  // removed that run's rules.
  for (pid_t k : keepers) ::kill(k, SIGSTOP);
  earlier.value()->kill();
  earlier.value()->waitForExit();
  NetfilterOptions options;
  options.ruleCheckInterval = std::chrono::hours(1);
  auto starting = std::async(std::launch::async, [&] { return std::make_unique<Live>(options); });
  // A new run that does not wait for the keeper would be done by now.
  starting.wait_for(std::chrono::seconds(2));
  for (pid_t k : keepers) ::kill(k, SIGCONT);
  auto live = starting.get();
  ASSERT_TRUE(live->source);
  ASSERT_TRUE(platform::testing::eventually(
      [&] {
        for (pid_t k : keepers)
          if (stdfs::exists("/proc/" + std::to_string(k))) return false;
        return true;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(rulesComplete()) << "the keeper removed only the killed run's rules\n" << iptablesRules();
  EXPECT_EQ(ruleLocks().size(), 1u) << "the new run's lock, the keeper's gone with it";
  live->source->stop();
  EXPECT_EQ(iptablesRules().find("AGFILTER"), std::string::npos);
  EXPECT_TRUE(ruleLocks().empty());

  // Rules removed from under a running source are put back.
  options.ruleCheckInterval = std::chrono::milliseconds(100);
  Live watched(options);
  ASSERT_TRUE(watched.source);
  auto removed = platform::proc::runCommand({"iptables", "-w", "-F", "AGFILTER"}, std::chrono::milliseconds(20000));
  ASSERT_TRUE(removed && removed->succeeded());
  EXPECT_TRUE(platform::testing::eventually([&] { return watched.source->counters().rulesRestored >= 1; },
                                            std::chrono::seconds(20)));
  EXPECT_TRUE(rulesComplete()) << iptablesRules();
}

// A root rule inserted ahead of the filter's jump (one that accepts every TCP packet) would let
// connections pass unjudged: the rule check puts the jump first again, and says so.
TEST(NetfilterLive, TheJumpIsPutFirstAgainWhenARuleIsInsertedAheadOfIt) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server risky("127.0.0.2");
  NetfilterOptions options;
  options.ruleCheckInterval = std::chrono::milliseconds(100);
  platform::log::Capture log;
  Live live(options);
  ASSERT_TRUE(live.source);
  live.provider->verdict = int(NewFlowVerdict::Kind::Drop);
  auto inserted = platform::proc::runCommand({"iptables", "-w", "-I", "OUTPUT", "-p", "tcp", "-j", "ACCEPT"},
                                             std::chrono::milliseconds(20000));
  ASSERT_TRUE(inserted && inserted->succeeded());
  ASSERT_TRUE(platform::testing::eventually([&] { return live.source->counters().rulesRestored >= 1; },
                                            std::chrono::seconds(20)));
  auto rules = iptablesRules();
  auto jump = rules.find("-A OUTPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -j AGFILTER");
  ASSERT_NE(jump, std::string::npos) << rules;
  EXPECT_EQ(rules.find("-A OUTPUT "), jump) << "first\n" << rules;
  EXPECT_NE(rules.find("-A OUTPUT -p tcp -j ACCEPT"), std::string::npos) << "the other rule stays, behind it";
  EXPECT_TRUE(log.contains("a rule was put ahead of the jump to AGFILTER"));
  EXPECT_EQ(netfilter_testing::connectTo("127.0.0.2", risky.port).error, ECONNREFUSED);
}

TEST(NetfilterLive, AHeldConnectWaitsForItsVerdictAConnectFindingTheQueueFullWaitsToBeAskedAndAStopLetsThrough) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server server("127.0.0.2");
  NetfilterOptions options;
  options.maxQueueLength = 1;
  platform::log::Capture log;
  Live live(options);
  ASSERT_TRUE(live.source);
  live.provider->verdict = int(NewFlowVerdict::Kind::Pause);

  // The first connect is held while its flow is paused...
  std::atomic<int> heldError{-1};
  std::thread held([&] {
    auto r = netfilter_testing::connectTo("127.0.0.2", server.port, std::chrono::milliseconds(30000));
    heldError = r.error;
    if (r.fd >= 0) ::close(r.fd);
  });
  ASSERT_TRUE(live.provider->waitForFlows(1));
  // ...and with the queue full, the next one does not pass: the kernel drops its first packet, and
  // it is asked about when it comes again after the first is decided.
  std::atomic<int> nextError{-1};
  std::thread next([&] {
    auto r = netfilter_testing::connectTo("127.0.0.2", server.port, std::chrono::milliseconds(30000));
    nextError = r.error;
    if (r.fd >= 0) ::close(r.fd);
  });
  ASSERT_TRUE(platform::testing::eventually([&] { return live.source->counters().queueFull >= 1; },
                                            std::chrono::seconds(20)));
  EXPECT_EQ(nextError.load(), -1) << "waits";
  EXPECT_EQ(live.provider->count(), 1u);
  EXPECT_EQ(heldError.load(), -1) << "still held";
  live.provider->resumeFlow(live.provider->at(0), NewFlowVerdict::allowVerdict());
  held.join();
  EXPECT_EQ(heldError.load(), 0);
  ASSERT_TRUE(live.provider->waitForFlows(2)) << "asked once it came again";
  live.provider->resumeFlow(live.provider->at(1), NewFlowVerdict::dropVerdict());
  next.join();
  EXPECT_EQ(nextError.load(), ECONNREFUSED);
  EXPECT_TRUE(log.contains("the kernel's queue was full"));

  // Stopping lets a held connect through.
  std::atomic<int> secondError{-1};
  std::thread second([&] {
    auto r = netfilter_testing::connectTo("127.0.0.2", server.port, std::chrono::milliseconds(30000));
    secondError = r.error;
    if (r.fd >= 0) ::close(r.fd);
  });
  size_t n = live.provider->count();
  ASSERT_TRUE(live.provider->waitForFlows(n + 1));
  live.source->stop();
  second.join();
  EXPECT_EQ(secondError.load(), 0);
}

}  // namespace
