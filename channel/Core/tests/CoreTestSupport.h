// The fakes the centre's tests run on: a server that opens request envelopes with its SM2 key and
// answers with envelopes built with the wire layer, a transport that hands it the bytes (answering
// on the next main-loop turn, or when the test says), a GUID certifier the test drives, and a push
// manager that records what it gets. Time is a virtual clock; the main queue is drained by pump().
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/Core/ZULOCPelagonCenter.h"
#include "channel/Core/ZULPelagonBaseRequest.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/testing/ChannelTesting.h"
#include "channel/Envelope/testing/EnvelopeFixtures.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/MainQueueDriver.h"

namespace coretest {

using envelopetest::Bytes;
using MZULPelagon::CSTessik;
using MZULPelagon::SCTessik;

// Runs the main queue until nothing is pending.
inline void pump() {
  for (int i = 0; i < 10000 && platform::dispatch::mainQueueHasPending(); ++i) platform::dispatch::drainMainQueue();
}

struct FakeServer {
  envelopetest::ServerKey key = envelopetest::ServerKey::make();
  std::map<std::string, Bytes> sessions;
  int sessions_made = 0;
  // Head return codes of the next responses (0 when empty).
  std::deque<int32_t> retCodes;
  int32_t flags = 0;
  // The answer to one item on the n-th time that command was seen (from 1); nothing: unanswered.
  std::function<std::optional<SCTessik>(const CSTessik&, int n)> answer;
  std::map<int32_t, int> seen;  // command -> times
  std::vector<SCTessik> pushes;  // ride the next response
  std::vector<SCTessik> alwaysPushes;  // ride every response
  int received = 0;  // envelopes that reached the server
  std::optional<Bytes> rawResponse;  // replaces the next response
  std::vector<envelopetest::OpenedRequest> requests;

  Bytes respond(const Bytes& data) {
    ++received;
    if (rawResponse) {
      Bytes r = *rawResponse;
      rawResponse.reset();
      return r;
    }
    MZULPelagon::CSPelagonSkin skin;
    if (!ZULPelagonDeserializeVellObject(skin, data)) return {};
    Bytes sessionKey;
    std::optional<ZUL_MSecret::SCSecret> grant;
    if (skin.secret.empty()) {
      auto it = sessions.find(skin.head.sessionID);
      if (it == sessions.end()) return envelopetest::buildResponse({0, 2, skin.head.seqNo, std::nullopt, std::nullopt}, {});
      sessionKey = it->second;
    }
    auto opened = envelopetest::openRequest(data, key.d, sessionKey);
    if (!opened) return {};
    requests.push_back(*opened);
    int32_t ret = 0;
    if (!retCodes.empty()) {
      ret = retCodes.front();
      retCodes.pop_front();
    }
    if (ret != 0) return envelopetest::buildResponse({0, ret, skin.head.seqNo, std::nullopt, std::nullopt}, opened->key);
    if (opened->secret) {
      std::string id = "SESSION-" + std::to_string(++sessions_made);
      sessions[id] = opened->key;
      grant = ZUL_MSecret::SCSecret{{}, id, 600};
    }
    MZULPelagon::SCPelagon body;
    for (const CSTessik& item : opened->body.tessiks) {
      int n = ++seen[item.cmd];
      std::optional<SCTessik> a = answer ? answer(item, n) : envelopetest::answerTo(item, item.body);
      if (a) body.tessiks.push_back(*a);
    }
    body.tessiks.insert(body.tessiks.end(), pushes.begin(), pushes.end());
    body.tessiks.insert(body.tessiks.end(), alwaysPushes.begin(), alwaysPushes.end());
    pushes.clear();
    body.token = "TOKEN-" + std::to_string(requests.size());
    return envelopetest::buildResponse({flags, 0, skin.head.seqNo, grant, body}, opened->key);
  }
};

class FakeTransport final : public ZULPelagonNetworkRequesting, public std::enable_shared_from_this<FakeTransport> {
 public:
  FakeTransport(FakeServer& server, bool hold, const ZULOCPelagonCmdSettings* settings)
      : ipv4Only(settings && settings->requiresIPv4Only()), server_(server), hold_(hold) {}

  void sendAsynchronousRequest(Bytes body) override {
    sent = std::move(body);
    if (!hold_) deliverLater();
  }
  void clearDelegatesAndCancel() override {
    cancelled = true;
    ZULPelagonNetworkRequesting::clearDelegatesAndCancel();
  }
  // Answers on the next main-loop turn (through the server, or with the given error).
  void deliverLater(std::optional<platform::Error> error = std::nullopt) {
    auto self = shared_from_this();
    platform::dispatch::Queue::main().async([self, error] {
      if (error) {
        self->failWithError(*error);
      } else {
        self->finishWithResponse(self->server_.respond(self->sent));
      }
    });
  }

  Bytes sent;
  bool cancelled = false;
  bool ipv4Only = false;

 private:
  FakeServer& server_;
  bool hold_;
};

class FakeHostList final : public ZULPelagonHostListManaging {
 public:
  explicit FakeHostList(FakeServer& server) : server_(server) {}
  std::shared_ptr<ZULPelagonNetworkRequesting> generateNetworkRequestWithCmdSettings(
      const ZULOCPelagonCmdSettings* settings) override {
    auto t = std::make_shared<FakeTransport>(server_, hold, settings);
    transports.push_back(t);
    return t;
  }
  void _reloadHostList() override { ++reloads; }
  std::string currentEndpointHost() const override { return "gateway.test:443"; }

