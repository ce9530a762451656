// The channel of its own components against the test back end over HTTPS with the build's test CA:
// registration and restarts, failover, pushed IP lists, the IPv4 report, two processes of one user
// sharing pushes, and the back end's faults.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "channel/Core/ZULOCPelagonCenter.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/testing/ChannelTesting.h"
#include "channel/Identity/ZULPelagonGUIDCertifier.h"
#include "channel/Standard/ZULPelagonStandardComponents.h"
#include "channel/Transport/ZULPelagonHostListManager.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "components/DornComponents/Foundation/DornUserDefaults.h"
#include "peers/backend/testing/BackendServer.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/UrlSession/UrlError.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/proc/Child.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::Error;

const std::string kCA = std::string(AEGIRON_TLS_TEST_CA_DIR) + "/ca.pem";
constexpr const char* kGroup = "Q7XW2LM4PZ.com.veltrano.Aegiron";

// The channel's one URL session trusts the build's test CA.
const bool kTrustsTestCA = [] {
  ZULPelagonCenterConfiguration::masterConfiguration().setCAFilePath(kCA);
  return true;
}();

struct Outcome : ZULPelagonDataDelegate {
  bool done = false;
  std::optional<Error> error;
  void pelagonDataDidFinish(ZULPelagonData&) override { done = true; }
  void pelagonDataDidFail(ZULPelagonData&, const Error& e) override {
    done = true;
    error = e;
  }
};

std::string describe(const std::optional<Error>& e) { return e ? e->domain + " " + std::to_string(e->code) : "ok"; }

struct BackendTest : ::testing::Test {
  channeltest::TestRoot root;
  platform::fs::testing::TempDir serverDir;
  std::unique_ptr<backend::BackendServer> server;
  std::string plainAddress;  // of the plain-HTTP listener, when there is one
  ZULPelagonCenterConfiguration config;
  std::shared_ptr<ZULPelagonCenter> center;

  void SetUp() override {
    ASSERT_TRUE(kTrustsTestCA);
    channeltest::network();
  }
  void TearDown() override {
    if (HasFailure() && server && getenv("DUMP_JOURNAL"))
      for (auto& l : server->journal("", 0)) std::fprintf(stderr, "%s\n", l.substr(0, 600).c_str());
    center.reset();
    channeltest::spinBriefly();
  }

  // The server, optionally with a plain-HTTP listener on port 80 of a loopback address of its own.
  void startServer(bool plain = false) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto options = backend::buildOptions(serverDir.path());
      options.certFile = std::string(AEGIRON_TLS_TEST_CA_DIR) + "/server.pem";
      options.keyFile = std::string(AEGIRON_TLS_TEST_CA_DIR) + "/server.key";
      if (plain) {
        plainAddress = "127." + std::to_string(10 + random() % 200) + "." + std::to_string(random() % 250 + 1) + "." +
                       std::to_string(random() % 250 + 1);
        options.plain = {plainAddress + ":80"};
      }
      auto started = backend::BackendServer::start(options);
      if (started) {
        server = std::move(started.value());
        break;
      }
      ASSERT_TRUE(plain) << started.error().description();
    }
    ASSERT_TRUE(server);
    config.setHTTPURL(server->url("main"));
    config.setHTTPURL_IPv4(server->url("ipv4"));
    config.setSM2PublicKey(server->publicKeyHex());
    config.setProductKey(server->productKey());
    config.setProductID(135);
    config.setPlatform(11);
    config.setSubplatform(1101);
    config.setChannelID("210927");
    config.setLCString("LCCODE0123456789");
    config.setAppGroup(kGroup);
    config.setBuildVersion("1.2.3");
    config.setRequiresVID(false);
    config.setRequiresProtectedTraffic(!plain);
  }

  void startCenter() {
    center = ZULPelagonCenter::create(config, ZULPelagonStandardComponents());
    ASSERT_TRUE(channeltest::spinUntil([&] {
      auto guid = center->GUID();
      return guid && !guid->empty() && !center->isGettingGUID();
    })) << "no GUID";
  }
  void restartCenter() {
    center.reset();
    channeltest::spinBriefly();
    startCenter();
  }
  ZULPelagonHostListManager& hostList() const { return dynamic_cast<ZULPelagonHostListManager&>(*center->hostListManager()); }

  // One byte-level command (151, which the back end answers with an empty body); its outcome.
  // With a companion, a second command (156) travels in the same envelope.
  std::optional<Error> send(bool companion = false) {
    auto outcome = std::make_shared<Outcome>();
    auto other = std::make_shared<Outcome>();
    center->addPelagonData(std::make_shared<ZULPelagonData>(151, Bytes{0x00, 0x07}, outcome));
    if (companion) center->addPelagonData(std::make_shared<ZULPelagonData>(156, Bytes{0x00, 0x07}, other));
    center->flushTasks();
    EXPECT_TRUE(channeltest::spinUntil([&] { return outcome->done && (!companion || other->done); })) << "no outcome";
    return outcome->error;
  }
  size_t count(const std::string& filters, int since = 0) const { return server->journal(filters, since).size(); }
  // Turns the main run loop (the channel works there) until n entries match; the journal is read
  // every 20 ms.
  bool waitJournal(const std::string& filters, int n, int since = 0) const {
    auto next = std::chrono::steady_clock::now();
    bool matched = false;
    return channeltest::spinUntil([&] {
      if (matched || std::chrono::steady_clock::now() < next) return matched;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      return matched = count(filters, since) >= size_t(n);
    });
  }
  void post(const std::string& path, const std::string& json) {
    auto r = server->post(path, json);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
  }
  int64_t push(const std::string& json) {
    auto r = server->post("/push", json);
    EXPECT_EQ(r.status, 200) << r.body;
    auto at = r.body.find("\"pushId\":");
    return at == std::string::npos ? 0 : std::stoll(r.body.substr(at + 9));
  }
  void listener(const std::string& name, bool running) {
    post("/listener", "{\"name\":\"" + name + "\",\"running\":" + (running ? "true" : "false") + "}");
  }
};

