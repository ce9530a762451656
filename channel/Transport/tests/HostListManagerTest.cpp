// The endpoint list of a centre: its order, failover, the pushed IP lists with their file and
// acknowledgements, and when the IPv4 report goes out. The centre is real; its certifier, VID and
// push manager are the core tests' fakes, and nothing is sent (the main run loop does not turn).
#include <gtest/gtest.h>

#include "channel/Core/testing/ChannelTesting.h"
#include "channel/Core/tests/CoreTestSupport.h"
#include "channel/Transport/ZULPelagonHostListManager.h"
#include "channel/Transport/ZULPelagonNetworkRequest.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "channel/Wire/ZUL_MBase.h"
#include "platform/log/Log.h"
#include "platform/net/UrlSession/UrlError.h"

namespace {

using coretest::pump;
using Bytes = std::vector<uint8_t>;

// Both end in a slash because the tests compare them with absoluteString() character by character.
constexpr const char* kGateway = "https://gateway.test/";
constexpr const char* kIPv4 = "https://v4.test/";

std::vector<std::string> texts(const std::vector<platform::net::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.absoluteString());
  return out;
}

platform::Array array(std::initializer_list<const char*> items) {
  platform::Array a;
  for (const char* s : items) a.emplace_back(s);
  return a;
}

// A test sets the configuration and, where needed, a stored list, then calls make() to build the
// centre. Members are destroyed in reverse order, so the clock, configuration and certifier
// outlive the centre and the manager that use them.
struct HostListTest : ::testing::Test {
  channeltest::TestRoot root;
  std::shared_ptr<platform::clock::VirtualClock> clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scopedClock{clock};
  ZULPelagonCenterConfiguration config;
  coretest::FakeServer server;  // its key lets envelopes be built; nothing reaches it
  std::shared_ptr<coretest::FakeCertifier> certifier = std::make_shared<coretest::FakeCertifier>();
  std::shared_ptr<ZULPelagonHostListManager> hostList;
  std::shared_ptr<ZULPelagonCenter> center;
  // Raised before each push, so two pushes within one test never share an ID.
  int64_t pushIDs = 0;

  void SetUp() override {
    channeltest::setOnline(true);
    pump();
    config.setHTTPURL(kGateway);
    config.setHTTPURL_IPv4(kIPv4);
    config.setRequiresProtectedTraffic(false);
    config.setProductID(135);
    server.key.configure(config);
  }
  // Pumping on both sides of the reset runs the blocks still queued for the main queue, so that
  // they do not run during the next test.
  void TearDown() override {
    pump();
    center.reset();
    pump();
  }

  // The suffix comes from the product ID 135 set in SetUp; with another one the tests would look
  // at a different file from the manager's.
  std::string filePath() const { return ZULPelagonHostListManager::hostListFilePath("_135"); }

  // Call it after store() and after the configuration changes, since the manager takes up the
  // stored list while it is built. The factory also keeps the manager in hostList, which lets the
  // tests call it directly.
  void make() {
    ZULPelagonCenterComponents c;
    c.GUIDCertifier = [this](ZULPelagonCenter&) { return certifier; };
    c.VIDCertifier = [](ZULPelagonCenter&) { return std::make_shared<coretest::FakeVID>(); };
    c.pushManager = [](ZULPelagonCenter&) { return std::make_shared<coretest::FakePushManager>(); };
    c.hostListManager = [this](ZULPelagonCenter& centre) {
      hostList = ZULPelagonHostListManager::initWithPelagonCenter(centre);
      return hostList;
    };
    center = ZULPelagonCenter::create(config, c);
    pump();
  }

  // Gets a transport without sending it. The call still has a side effect: it may post the IPv4
  // report, which then appears as command 993 after the next pump.
  std::shared_ptr<ZULPelagonNetworkRequest> transport(const ZULOCPelagonCmdSettings* settings = nullptr) {
    return std::dynamic_pointer_cast<ZULPelagonNetworkRequest>(hostList->generateNetworkRequestWithCmdSettings(settings));
  }
  std::string current() const { return hostList->currentHTTPURL() ? hostList->currentHTTPURL()->absoluteString() : ""; }