  bool hold = false;
  int reloads = 0;
  std::vector<std::shared_ptr<FakeTransport>> transports;

 private:
  FakeServer& server_;
};

class FakeCertifier final : public ZULPelagonGUIDCertifying {
 public:
  std::optional<std::string> GUID() const override { return guid; }
  bool shouldRegisterGUID() override { return !guid || changed; }
  void registerGUID() override { registrations.push_back(platform::clock::now()); }
  void _saveGUID(const std::string& g) override { guid = g; }
  void _resetGUID() override { guid.reset(); }

  // The outcome of the registration in progress, as the real certifier reports it.
  void finish(ZULPelagonCenter& center, std::optional<platform::Error> error, const std::string& newGUID = "GUID-1") {
    if (!error) {
      guid = newGUID;
      changed = false;
    }
    center.GUIDCertifierDidRegister(*this, error);
  }

  std::optional<std::string> guid = std::string("GUID-0");
  bool changed = false;
  std::vector<platform::clock::TimePoint> registrations;
};

class FakeVID final : public ZULPelagonVIDCertifying {
 public:
  std::optional<std::string> ticket() const override { return std::nullopt; }
  void fetchVID(std::function<void(std::optional<std::string>, std::optional<platform::Error>)>) override {}
  void _resetVID() override { ++resets; }
  int resets = 0;
};

class FakePushManager final : public ZULPelagonPushReceiving {
 public:
  void pelagonTaskDidReceivePushTessik(ZULPelagonBaseTask&, const SCTessik& item) override { items.push_back(item); }
  std::vector<SCTessik> items;
};

// An exchange owner that records its outcome.
struct Recorder : ZULPelagonDataDelegate {
  void pelagonDataDidFinish(ZULPelagonData& d) override {
    ++finished;
    body = d.responseData().value_or(Bytes());
  }
  void pelagonDataDidFail(ZULPelagonData&, const platform::Error& e) override { errors.push_back(e); }
  void didPelagonDataFail(const Bytes&, int64_t code) override { businessCodes.push_back(code); }
  void didPelagonDataFailInAccessLayer() override { ++accessFailures; }
  int finished = 0;
  Bytes body;
  std::vector<platform::Error> errors;
  std::vector<int64_t> businessCodes;
  int accessFailures = 0;
  int outcomes() const { return finished + int(errors.size()); }
};

struct CoreFixture : ::testing::Test {
  std::shared_ptr<platform::clock::VirtualClock> clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scopedClock{clock};
  FakeServer server;
  ZULPelagonCenterConfiguration config;
  std::shared_ptr<FakeHostList> hostList = std::make_shared<FakeHostList>(server);
  std::shared_ptr<FakeCertifier> certifier = std::make_shared<FakeCertifier>();
  std::shared_ptr<FakeVID> vid = std::make_shared<FakeVID>();
  std::shared_ptr<FakePushManager> pushes = std::make_shared<FakePushManager>();
  std::shared_ptr<ZULPelagonCenter> center;

  void SetUp() override {
    pump();
    server.key.configure(config);
    config.setRequiresProtectedTraffic(true);
  }
  void TearDown() override {
    pump();
    center.reset();
  }

  std::shared_ptr<ZULPelagonCenter> makeCenter() {
    ZULPelagonCenterComponents c;
    c.GUIDCertifier = [this](ZULPelagonCenter&) { return certifier; };
    c.VIDCertifier = [this](ZULPelagonCenter&) { return vid; };
    c.hostListManager = [this](ZULPelagonCenter&) { return hostList; };
    c.pushManager = [this](ZULPelagonCenter&) { return pushes; };
    center = ZULPelagonCenter::create(config, c);
    return center;
  }

  // One byte-level exchange queued and flushed, the main queue run; its owner.
  std::shared_ptr<Recorder> sendOne() {
    auto owner = std::make_shared<Recorder>();
    queue(owner);
    center->flushTasks();
    pump();
    return owner;
  }

  // A byte-level exchange queued on the centre, owned by the recorder.
  std::shared_ptr<ZULPelagonData> queue(const std::shared_ptr<Recorder>& owner, int32_t cmd = 4840,
                                        Bytes body = {1, 2, 3}) {
    auto d = std::make_shared<ZULPelagonData>(cmd, body, owner);
    center->addPelagonData(d);
    return d;
  }
};

inline bool isError(const platform::Error& e, std::string_view domain, int64_t code) {
  return e.domain == domain && e.code == code;
}

// What a test of one component on a real centre starts from: a root of its own, a virtual clock,
// a configuration and a host list whose transports hand every envelope to the fake server.
struct FakeBackEnd {
  channeltest::TestRoot root;
  std::shared_ptr<platform::clock::VirtualClock> clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scopedClock{clock};
  ZULPelagonCenterConfiguration config;
  FakeServer server;
  std::shared_ptr<FakeHostList> hostList = std::make_shared<FakeHostList>(server);
};

}  // namespace coretest