TEST_F(BackendTest, RegistersOnceAndUpdatesWhenTheVersionChanges) {
  startServer();
  ASSERT_TRUE(platform::fs::createDirectories(
                  platform::defaults::UserDefaults::groupContainerPath(kGroup, platform::root::effectiveUserName()))
                  .ok());
  int announced = 0;
  auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(kZULPelagonCenterDidRegisterGUIDNotification), [&](const platform::notify::Notification&) { ++announced; });
  startCenter();
  std::string guid = *center->GUID();
  EXPECT_EQ(count("kind=item&cmd=3"), 1u);
  EXPECT_EQ(count("kind=item&cmd=3&assigned=" + guid), 1u);
  EXPECT_EQ(announced, 1);
  auto& certifier = dynamic_cast<ZULPelagonGUIDCertifier&>(*center->GUIDCertifier());
  EXPECT_EQ(platform::defaults::UserDefaults::suite(kGroup, platform::root::effectiveUserName())->string("kDornGUID_135"), guid);
  EXPECT_EQ(platform::defaults::UserDefaults::standard("com.veltrano.Aegiron")->string("kDornGUID_135"), guid);
  EXPECT_EQ(DornUserDefaults(certifier.infoFilePath()).dictionaryForKey("ui")->size(), 13u);

  // Nothing changed: the restart registers nothing; its first command goes out alone.
  restartCenter();
  int since = server->journalLast();
  EXPECT_EQ(describe(send()), "ok");
  EXPECT_EQ(count("kind=item&cmd=3"), 1u);
  EXPECT_EQ(count("kind=item&cmd=4"), 0u);
  EXPECT_EQ(count("kind=item&cmd=151&guid=" + guid, since), 1u);

  // A new version: command 4 with the stored GUID in the envelope.
  config.setBuildVersion("1.2.4");
  restartCenter();
  EXPECT_EQ(count("kind=item&cmd=4&guid=" + guid), 1u);
  EXPECT_EQ(*center->GUID(), guid);
  EXPECT_EQ(announced, 2);
  platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(BackendTest, StoppedEndpointFailsOverToTheNext) {
  startServer();
  startCenter();
  listener("main", false);
  auto refused = send();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->domain, platform::net::kUrlErrorDomain);
  EXPECT_EQ(refused->code, platform::net::kUrlErrorCannotConnectToHost);
  int since = server->journalLast();
  EXPECT_EQ(describe(send()), "ok");
  EXPECT_EQ(count("kind=item&cmd=151&listener=ipv4", since), 1u);
}