  // The commands queued or in flight on the centre, in order.
  std::vector<std::pair<int32_t, Bytes>> commands() const {
    std::vector<std::pair<int32_t, Bytes>> out;
    auto add = [&](const std::shared_ptr<ZULPelagonBaseTask>& t) {
      if (!t) return;
      for (const auto& d : t->pelagonDataArray()) out.emplace_back(d->clientTessik().cmd, d->clientTessik().body);
    };
    // A command may be running, waiting or still in the task being filled. Looking in all three
    // places lets a test count it without knowing how far the centre has taken it.
    for (auto& t : center->runQueue()) add(t);
    for (auto& t : center->waitQueue()) add(t);
    add(center->growingTask());
    return out;
  }
  int count(int32_t cmd) const {
    int n = 0;
    // The comparison adds 1 or 0, so commands merged into one task are still counted one by one.
    for (auto& c : commands()) n += c.first == cmd;
    return n;
  }
  // The transport of the running task that carries cmd.
  std::shared_ptr<ZULPelagonNetworkRequest> transportOf(int32_t cmd) const {
    // Only running tasks are searched, so a command that is still waiting gives null and the
    // caller has to check for it.
    for (auto& t : center->runQueue())
      for (const auto& d : t->pelagonDataArray())
        if (d->clientTessik().cmd == cmd) return std::dynamic_pointer_cast<ZULPelagonNetworkRequest>(t->networkRequest());
    return nullptr;
  }

  // A push as the push manager posts it in the process.
  void push(int32_t cmd, const Bytes& body) {
    MZULPelagon::SCTessik item;
    item.cmd = cmd;
    item.body = body;
    item.push.pushID = ++pushIDs;
    // The data object stands for no request of the client, hence the zero command, the empty body
    // and the empty delegate; handleSS fills in the pushed item.
    auto data = std::make_shared<ZULPelagonData>(0, Bytes(), std::weak_ptr<ZULPelagonDataDelegate>());
    data->handleSS(item);
    platform::notify::NotificationCenter::defaultCenter().post(
        std::string(kZULPelagonDidReceivePushDataNotification), {},
        platform::Dictionary{{platform::Value(kZULPelagonNotificationPelagonDataKey), platform::Value(platform::ObjectRef(data))}});
    // Lets the work that the push has queued finish, so the test can check file, list and
    // acknowledgements straight away.
    pump();
  }

  // Leaves a list file as an earlier run would have, so it has to come before make(). A failed
  // ASSERT here leaves only this helper; the test itself goes on.
  void store(std::string_view key, platform::Dictionary lists) {
    DornUserDefaults file(filePath());
    file.setObject(platform::Value(std::move(lists)), key);
    ASSERT_TRUE(file.synchronize());
  }
};

