// The object request API: ids, decoding, time-out, cancel, merging, a busy request, push observers.
#include "channel/Core/tests/CoreTestSupport.h"

#include <limits>

#include "channel/Core/ZULPelagonMessage.h"
#include "channel/Messages/ZULPelagon_Quarn_MIpv4Report.h"
#include "platform/log/Log.h"

using namespace coretest;

namespace {

// A request message of the Vell naming, as the parental-control structures are.
struct AG_TestReq final : vell::VellObjectV2 {
  // The default takes part in a test: ABusyRequestRefusesASecondCommand sends an AG_TestReq with
  // nothing set and compares the encoded body byte for byte, so a change here changes those bytes.
  std::optional<std::string> guid = "";
  VELL_CLASS(AG_TestReq, vell::VellObjectV2, "TEST.TestReq")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // The table is static because the returned span only points into it; a plain local array would
    // be gone once the function returned.
    static const vell::PropertyDesc<Naming> t[] = {vell::prop<&AG_TestReq::guid>("vellv2_p_0_r_guid")};
    return t;
  }
};

// Each call makes new settings, so a test may change its own without touching another request's. A
// timeout left at 0 sets no short limit: in TimeOutKeepsTheEnvelopeForItsMates the request with 0
// is still waiting after the one with 1 s has given up.
std::shared_ptr<ZULOCPelagonCmdSettings> ipv4Settings(double timeout = 0) {
  auto s = ZULOCPelagonCmdSettings::settings();
  s->csSetCmdID(993, &ZULPelagon_Quarn_CSIPv4Report::vellClassInfo());
  s->scSetCmdID(10993, &ZULPelagon_Quarn_SCIpv4Report::vellClassInfo());
  s->setTimeoutIntervalForRequest(timeout);
  return s;
}

// Encodes the answer with the same class that ipv4Settings names for decoding, so the address
// given here is the one a decoded message shows.
Bytes ipv4Answer(const char* address) {
  ZULPelagon_Quarn_SCIpv4Report r;
  r.clientIpv4 = address;
  return *r.toData();
}

// Calls are counted apart from the result, so a test can tell "called with neither message nor
// error" from "not called", and can catch a second call.
struct Outcome {
  int calls = 0;
  platform::ObjectRef message;
  std::optional<platform::Error> error;
};

// The completion keeps a reference to the Outcome and not a copy, so the Outcome must outlive the
// request. A second call would overwrite the message and error of the first; only the count would
// show it.
ZULOCPelagonRequest::MessageCompletion record(Outcome& o) {
  return [&o](platform::ObjectRef m, std::optional<platform::Error> e) {
    ++o.calls;
    o.message = std::move(m);
    o.error = std::move(e);
  };
}

using ObjectRequestTest = CoreFixture;