TEST_F(BackendTest, PushedIPListIsAcknowledgedStoredAndUsedAfterARestart) {
  startServer(true);
  startCenter();
  int64_t pushID = push("{\"hiplist\":{\"hash\":7,\"ips\":[\"" + plainAddress + "\"]}}");
  EXPECT_EQ(describe(send()), "ok");  // its answer carries the push
  ASSERT_TRUE(waitJournal("kind=item&push_ack=" + std::to_string(pushID), 1));
  ASSERT_TRUE(waitJournal("kind=item&cmd=156&check.hash_ok=true", 1));
  DornUserDefaults file(ZULPelagonHostListManager::hostListFilePath("_135"));
  EXPECT_EQ(file.objectForKey("hipl")["std"].at(0), platform::Value(plainAddress));

  // After a restart, with both HTTPS endpoints stopped, traffic reaches the pushed address.
  restartCenter();
  EXPECT_EQ(hostList().HTTPURLList().back().absoluteString(), "http://" + plainAddress + "/");
  listener("main", false);
  listener("ipv4", false);
  int since = server->journalLast();
  EXPECT_TRUE(send());  // main refuses
  EXPECT_TRUE(send());  // so does the IPv4-only endpoint
  EXPECT_EQ(describe(send()), "ok");
  EXPECT_EQ(count("kind=item&cmd=151&listener=plain-" + plainAddress, since), 1u);
}

TEST_F(BackendTest, IPv4ReportGoesToTheTwinAndItsFailureMovesNothing) {
  startServer();
  startCenter();
  // The first send of the process reports IPv4 reachability, to the twin.
  EXPECT_EQ(describe(send()), "ok");
  ASSERT_TRUE(waitJournal("kind=item&cmd=993&listener=ipv4", 1));
  EXPECT_EQ(count("kind=item&cmd=993&listener=main"), 0u);

  // Push 10171 asks again at once.
  int64_t pushID = push("{\"ipv4report\":{\"frequencyLimitSeconds\":60,\"lastPushTime\":1}}");
  EXPECT_EQ(describe(send()), "ok");
  ASSERT_TRUE(waitJournal("kind=item&push_ack=" + std::to_string(pushID), 1));
  ASSERT_TRUE(waitJournal("kind=item&cmd=993&listener=ipv4", 2));

  // With the twin stopped, the report fails; ordinary traffic stays on the gateway.
  listener("ipv4", false);
  push("{\"ipv4report\":{\"frequencyLimitSeconds\":60,\"lastPushTime\":2}}");
  EXPECT_EQ(describe(send()), "ok");
  ASSERT_TRUE(channeltest::spinUntil([&] { return center->runQueue().empty() && center->OCPelagonCenter()->pooledRequestCount() == 0; }));
  int since = server->journalLast();
  EXPECT_EQ(describe(send()), "ok");
  EXPECT_EQ(count("kind=item&cmd=151&listener=main", since), 1u);
  EXPECT_EQ(hostList().currentHTTPURL()->absoluteString(), server->url("main"));
}

TEST_F(BackendTest, EnvelopesCarryTheNetworkLastSeen) {
  startServer();
  startCenter();
  for (bool online : {false, true}) {
    SCOPED_TRACE(online);
    ASSERT_TRUE(channeltest::spinUntil([&] { return center->runQueue().empty() && center->OCPelagonCenter()->pooledRequestCount() == 0; }));
    channeltest::setOnline(online);
    ASSERT_TRUE(channeltest::spinUntil([&] { return DornNetworkInfo::sharedInfo().cachedNetworkType() == (online ? 2 : 0); }));
    int since = server->journalLast();
    EXPECT_EQ(describe(send()), "ok");
    // (Going online also reports IPv4 reachability, in an envelope of its own.)
    EXPECT_GE(count(std::string("kind=envelope&body.pelagonfin.netKind=") + (online ? "1" : "0"), since), 1u);
    EXPECT_EQ(count(std::string("kind=envelope&body.pelagonfin.netKind=") + (online ? "0" : "1"), since), 0u);
  }
}

