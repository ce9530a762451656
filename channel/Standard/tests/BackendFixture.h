// The fixture of the channel's tests against the test back end over HTTPS with the build's test
// CA: a server of its own (optionally with a plain-HTTP listener), a configuration pointing at it,
// a centre of the channel's own components, and helpers to send a command and read the journal.
#pragma once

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
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/proc/Child.h"

namespace backendtest {

using Bytes = std::vector<uint8_t>;
using platform::Error;

inline const std::string kCA = platform::net::testing::TestPki::caCert();
constexpr const char* kGroup = "Q7XW2LM4PZ.com.veltrano.Aegiron";

// The channel's one URL session trusts the build's test CA.
inline const bool kTrustsTestCA = [] {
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

inline std::string describe(const std::optional<Error>& e) { return e ? e->domain + " " + std::to_string(e->code) : "ok"; }

struct BackendTest : ::testing::Test {
  channeltest::TestRoot root;
  platform::testing::TempDir serverDir;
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
      options.certFile = platform::net::testing::TestPki::serverCert();
      options.keyFile = platform::net::testing::TestPki::serverKey();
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

}  // namespace backendtest