TEST_F(ObjectRequestTest, IdsStartAtOneAndWrap) {
  makeCenter();
  auto& oc = *center->OCPelagonCenter();
  EXPECT_EQ(oc._generateNextRequestIdentifier(), 1u);
  EXPECT_EQ(oc._generateNextRequestIdentifier(), 2u);
  // Adding one to the largest 64-bit value wraps to 0. That value is skipped and 1 comes next, so
  // an id of 0 is not handed out.
  oc.setLastRequestIdentifier(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(oc._generateNextRequestIdentifier(), 1u);
}

TEST_F(ObjectRequestTest, DecodingTheAnswer) {
  // Each row pairs an answer with the class it is decoded as. The last row expects neither message
  // nor error: without a response class the answer counts as a success, but there is nothing to
  // decode it into.
  struct Case {
    const char* what;
    std::function<std::optional<SCTessik>(const CSTessik&, int)> answer;
    const vell::ClassInfo* responseClass;
    bool message;
    int64_t code;  // 0: no error
  } cases[] = {
      {"decoded", [](const CSTessik& i, int) { return envelopetest::answerTo(i, ipv4Answer("127.0.0.1")); },
       &ZULPelagon_Quarn_SCIpv4Report::vellClassInfo(), true, 0},
      {"empty body", [](const CSTessik& i, int) { return envelopetest::answerTo(i, {}); },
       &ZULPelagon_Quarn_SCIpv4Report::vellClassInfo(), false, kZULPelagonRetCodeResponseDataError},
      {"body that does not decode", [](const CSTessik& i, int) { return envelopetest::answerTo(i, {0x06, 0x01}); },
       &ZULPelagon_Quarn_SCIpv4Report::vellClassInfo(), false, kZULPelagonRetCodeDeserializationError},
      {"response class that is no message class", [](const CSTessik& i, int) { return envelopetest::answerTo(i, {0x0C}); },
       &vell::builtin::NSData(), false, kZULPelagonRetCodeDeserializationError},
      {"no response class", [](const CSTessik& i, int) { return envelopetest::answerTo(i, {0x0C}); }, nullptr, false, 0},
  };
  // One centre serves all rows, so a request left over from one row would show in the pool count
  // of the next. The server's list of requests also grows across rows, and its first entry belongs
  // to "decoded".
  makeCenter();
  for (const Case& c : cases) {
    // Must be set before pump(), because the fake server looks at it only when the transport
    // delivers the envelope.
    server.answer = c.answer;
    auto settings = ipv4Settings();
    // Replaces the response class that ipv4Settings has just set; the command ids stay as they
    // were.
    settings->scSetCmdID(10993, c.responseClass);
    Outcome o;
    uint64_t id = center->OCPelagonCenter()->requestWithCmdSettings(
        settings, platform::ObjectRef(std::make_shared<ZULPelagon_Quarn_CSIPv4Report>()), record(o));
    EXPECT_GT(id, 0u);
    pump();
    EXPECT_EQ(o.calls, 1) << c.what;
    EXPECT_EQ(bool(o.message), c.message) << c.what;
    if (c.code) {
      ASSERT_TRUE(o.error) << c.what;
      EXPECT_TRUE(isError(*o.error, kZULPelagonRequestErrorDomain, c.code)) << c.what << o.error->description();
    } else {
      EXPECT_FALSE(o.error) << c.what;
    }
    // The request has to leave the pool after a failed decoding as well as after a success.
    EXPECT_EQ(center->OCPelagonCenter()->pooledRequestCount(), 0u) << c.what;
  }
  // The request body went out as the message encodes it: a new IPv4 report is "0C 16 00".
  ASSERT_FALSE(server.requests.empty());
  EXPECT_EQ(server.requests[0].body.tessiks[0].body, (Bytes{0x0C, 0x16, 0x00}));
  // The header is compared as raw bytes, so a changed default or field order fails here even if
  // the result could still be decoded.
  EXPECT_EQ(server.requests[0].body.tessiks[0].header, (Bytes{0x08, 0x0C, 0x18, 0x0C, 0x28, 0x0C, 0x36, 0x00}));
  // Calls the decoder directly, without a centre. It returns a general message pointer, so the
  // cast also checks that the object has the class asked for.
  auto decoded = std::dynamic_pointer_cast<const ZULPelagon_Quarn_SCIpv4Report>(
      ZULPelagonMessageFromData(&ZULPelagon_Quarn_SCIpv4Report::vellClassInfo(), ipv4Answer("10.0.0.2")));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->clientIpv4, "10.0.0.2");
}

TEST_F(ObjectRequestTest, ChannelErrorsComeFirst) {
  // The fake server takes this code for its next response and sends it back without a body, before
  // it would build any answers. The request must therefore report 7 in the access layer's domain,
  // and not the missing response data.
  server.retCodes = {7};
  makeCenter();
  Outcome o;
  center->OCPelagonCenter()->requestWithCmdSettings(
      ipv4Settings(), platform::ObjectRef(std::make_shared<ZULPelagon_Quarn_CSIPv4Report>()), record(o));
  pump();
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(isError(*o.error, kZULPelagonDataAccessLayerErrorDomain, 7));
}