TEST_F(BackendTest, FaultsEndInTheirOutcomesWithNothingLeftHanging) {
  startServer();
  config.setTimeoutIntervalForRequest(1.0);
  startCenter();
  struct Case {
    const char* knob;
    std::string outcome;
    size_t items;             // how often the command reached the server
    bool companion = false;   // another command shares its envelope
    bool freshConnection = false;
  };
  const std::string access(kZULPelagonDataAccessLayerErrorDomain), task(kZULPelagonTaskErrorDomain);
  const Case cases[] = {
      {R"({"knob":"access","code":72,"times":1})", "ok", 2},
      {R"({"knob":"access","code":72})", access + " 72", 2},
      {R"({"knob":"retcode","code":2,"times":1})", "ok", 2},
      {R"({"knob":"retcode","code":2})", access + " 2", 2},
      {R"({"knob":"retcode","code":9})", access + " 9", 1},
      {R"({"knob":"unanswered","times":1})", "ok", 2, true},
      // Its re-send carries it alone, and a response without items ends it.
      {R"({"knob":"unanswered"})", task + " 1302", 2, true},
      {R"({"knob":"unanswered"})", task + " 1302", 1},
      {R"({"knob":"business","code":7})", std::string(kZULPelagonDataBusinessLayerErrorDomain) + " 7", 1},
      // Bytes in which no field of the response is found read as an empty response.
      {R"({"knob":"envelope","mode":"broken"})", task + " 1302", 1},
      {R"({"knob":"envelope","mode":"noitems"})", task + " 1302", 1},
      {R"({"knob":"flags","value":2})", task + " 1306", 1},
      {R"({"knob":"http","status":500})", std::string(kZULPelagonNetworkRequestStatusCodeErrorDomain) + " 500", 1},
      {R"({"knob":"drop"})", std::string(platform::net::kUrlErrorDomain) + " -1005", 1, false, true},
      // Last: a time-out moves the endpoint at once.
      {R"({"knob":"delay","seconds":3})", std::string(platform::net::kUrlErrorDomain) + " -1001", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    post("/knobs/clear", "{}");
    if (c.freshConnection) {
      listener("main", false);
      listener("main", true);
    }
    std::string knob = c.knob;
    knob.insert(knob.size() - 1, R"(,"cmd":151)");
    post("/knob", knob);
    int since = server->journalLast();
    EXPECT_EQ(describe(send(c.companion)), c.outcome);
    EXPECT_TRUE(channeltest::spinUntil([&] { return center->runQueue().empty() && center->waitQueue().empty(); }));
    EXPECT_TRUE(waitJournal("kind=item&cmd=151", int(c.items), since));
  }
  EXPECT_EQ(hostList().currentHTTPURL()->absoluteString(), server->url("ipv4"));
  post("/knobs/clear", "{}");
  EXPECT_EQ(describe(send()), "ok");
}

// --- two processes of one user ------------------------------------------------------------------------

struct Probe {
  std::shared_ptr<platform::proc::Child> child;
  std::string buffer;
  std::vector<std::string> lines;

  void say(const std::string& line) const { (void)!::write(child->stdinFd(), (line + "\n").data(), line.size() + 1); }
  // Reads what the probe printed until a line starting with prefix has come (count of them).
  bool waitFor(const std::string& prefix, size_t n = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (countOf(prefix) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct pollfd p{child->stdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[512];
      ssize_t got = ::read(child->stdoutFd(), chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer.append(chunk, size_t(got));
      for (size_t eol; (eol = buffer.find('\n')) != std::string::npos; buffer.erase(0, eol + 1))
        lines.push_back(buffer.substr(0, eol));
    }
    return true;
  }
  size_t countOf(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> pushes() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind("PUSH ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }
};

TEST_F(BackendTest, TwoProcessesOfOneUserEachGetAPushOnce) {
  startServer();
  // The product's signature on two copies of the probe, and the anchors they are judged by.
  const std::string pki = AEGIRON_TEST_PKI;
  ASSERT_TRUE(platform::fs::createDirectories(root.path("/etc/aegiron/anchors/vendor")).ok());
  ASSERT_TRUE(platform::fs::copyItem(pki + "/vendor-root.pem", root.path("/etc/aegiron/anchors/vendor/vendor-root.pem")).ok());
  platform::codesign::SigningIdentity maker{pki + "/maker.pem", pki + "/maker.key", pki + "/maker-chain.pem"};
  auto startProbe = [&](int n) {
    std::string dir = root.path("/opt/probe" + std::to_string(n));
    EXPECT_TRUE(platform::fs::createDirectories(dir).ok());
    std::string exe = dir + "/Aegiron";
    EXPECT_TRUE(platform::fs::copyItem(PELAGON_PROBE, exe).ok());
    ::chmod(exe.c_str(), 0755);
    EXPECT_TRUE(platform::codesign::signProgram(exe, "com.veltrano.Aegiron", maker).ok());
    platform::proc::SpawnOptions o;
    o.path = exe;
    o.argv = {exe, "--root", root.dir.path(), "--main", server->url("main"), "--ipv4", server->url("ipv4"),
              "--ca", kCA, "--key", server->publicKeyHex(), "--product-key", server->productKey(),
              "--requirement", std::string(kZULPelagonApplicationSenderRequirement)};
    o.stdinMode = platform::proc::Stdio::Pipe;
    o.stdoutMode = platform::proc::Stdio::Pipe;
    auto child = platform::proc::Child::spawn(o);
    EXPECT_TRUE(child) << child.error().description();
    Probe p;
    p.child = child.value();
    EXPECT_TRUE(p.waitFor("READY")) << "probe " << n << " did not start";
    return p;
  };
  Probe a = startProbe(1);
  Probe b = startProbe(2);  // finds the GUID the first one registered
  EXPECT_EQ(a.lines.front(), b.lines.front());
  EXPECT_EQ(count("kind=item&cmd=3"), 1u);

  auto deliver = [&](Probe& via, const std::string& body, int64_t pushID) {
    std::string hex;
    for (unsigned char ch : body) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", ch);
      hex += two;
    }
    push(R"({"cmd":10999,"body":")" + hex + R"(","pushId":)" + std::to_string(pushID) + "}");
    size_t sent = via.countOf("SENT");
    via.say("send");
    EXPECT_TRUE(via.waitFor("SENT", sent + 1));
  };
  // A push reaching one process is delivered in both.
  deliver(a, "P1", 7001);
  ASSERT_TRUE(a.waitFor("PUSH", 1));
  ASSERT_TRUE(b.waitFor("PUSH", 1));
  // The same push through the other process: acknowledged again, delivered in neither. Broadcasts
  // of a process of this user that is not the product (this test) and of another user are not
  // taken either. A new push after them is.
  deliver(b, "P1-again", 7001);
  platform::notify::DistributedNotificationCenter poster;
  MZULPelagon::SCTessik forged;
  forged.cmd = 10999;
  forged.body = {'F'};
  forged.push.pushID = 7002;
  Bytes encoded;
  ASSERT_TRUE(ZULPelagonSerializeVellObject(forged, encoded));
  ASSERT_TRUE(poster.post("ZULPelagonDidReceivePushTessikDataNotification", {},
                          platform::Dictionary{{platform::Value("ZULPelagonNotificationTessikDataKey"), platform::Value(encoded)}}));
  if (geteuid() == 0) {
    ASSERT_EQ(::chmod(root.dir.path().c_str(), 0755), 0);
    platform::proc::SpawnOptions o;
    o.path = PUSH_POSTER;
    o.argv = {PUSH_POSTER, "--root", root.dir.path(), "--cmd", "10999", "--push-id", "7004"};
    o.uid = uid_t(65534);
    o.gid = gid_t(65534);
    auto other = platform::proc::Child::spawn(o);
    ASSERT_TRUE(other) << other.error().description();
    EXPECT_EQ(other.value()->waitForExit().status, 0);
  }
  deliver(b, "P2", 7003);
  ASSERT_TRUE(a.waitFor("PUSH", 2));
  ASSERT_TRUE(b.waitFor("PUSH", 2));
  EXPECT_EQ(a.pushes(), (std::vector<std::string>{"P1", "P2"}));
  EXPECT_EQ(b.pushes(), (std::vector<std::string>{"P1", "P2"}));
  EXPECT_EQ(count("kind=item&push_ack=7001"), 2u);
  for (Probe* p : {&a, &b}) {
    p->child->closeStdin();
    EXPECT_TRUE(p->child->waitForExit().exited());
  }
}

}  // namespace
