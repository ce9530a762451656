// The channel of its own components against the test back end over HTTPS with the build's test CA:
// registration and restarts, failover, pushed IP lists, the IPv4 report, two processes of one user
// sharing pushes, and the back end's faults.
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "channel/Standard/tests/BackendFixture.h"
#include "platform/log/Log.h"
#include "platform/testing/Testing.h"

namespace {

using namespace backendtest;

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

// The nonces of the envelopes in the journal after entry `since`, in order.
std::vector<std::string> noncesOf(const std::vector<std::string>& envelopes) {
  std::vector<std::string> out;
  for (const std::string& e : envelopes) {
    const std::string key = "\"nonce\":\"";
    size_t at = e.find(key);
    if (at != std::string::npos) out.push_back(e.substr(at + key.size(), e.find('"', at + key.size()) - at - key.size()));
  }
  return out;
}

TEST_F(BackendTest, FaultsEndInTheirOutcomesWithOneLogLineAndNothingLeftHanging) {
  startServer();
  config.setTimeoutIntervalForRequest(1.0);
  startCenter();
  struct Case {
    const char* knob;
    std::string outcome;
    size_t items;             // how often the command reached the server
    std::string line;         // the failure's log line (after "failed: "); none for "ok"
    bool companion = false;   // another command shares its envelope
    bool freshConnection = false;
    const char* push = nullptr;  // a push the answer carries
  };
  const std::string access(kZULPelagonDataAccessLayerErrorDomain), task(kZULPelagonTaskErrorDomain);
  const std::string url(platform::net::kUrlErrorDomain), status(kZULPelagonNetworkRequestStatusCodeErrorDomain);
  const std::string opened = "the answer is no envelope of this request (damaged, cut short or of another key) (" + task + " 1301)";
  const Case cases[] = {
      {R"({"knob":"access","code":72,"times":1})", "ok", 2, ""},
      {R"({"knob":"access","code":72})", access + " 72", 2, "access code 72 after the re-send (" + access + " 72)"},
      {R"({"knob":"retcode","code":2,"times":1})", "ok", 2, ""},
      {R"({"knob":"retcode","code":2})", access + " 2", 2, "return code 2 (session expired) (" + access + " 2)"},
      {R"({"knob":"retcode","code":9})", access + " 9", 1, "return code 9 (" + access + " 9)"},
      {R"({"knob":"retcode","code":11})", access + " 11", 1, "return code 11 (replay: nonce seen before) (" + access + " 11)"},
      {R"({"knob":"unanswered","times":1})", "ok", 2, "", true},
      // Its re-send carries it alone, and a response without items ends it.
      {R"({"knob":"unanswered"})", task + " 1302", 2, "the answer carries no items (" + task + " 1302)", true},
      {R"({"knob":"unanswered"})", task + " 1302", 1, "the answer carries no items (" + task + " 1302)"},
      {R"({"knob":"business","code":7})", std::string(kZULPelagonDataBusinessLayerErrorDomain) + " 7", 1,
       "business code 7 (" + std::string(kZULPelagonDataBusinessLayerErrorDomain) + " 7)"},
      // Answers that are no envelope of the request: damaged, cut short, tampered with, sealed
      // with another key, or empty.
      {R"({"knob":"envelope","mode":"broken"})", task + " 1301", 1, opened},
      {R"({"knob":"envelope","mode":"empty"})", task + " 1301", 1, opened},
      {R"({"knob":"envelope","mode":"truncated"})", task + " 1301", 1, opened},
      {R"({"knob":"envelope","mode":"tampered"})", task + " 1301", 1, opened},
      {R"({"knob":"envelope","mode":"wrongkey"})", task + " 1301", 1, opened},
      {R"({"knob":"envelope","mode":"noitems"})", task + " 1302", 1, "the answer carries no items (" + task + " 1302)"},
      {R"({"knob":"flags","value":2})", task + " 1306", 1, "the answer came unencrypted (" + task + " 1306)"},
      {R"({"knob":"http","status":500})", status + " 500", 1, "HTTP status 500 (" + status + " 500)"},
      {R"({"knob":"http","status":404})", status + " 404", 1, "HTTP status 404 (" + status + " 404)"},
      // A kept-alive connection dropped under the envelope: the one re-send is a new envelope,
      // which the back end takes (a repeat of the same bytes would be refused as a replay).
      {R"({"knob":"drop","times":1})", "ok", 2, ""},
      {R"({"knob":"drop"})", url + " -1005", 2, "connection lost before the answer (" + url + " -1005)", false, true},
      // A pushed host list with an entry that is no host: refused, not stored, not acknowledged.
      {R"({"knob":"delay","seconds":0})", "ok", 1, "", false, false, R"({"hiplist":{"hash":9,"ips":["10.0.0.9","ftp://10.0.0.8"]}})"},
      // Last: a time-out moves the endpoint at once.
      {R"({"knob":"delay","seconds":3})", url + " -1001", 1, "timed out (" + url + " -1001)"},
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
    if (c.push) push(c.push);
    int since = server->journalLast();
    platform::log::Capture log;
    EXPECT_EQ(describe(send(c.companion)), c.outcome);
    EXPECT_TRUE(channeltest::spinUntil([&] { return center->runQueue().empty() && center->waitQueue().empty(); }));
    EXPECT_TRUE(waitJournal("kind=item&cmd=151", int(c.items), since));
    // One line per failure: the command, the endpoint, the cause and the code; nothing of the body.
    auto failures = [&] {
      size_t n = 0;
      for (const auto& l : log.lines()) n += l.find("channel: command 151 ") != std::string::npos;
      return n;
    };
    if (!c.line.empty()) {
      const std::string expected = "channel: command 151 to 127.0.0.1:" + std::to_string(server->port("main")) +
                                   " failed: " + c.line;
      EXPECT_TRUE(channeltest::spinUntil([&] { return log.contains(expected); })) << expected;
      EXPECT_EQ(failures(), 1u);
    } else {
      EXPECT_EQ(failures(), 0u);
    }
    // Every envelope of the command went out with a nonce of its own, and none was refused as a
    // replay.
    auto envelopes = server->journal("kind=envelope", since);
    auto nonces = noncesOf(envelopes);
    EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), nonces.size());
    EXPECT_EQ(count("kind=response&retcode=11", since), std::string(c.knob).find("\"code\":11") != std::string::npos ? 1u : 0u);
    if (c.push) {
      EXPECT_TRUE(channeltest::spinUntil([&] { return log.contains("the pushed host list 10155 (hash 9) is refused"); }));
      channeltest::spinBriefly();
      EXPECT_EQ(count("kind=item&cmd=156", since), 0u);
      EXPECT_TRUE(hostList().IPList().empty());
    }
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
    const platform::testing::ProgramCopy posterCopy(PUSH_POSTER);  // within the other user's reach
    ASSERT_FALSE(posterCopy.path().empty());
    platform::proc::SpawnOptions o;
    o.path = posterCopy.path();
    o.argv = {posterCopy.path(), "--root", root.dir.path(), "--cmd", "10999", "--push-id", "7004"};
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

// A back end that cannot be reached when the centre starts: the registration's first cycle fails,
// a command held for it fails with a log line naming the endpoint it was for, and the centre keeps
// trying on its own, so that it registers once the back end answers.
TEST_F(BackendTest, UnreachableAtStartItRegistersOnceTheBackEndAnswers) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped(clock);
  startServer();
  listener("main", false);
  listener("ipv4", false);
  platform::log::Capture log;
  center = ZULPelagonCenter::create(config, ZULPelagonStandardComponents());
  // The first attempt was refused; a command queued while the cycle waits is held for it.
  ASSERT_TRUE(channeltest::spinUntil([&] { return center->tryCount() >= 1; }));
  auto held = std::make_shared<Outcome>();
  center->addPelagonData(std::make_shared<ZULPelagonData>(151, Bytes{0x00, 0x07}, held));
  center->flushTasks();
  // Refused at once each time: the clock moves on through the cycle's waits.
  ASSERT_TRUE(channeltest::spinUntil([&] {
    if (!center->isGUIDFail()) clock->advance(platform::clock::seconds(1));
    return center->isGUIDFail() && held->done;
  }));
  EXPECT_FALSE(center->GUID());
  ASSERT_TRUE(held->error);
  EXPECT_EQ(count("kind=item&cmd=151"), 0u) << "it never went out";
  // Its line names the endpoint it was for, one of the two the centre tried.
  bool named = false;
  for (const char* listener : {"main", "ipv4"})
    named = named || log.contains("channel: command 151 to 127.0.0.1:" + std::to_string(server->port(listener)) + " failed");
  EXPECT_TRUE(named) << "the endpoint it was for";
  EXPECT_FALSE(log.contains("channel: command 151 to - failed"));
  EXPECT_EQ(center->registrationBackoff(), ZULPelagonCenter::kRegistrationBackoffFirst);

  // Still unreachable at the first attempt of the back-off: the next wait is longer.
  ASSERT_TRUE(channeltest::spinUntil([&] {
    if (center->registrationBackoff() == ZULPelagonCenter::kRegistrationBackoffFirst) clock->advance(platform::clock::seconds(1));
    return center->isGUIDFail() && center->registrationBackoff() == 2 * ZULPelagonCenter::kRegistrationBackoffFirst;
  }));

  // The back end is back: the next attempt registers the device (the clock moves only while the
  // centre waits, never under a request on its way).
  listener("main", true);
  listener("ipv4", true);
  int since = server->journalLast();
  ASSERT_TRUE(channeltest::spinUntil([&] {
    if (center->isGUIDFail()) clock->advance(platform::clock::seconds(1));
    auto guid = center->GUID();
    return guid && !guid->empty() && !center->isGettingGUID();
  })) << "never registered";
  EXPECT_EQ(center->registrationBackoff(), 0);
  EXPECT_GE(count("kind=item&cmd=3", since), 1u);
  EXPECT_EQ(describe(send()), "ok");
}

}  // namespace