TEST_F(ObjectRequestTest, TimeOutWithdrawsTheExchange) {
  // A held transport does not answer by itself, so the clock alone can end the request.
  hostList->hold = true;
  makeCenter();
  pump();
  Outcome o;
  center->OCPelagonCenter()->requestWithCmdSettings(
      ipv4Settings(2), platform::ObjectRef(std::make_shared<ZULPelagon_Quarn_CSIPv4Report>()), record(o));
  pump();
  ASSERT_EQ(hostList->transports.size(), 1u);
  // The clock stands still unless advanced, so the steps add up exactly: nothing may happen at 1.9
  // s, and the further 0.1 s reaches the limit of 2 s.
  clock->advance(platform::clock::seconds(1.9));
  pump();
  EXPECT_EQ(o.calls, 0);
  // Capturing starts just before the limit is reached, so the count below covers only what the
  // time-out itself logs.
  platform::log::Capture log;
  clock->advance(platform::clock::seconds(0.1));
  pump();
  ASSERT_EQ(o.calls, 1);
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(isError(*o.error, kZULPelagonRequestErrorDomain, kZULPelagonRetCodeTimeout));
  // Its one log line names the command (993, the IPv4 report) and the cause.
  EXPECT_TRUE(channeltest::spinUntil([&] {
    return log.contains("channel: command 993 to ");
  }));
  size_t lines = 0;
  // This looks for a shorter text than the wait above, so any other line about command 993 is
  // counted too and must also carry the cause.
  for (const auto& l : log.lines())
    if (l.find("channel: command 993 ") != std::string::npos) {
      ++lines;
      EXPECT_NE(l.find("failed: no answer in time (ZULPelagonRequestErrorDomain -10001)"), std::string::npos) << l;
    }
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(center->runQueue().empty());  // the envelope lost its only exchange
  EXPECT_EQ(center->OCPelagonCenter()->pooledRequestCount(), 0u);
  // A late answer calls nobody.
  hostList->transports[0]->deliverLater();
  // The fake transport delivers even after it was cancelled, so the server does answer here; the
  // count stays at 1 because the answer no longer finds a taker.
  pump();
  EXPECT_EQ(o.calls, 1);
}

TEST_F(ObjectRequestTest, TimeOutKeepsTheEnvelopeForItsMates) {
  hostList->hold = true;
  makeCenter();
  pump();
  Outcome slow, mate;
  auto& oc = *center->OCPelagonCenter();
  // Both requests are issued before the queue is pumped, which puts them into one envelope. A
  // pump() between them would give each its own transport, and the test would no longer cover a
  // shared one.
  oc.requestWithCmdSettings(ipv4Settings(1), platform::ObjectRef(std::make_shared<ZULPelagon_Quarn_CSIPv4Report>()),
                            record(slow));
  oc.requestWithCmdSettings(ipv4Settings(), platform::ObjectRef(std::make_shared<ZULPelagon_Quarn_CSIPv4Report>()),
                            record(mate));
  pump();
  ASSERT_EQ(hostList->transports.size(), 1u);
  clock->advance(platform::clock::seconds(1));
  pump();
  EXPECT_EQ(slow.calls, 1);
  EXPECT_EQ(center->runQueue().size(), 1u);
  // The envelope was sent with both items in it, so the server answers both. The answer for the
  // timed-out request must be dropped while its mate's is delivered.
  hostList->transports[0]->deliverLater();
  pump();
  EXPECT_EQ(mate.calls, 1);
  // The fake server echoes an item's body when a test sets no answer, and the echoed report also
  // decodes as the response class, hence no error.
  EXPECT_FALSE(mate.error);
  EXPECT_EQ(slow.calls, 1);
}