// Each case stores a list, builds a fresh centre and compares the complete order: the configured
// endpoints first, then the pushed addresses as plain-HTTP URLs. The first entry must also be the
// current and the main endpoint.
TEST_F(HostListTest, EndpointOrder) {
  struct Case {
    const char* name;
    bool gateway, ipv4, online, protectedTraffic;
    std::string key;
    platform::Dictionary lists;
    std::vector<std::string> expected;
  };
  // One distinct address per key, so the position of an address in the result shows which key was
  // read first.
  const platform::Dictionary carriers{{platform::Value("ct"), array({"10.0.0.1"})},
                                      {platform::Value("cm"), array({"10.0.0.2"})},
                                      {platform::Value("cu"), array({"10.0.0.3"})}};
  const Case cases[] = {
      {"working network: ct first, then cm and cu", true, true, true, false, "ipl", carriers,
       {kGateway, kIPv4, "http://10.0.0.1/", "http://10.0.0.2/", "http://10.0.0.3/"}},
      {"no network: cm first, then cu and ct", true, true, false, false, "ipl", carriers,
       {kGateway, kIPv4, "http://10.0.0.2/", "http://10.0.0.3/", "http://10.0.0.1/"}},
      {"the host list: ports and paths dropped, what does not parse left out", true, true, true, false, "hipl",
       platform::Dictionary{{platform::Value("std"), array({"10.0.0.9:8080", "not a host", "10.0.0.8/x"})}},
       {kGateway, kIPv4, "http://10.0.0.9/", "http://10.0.0.8/"}},
      {"no gateway: the IPv4-only endpoint takes its place", false, true, true, false, "hipl",
       platform::Dictionary{{platform::Value("std"), array({"10.0.0.1"})}}, {kIPv4, "http://10.0.0.1/"}},
      {"protected traffic: no plain-HTTP endpoint", true, true, true, true, "ipl", carriers, {kGateway, kIPv4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root for each case keeps the file of one case away from the next. Otherwise the "ipl" list
    // of the first two could still be there when the third stores "hipl".
    channeltest::TestRoot caseRoot;
    channeltest::setOnline(c.online);
    config.setHTTPURL(c.gateway ? std::optional<std::string>(kGateway) : std::nullopt);
    config.setHTTPURL_IPv4(c.ipv4 ? std::optional<std::string>(kIPv4) : std::nullopt);
    config.setRequiresProtectedTraffic(c.protectedTraffic);
    store(c.key, c.lists);
    make();
    EXPECT_EQ(texts(hostList->HTTPURLList()), c.expected);
    EXPECT_EQ(current(), c.expected.front());
    EXPECT_EQ(hostList->HTTPURL_main()->absoluteString(), c.expected.front());
    // The IPv4-only endpoint is offered separately only beside a gateway. In the fourth case it
    // has become the main endpoint itself, so this must be empty although the address is
    // configured.
    EXPECT_EQ(bool(hostList->HTTPURL_IPv4()), c.gateway && c.ipv4);
    // Centre and manager go while the case's root still exists and before the next case changes
    // the configuration they were built from.
    center.reset();
    hostList.reset();
    pump();
  }
}

// Failures are counted for the current endpoint: four leave it in place, the fifth moves on and
// sets the count back to 0. With three endpoints, five failures on each lead from the gateway
// through the other two and back to it.
TEST_F(HostListTest, FifthCountedFailureMovesOnAndTheListWraps) {
  store("hipl", platform::Dictionary{{platform::Value("std"), array({"10.0.0.1"})}});
  make();
  auto status500 = ZULPelagonMakeError(kZULPelagonNetworkRequestStatusCodeErrorDomain, 500);
  auto fail = [&] {
    // A new transport for each failure, because one made before a switch still names the old
    // endpoint and its failures would not be counted.
    auto t = transport();
    hostList->networkRequestDidFailWithError(*t, status500);
  };
  for (int i = 0; i < 4; ++i) fail();
  EXPECT_EQ(current(), kGateway);
  EXPECT_EQ(hostList->errorCount(), 4u);
  hostList->networkRequestDidFinish(*transport());  // a success in between starts the count again
  EXPECT_EQ(hostList->errorCount(), 0u);
  // Without the reset the first of these would have been the fifth failure and moved the endpoint;
  // instead all four fit under the limit again.
  for (int i = 0; i < 4; ++i) fail();
  EXPECT_EQ(current(), kGateway);
  fail();
  EXPECT_EQ(current(), kIPv4);
  EXPECT_EQ(hostList->errorCount(), 0u);
  for (int i = 0; i < 5; ++i) fail();
  EXPECT_EQ(current(), "http://10.0.0.1/");
  for (int i = 0; i < 5; ++i) fail();
  EXPECT_EQ(current(), kGateway);

  // An outcome for an endpoint that is no longer current counts for nothing.
  auto old = transport();
  // The old transport names the gateway while the current endpoint is now the IPv4-only one. Six
  // failures, one more than a switch needs, must therefore change neither endpoint nor count.
  hostList->switchToNextHTTPURL();
  for (int i = 0; i < 6; ++i) hostList->networkRequestDidFailWithError(*old, status500);
  EXPECT_EQ(current(), kIPv4);
  EXPECT_EQ(hostList->errorCount(), 0u);
}

// Three effects are told apart after a single failure: Switch moves to the next endpoint at once
// and leaves the count at 0, Count stays and raises it to 1, Nothing changes neither.
TEST_F(HostListTest, WhichErrorsMoveTheEndpoint) {
  using namespace platform::net;
  struct Case {
    platform::Error error;
    enum { Switch, Count, Nothing } effect;
  };
  const std::string url(kUrlErrorDomain);
  const Case cases[] = {
      {platform::Error(url, kUrlErrorCannotConnectToHost), Case::Switch},
      {platform::Error(url, kUrlErrorCannotFindHost), Case::Switch},
      {platform::Error(url, kUrlErrorUnsupportedURL), Case::Switch},
      {platform::Error(url, kUrlErrorTimedOut), Case::Switch},
      {platform::Error(url, kUrlErrorBadURL), Case::Switch},
      {platform::Error(url, -1006), Case::Switch},
      {platform::Error(url, kUrlErrorNetworkConnectionLost), Case::Count},
      {platform::Error(url, kUrlErrorServerCertificateUntrusted), Case::Count},
      {ZULPelagonMakeError(kZULPelagonNetworkRequestStatusCodeErrorDomain, 502), Case::Count},
      {platform::Error(url, kUrlErrorNotConnectedToInternet), Case::Nothing},
      {ZULPelagonMakeError(kZULPelagonNetworkRequestErrorDomain, -1), Case::Nothing},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.description());
    // At least one switch is made even when the gateway is already current, because the switch
    // also clears the count left by a Count case. No list is stored here, so there are two
    // endpoints and a full round takes two switches.
    do hostList->switchToNextHTTPURL();  // back to the gateway, count 0
    while (current() != kGateway);
    ASSERT_EQ(current(), kGateway);
    hostList->networkRequestDidFailWithError(*transport(), c.error);
    EXPECT_EQ(current(), c.effect == Case::Switch ? kIPv4 : kGateway);
    EXPECT_EQ(hostList->errorCount(), c.effect == Case::Count ? 1u : 0u);
  }
}

TEST_F(HostListTest, CommandsThatRequireIPv4) {
  config.setTimeoutIntervalForRequest(7.5);
  config.setHTTPRetryCountPerRequest(2);
  make();
  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->setRequiresIPv4Only(true);
  auto t = transport(settings.get());
  EXPECT_EQ(t->URL()->absoluteString(), kIPv4);
  EXPECT_TRUE(t->usesIPv4OnlyEndpoint());
  EXPECT_EQ(t->timeOutSeconds(), 7.5f);
  // The transport gets one more than the configured retry count: 2 becomes 3.
  EXPECT_EQ(t->numberOfTimesToRetryOnTimeout(), 3);
  // Its failures, even connection-level ones, leave ordinary traffic where it is.
  hostList->networkRequestDidFailWithError(*t, platform::Error(std::string(platform::net::kUrlErrorDomain),
                                                               platform::net::kUrlErrorCannotConnectToHost));
  // Five status failures are what would move ordinary traffic, so this loop would show up in the
  // checks below if the transport's flag were ignored.
  for (int i = 0; i < 5; ++i)
    hostList->networkRequestDidFailWithError(*t, ZULPelagonMakeError(kZULPelagonNetworkRequestStatusCodeErrorDomain, 500));
  EXPECT_EQ(current(), kGateway);
  EXPECT_EQ(hostList->errorCount(), 0u);

  // Settings naming an interface, or asking for cellular access, bind the transport to it.
  settings = ZULOCPelagonCmdSettings::settings();
  settings->setRequiresCellularAccess(true);
  EXPECT_EQ(transport(settings.get())->networkInterfaceForRequest(), "pdp_ip0");
  // The cellular flag is still set on these settings, so this also shows that a named interface
  // wins over it.
  settings->setNetworkInterfaceForRequest("lo");
  EXPECT_EQ(transport(settings.get())->networkInterfaceForRequest(), "lo");
  EXPECT_FALSE(transport()->networkInterfaceForRequest());
}

// With no gateway the IPv4-only address is the ordinary endpoint. The transport has the same URL
// as in the test above, but its flag stays false, so its outcomes count for ordinary traffic.
TEST_F(HostListTest, WithoutAGatewayIPv4CommandsUseTheCurrentEndpoint) {
  config.setHTTPURL(std::nullopt);
  make();
  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->setRequiresIPv4Only(true);
  auto t = transport(settings.get());
  EXPECT_EQ(t->URL()->absoluteString(), kIPv4);
  EXPECT_FALSE(t->usesIPv4OnlyEndpoint());
  // No twin, so no report either.
  EXPECT_FALSE(hostList->shouldReportIPv4());
}

// Follows a push from the notification to the file, the endpoint list and the acknowledgement.
// Push 10155 brings the "hipl" list and is answered by 156; push 10150 brings the "ipl" list and
// is answered by 151.
TEST_F(HostListTest, PushedListsAreStoredMergedAndAcknowledged) {
  make();
  ZUL_MBase::SCHIPList hip;
  hip.hash = 7;
  hip.ips = {"10.0.0.1"};
  Bytes body;
  ASSERT_TRUE(ZULPelagonSerializeVellObject(hip, body));
  push(10155, body);
  {
    DornUserDefaults file(filePath());
    EXPECT_EQ(file.objectForKey("hipl"), platform::Value(platform::Dictionary{{platform::Value("std"), array({"10.0.0.1"})}}));
    // One kind of list is stored at a time: here "ipl" is absent, and the second push below must
    // remove "hipl" in turn.
    EXPECT_TRUE(file.objectForKey("ipl").isNull());
  }
  EXPECT_EQ(texts(hostList->HTTPURLList()), (std::vector<std::string>{kGateway, kIPv4, "http://10.0.0.1/"}));
  EXPECT_EQ(current(), kGateway);  // only the next switch moves
  auto cmds = commands();
  // Also guards the loop below, which would check nothing if no such command were there.
  ASSERT_EQ(count(156), 1);
  for (auto& c : cmds)
    if (c.first == 156) {
      // The hash as the one field at tag 0: a head byte of 0x00, then the value 7.
      EXPECT_EQ(c.second, (Bytes{0x00, 0x07}));
    }

  ZUL_MBase::SCIPList ip;
  ip.hash = 300;
  ip.cm = {"10.1.0.1"};
  ip.ct = {"10.1.0.3"};
  ASSERT_TRUE(ZULPelagonSerializeVellObject(ip, body));
  push(10150, body);
  {
    DornUserDefaults file(filePath());
    EXPECT_TRUE(file.objectForKey("hipl").isNull());
    EXPECT_EQ(file.objectForKey("ipl")["cm"], platform::Value(array({"10.1.0.1"})));
  }
  // The address of the first push is gone, since the new list replaces the old one. The "ct"
  // address comes before the "cm" one because the network is working, whatever order the fields
  // were filled in.
  EXPECT_EQ(texts(hostList->HTTPURLList()), (std::vector<std::string>{kGateway, kIPv4, "http://10.1.0.3/", "http://10.1.0.1/"}));
  ASSERT_EQ(count(151), 1);

  // A body that does not decode: nothing stored, nothing acknowledged.
  push(10150, {0xFF, 0x01});
  // An empty body counts as undecodable as well, so both totals stay at 1 and the stored "ipl"
  // list is left as it was.
  push(10155, {});
  EXPECT_EQ(count(151), 1);
  EXPECT_EQ(count(156), 1);
  EXPECT_EQ(DornUserDefaults(filePath()).objectForKey("ipl")["cm"], platform::Value(array({"10.1.0.1"})));

  // The file survives the centre; a reload forgets it.
  center.reset();
  hostList.reset();
  pump();
  make();
  // The new manager has read the list from the file alone, and the order is again "ct" before
  // "cm".
  EXPECT_EQ(hostList->IPList(), (std::vector<std::string>{"10.1.0.3", "10.1.0.1"}));
  // Removes the pushed addresses from the stored file as well as from memory, so the configured
  // endpoints alone remain.
  hostList->_reloadHostList();
  EXPECT_TRUE(hostList->IPList().empty());
  EXPECT_EQ(texts(hostList->HTTPURLList()), (std::vector<std::string>{kGateway, kIPv4}));
  EXPECT_TRUE(DornUserDefaults(filePath()).objectForKey("ipl").isNull());
}

TEST(PushedEndpoint, OnlyHostsAndAddressesWithPortsInRange) {
  struct Case {
    const char* entry;
    bool valid;
  } cases[] = {
      {"10.0.0.1", true},          {"10.0.0.1:8080", true},     {"gw.example.net", true},
      {"gw-2.example.net:443", true}, {"::1", true},            {"[2001:db8::1]:80", true},
      {"[2001:db8::1]", true},     {"", false},                 {"10.0.0.1:0", false},
      {"10.0.0.1:65536", false},   {"10.0.0.1:", false},        {"999.0.0.1", false},
      {"http://10.0.0.1", false},  {"ftp://10.0.0.1", false},   {"10.0.0.1/path", false},
      {"user@10.0.0.1", false},    {"10.0.0.1 ", false},        {"-bad.example", false},
      {"a..b", false},             {"[::1", false},             {"[10.0.0.1]:80", false},
      {"gw.example.net:80:81", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZULPelagonHostListManager::isValidPushedEndpoint(c.entry), c.valid) << "'" << c.entry << "'";
}

// One bad entry rejects the complete push: its two good addresses are not used either, no
// acknowledgement goes out, and the list accepted before stays in the file and in use.
TEST_F(HostListTest, APushedListWithABadEntryIsRefusedWhole) {
  make();
  ZUL_MBase::SCHIPList good;
  good.hash = 7;
  good.ips = {"10.0.0.1"};
  Bytes body;
  ASSERT_TRUE(ZULPelagonSerializeVellObject(good, body));
  push(10155, body);
  ASSERT_EQ(count(156), 1);

  // Started before the bad push, so that the refusal is logged while the capture is active.
  platform::log::Capture log;
  ZUL_MBase::SCIPList bad;
  bad.hash = 8;
  bad.cm = {"10.1.0.1"};
  // Entries are numbered from 0 across the fields: the "cm" address is 0, the first "ct" address 1
  // and the file URL 2, which is the number expected in the log line.
  bad.ct = {"10.1.0.2", "file:///etc/passwd"};
  ASSERT_TRUE(ZULPelagonSerializeVellObject(bad, body));
  push(10150, body);
  EXPECT_EQ(count(151), 0);  // not acknowledged
  DornUserDefaults file(filePath());
  EXPECT_EQ(file.objectForKey("hipl"), platform::Value(platform::Dictionary{{platform::Value("std"), array({"10.0.0.1"})}}));
  EXPECT_TRUE(file.objectForKey("ipl").isNull());
  EXPECT_EQ(texts(hostList->HTTPURLList()), (std::vector<std::string>{kGateway, kIPv4, "http://10.0.0.1/"}));
  const std::string line = "the pushed host list 10150 (hash 8) is refused: entry 2 is not a host or address";
  // Polled instead of checked once, so the test also passes when the line reaches the capture a
  // little later.
  EXPECT_TRUE(channeltest::spinUntil([&] { return log.contains(line); }));
}

// Command 993 is the report. Making a transport triggers it at most once per 300 seconds, while a
// push or a return to a working network triggers it regardless of that interval. Nothing is
// answered, so the commands stay on the centre and the counts are running totals.
TEST_F(HostListTest, WhenTheIPv4ReportGoesOut) {
  make();
  EXPECT_TRUE(hostList->shouldReportIPv4());
  // The returned transport is not needed; asking for one is what triggers the report.
  transport();  // the first send of the process
  EXPECT_EQ(count(993), 0);  // posted to the next turn
  pump();
  ASSERT_EQ(count(993), 1);
  auto report = transportOf(993);
  ASSERT_TRUE(report);
  // The report goes to the IPv4-only endpoint even though the gateway is the current one.
  EXPECT_EQ(report->URL()->absoluteString(), kIPv4);

  transport();
  pump();
  EXPECT_EQ(count(993), 1);  // within 300 s
  // The virtual clock steps past the 300-second interval without any real waiting.
  clock->advance(std::chrono::seconds(301));
  transport();
  pump();
  EXPECT_EQ(count(993), 2);

  // Push 10171 and a change to a working network report at once; a change to no network does not.
  push(10171, {});
  // The clock has not moved since the second report, so this third one shows that the interval
  // does not hold back a push.
  EXPECT_EQ(count(993), 3);
  channeltest::setOnline(false);
  platform::notify::NotificationCenter::defaultCenter().post(std::string(DornNetworkInfoDidChangeNotification));
  pump();
  // The total must stay at 3: the notification alone is not enough, the network has to be working
  // when it arrives.
  EXPECT_EQ(count(993), 3);
  channeltest::setOnline(true);
  platform::notify::NotificationCenter::defaultCenter().post(std::string(DornNetworkInfoDidChangeNotification));
  pump();
  // Again without moving the clock, so the fourth report comes from the network change and not
  // from an interval that has run out.
  EXPECT_EQ(count(993), 4);
}

}  // namespace