TEST_F(ObjectRequestTest, CancelAndMerging) {
  makeCenter();
  pump();
  auto& oc = *center->OCPelagonCenter();
  Outcome kept, cancelled, third;
  auto body = [] { return platform::ObjectRef(std::make_shared<ZULPelagon_Quarn_CSIPv4Report>()); };
  server.answer = [](const CSTessik& i, int) { return envelopetest::answerTo(i, ipv4Answer("1.2.3.4")); };
  oc.requestWithCmdSettings(ipv4Settings(), body(), record(kept));
  // The middle one of three is cancelled, so the test also shows that the requests before and
  // after it keep their places.
  uint64_t id = oc.requestWithCmdSettings(ipv4Settings(), body(), record(cancelled));
  oc.requestWithCmdSettings(ipv4Settings(), body(), record(third));
  // Comes before pump(), while the three are still queued; this is why the server sees two items
  // and not three.
  oc.cancelRequest(id);
  oc.cancelRequest(12345);  // not in the pool: nothing
  pump();
  ASSERT_EQ(server.requests.size(), 1u);  // issued in one turn: one envelope
  EXPECT_EQ(server.requests[0].body.tessiks.size(), 2u);  // without the cancelled one
  EXPECT_EQ(kept.calls, 1);
  EXPECT_EQ(third.calls, 1);
  EXPECT_EQ(cancelled.calls, 0);
  EXPECT_EQ(oc.pooledRequestCount(), 0u);

  // Cancelled while its envelope is in flight: the task left empty is dropped.
  hostList->hold = true;
  // A transport takes over the hold flag when it is made, so setting it now affects only the
  // requests from here on.
  Outcome inFlight;
  id = oc.requestWithCmdSettings(ipv4Settings(), body(), record(inFlight));
  pump();
  ASSERT_EQ(center->runQueue().size(), 1u);
  oc.cancelRequest(id);
  pump();
  EXPECT_TRUE(center->runQueue().empty());
  EXPECT_TRUE(hostList->transports.back()->cancelled);
  // Cancelling is silent: the completion gets neither a message nor an error, unlike a time-out,
  // which reports one.
  EXPECT_EQ(inFlight.calls, 0);
}

TEST_F(ObjectRequestTest, ABusyRequestRefusesASecondCommand) {
  hostList->hold = true;
  makeCenter();
  pump();
  // Made directly, because the object centre returns only an id and the test needs one request
  // object that it can ask twice.
  auto request = std::make_shared<ZULOCPelagonRequest>(center);
  Outcome first, second;
  request->requestWithCmdSettings(ipv4Settings(), platform::ObjectRef(std::make_shared<ZULPelagon_Quarn_CSIPv4Report>()),
                                  record(first));
  // The refusal reaches the second completion only. The first command stays in flight, and the
  // request still counts as requesting afterwards.
  request->requestWithCmdSettingsCsVellObject(ipv4Settings(), platform::ObjectRef(std::make_shared<AG_TestReq>()),
                                              record(second));
  pump();
  ASSERT_EQ(second.calls, 1);
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(isError(*second.error, kZULPelagonRequestErrorDomain, kZULPelagonRetCodeRequestBusy));
  EXPECT_TRUE(request->isRequesting());
  ASSERT_EQ(hostList->transports.size(), 1u);
  hostList->transports[0]->deliverLater();
  pump();
  EXPECT_EQ(first.calls, 1);
  EXPECT_FALSE(request->isRequesting());
  // Idle again: the next command goes out, a Vell message this time.
  Outcome third;
  request->requestWithCmdSettingsCsVellObject(ipv4Settings(), platform::ObjectRef(std::make_shared<AG_TestReq>()),
                                              record(third));
  pump();
  ASSERT_EQ(hostList->transports.size(), 2u);
  // The host list keeps the transports that have finished, so the third command's transport is at
  // index 1.
  hostList->transports[1]->deliverLater();
  pump();
  // The server echoes the AG_TestReq body, and the test checks just the call and the bytes sent,
  // not whether the echo decodes as the response class.
  EXPECT_EQ(third.calls, 1);
  EXPECT_EQ(server.requests.back().body.tessiks[0].body, (Bytes{0x06, 0x00}));
}

TEST_F(ObjectRequestTest, DataFormAndHeaders) {
  makeCenter();
  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->csSetCmdID(4840, nullptr);
  settings->setCmd("qr");
  settings->setDataType(2);
  auto headers = ZULPelagonRequestHeaders::headers();
  // The two maps travel by different ways: headerFields goes into the item's encoded header,
  // extendedInfo into the item's own extra map.
  headers->headerFields["h"] = "1";
  headers->extendedInfo["e"] = "2";
  int calls = 0;
  std::optional<platform::Data> body;
  // This overload takes and returns plain bytes. No class is set for either direction, so the
  // echoed 5, 6 must come back unchanged.
  center->OCPelagonCenter()->requestWithCmdSettings(settings, headers, platform::Data{5, 6},
                                                    [&](auto, auto data, auto error) {
                                                      ++calls;
                                                      EXPECT_FALSE(error);
                                                      body = data;
                                                    });
  pump();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(body, (platform::Data{5, 6}));
  const CSTessik& item = server.requests[0].body.tessiks[0];
  EXPECT_EQ(item.dataType, 2);
  EXPECT_EQ(item.extra, (zul_quarn::StringMap{{"e", "2"}}));
  MZULPelagon::TessikHeader header;
  // The header is an encoded object inside the item, so opening the envelope leaves it as bytes
  // and it needs a decoding step of its own.
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(header, item.header));
  EXPECT_EQ(header.cmd, "qr");
  EXPECT_EQ(header.headers, (zul_quarn::StringMap{{"h", "1"}}));
}

TEST_F(ObjectRequestTest, PushObservers) {
  makeCenter();
  auto& oc = *center->OCPelagonCenter();
  auto pushSettings = [](int64_t sc, const vell::ClassInfo* cls) {
    auto s = ZULOCPelagonCmdSettings::settings();
    s->scSetCmdID(sc, cls);
    return s;
  };
  std::vector<std::string> calls;
  // Registered so that delivering command 0 at the end proves something: the handler must stay
  // silent although its id matches.
  oc.observePushWithCmdSettings(pushSettings(0, &ZULPelagon_Quarn_SCIPv4ReportPush::vellClassInfo()),
                                ZULOCPelagonObserver::ObjectHandler([&](auto, auto) { calls.push_back("id 0"); }));
  // Shares id 10171 with the observers below but names a class that is no message class, so it
  // must not be called at all, not even with an empty object.
  oc.observePushWithCmdSettings(pushSettings(10171, &vell::builtin::NSString()),
                                ZULOCPelagonObserver::ObjectHandler([&](auto, auto) { calls.push_back("not a message"); }));
  oc.observePushWithCmdSettings(pushSettings(10171, &ZULPelagon_Quarn_SCIPv4ReportPush::vellClassInfo()),
                                ZULOCPelagonObserver::ObjectHandler([&](auto, platform::ObjectRef m) {
                                  auto p = std::dynamic_pointer_cast<const ZULPelagon_Quarn_SCIPv4ReportPush>(m);
                                  calls.push_back(p ? "object " + std::to_string(p->frequencyLimitSeconds) : "object none");
                                }));
  // The pushed body is a report and does not decode as AG_TestReq. The handler is still called,
  // with a null message, so an observer has to expect null.
  oc.observePushWithCmdSettingsVell(pushSettings(10171, &AG_TestReq::vellClassInfo()),
                                    ZULOCPelagonObserver::ObjectHandler([&](auto, platform::ObjectRef m) {
                                      calls.push_back(m ? "vell message" : "vell none");
                                    }));
  // Without a class the body is handed over undecoded; "data 4" below is the size of the encoded
  // push.
  oc.observePushWithCmdSettings(pushSettings(10171, nullptr),
                                ZULOCPelagonObserver::DataHandler([&](auto, std::optional<platform::Data> d) {
                                  calls.push_back("data " + std::to_string(d ? d->size() : 0));
                                }));
  pump();

  // Stands in for the network path: it wraps the push in an exchange and posts the notification
  // that the observers listen for. The body is the same for each command, so the id alone decides
  // who is called.
  auto deliver = [&](int32_t cmd) {
    ZULPelagon_Quarn_SCIPv4ReportPush push;
    push.frequencyLimitSeconds = 300;
    SCTessik item;
    item.cmd = cmd;
    item.body = *push.toData();
    // The empty weak pointer means that the exchange has no owner to report to; it only carries
    // the pushed item.
    auto data = std::make_shared<ZULPelagonData>(cmd, Bytes{}, std::weak_ptr<ZULPelagonDataDelegate>());
    data->handleSS(item);
    platform::notify::NotificationCenter::defaultCenter().post(
        std::string(kZULPelagonDidReceivePushDataNotification), platform::Value(),
        platform::Dictionary{{std::string(kZULPelagonNotificationPelagonDataKey), platform::Value(platform::ObjectRef(data))}});
    pump();
  };
  deliver(10171);
  // Of the five observers three are called, in the order they were registered. The ones for id 0
  // and for the class that is no message leave no entry.
  EXPECT_EQ(calls, (std::vector<std::string>{"object 300", "vell none", "data 4"}));
  calls.clear();
  deliver(10999);  // nobody observes it
  deliver(0);      // ignored
  EXPECT_TRUE(calls.empty());
}

}  // namespace
