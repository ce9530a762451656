// The exchange rules of a task against the fake server: re-sends, failures and their codes, pushes.
#include "channel/Core/tests/CoreTestSupport.h"

using namespace coretest;

namespace {

// One row of the rule table. setup adjusts the fake server or the configuration, sends is the
// number of envelopes the server must have received, re-sends included, and domain with code is
// the error the owner must get.
struct RuleCase {
  const char* what;
  std::function<void(FakeServer&, ZULPelagonCenterConfiguration&)> setup;
  int sends;
  std::string_view domain;  // empty: answered
  int64_t code;
};

// Echoes the command's body with the given access code, so the cases built on it differ from a
// good answer in that code alone.
std::optional<SCTessik> withAccess(const CSTessik& item, int32_t access) {
  return envelopetest::answerTo(item, item.body, access);
}

// Each row runs as its own test, named by its position: a row inserted in the middle renames the
// cases after it. Codes that lead to a re-send come in pairs, once and on both sends, to show that
// the second refusal ends the exchange.
const RuleCase kRules[] = {
    {"answered", nullptr, 1, "", 0},
    {"access 72 on the first send rides the re-send",
     [](FakeServer& s, auto&) { s.answer = [](const CSTessik& i, int n) { return withAccess(i, n == 1 ? 72 : 0); }; }, 2,
     "", 0},
    {"access 72 on both sends", [](FakeServer& s, auto&) { s.answer = [](const CSTessik& i, int) { return withAccess(i, 72); }; },
     2, kZULPelagonDataAccessLayerErrorDomain, 72},
    {"session expired once: renewed and re-sent", [](FakeServer& s, auto&) { s.retCodes = {2}; }, 2, "", 0},
    {"session expired on both sends", [](FakeServer& s, auto&) { s.retCodes = {2, 2}; }, 2,
     kZULPelagonDataAccessLayerErrorDomain, 2},
    {"another return code", [](FakeServer& s, auto&) { s.retCodes = {7}; }, 1, kZULPelagonDataAccessLayerErrorDomain, 7},
    {"another access code", [](FakeServer& s, auto&) { s.answer = [](const CSTessik& i, int) { return withAccess(i, 9); }; }, 1,
     kZULPelagonDataAccessLayerErrorDomain, 9},
    {"business code passed on",
     [](FakeServer& s, auto&) {
       // The access code is 0 here, so the 5 is reported in the business domain; a nonzero access
       // code is reported in the data access domain, as in the rows above.
       s.answer = [](const CSTessik& i, int) { return envelopetest::answerTo(i, i.body, 0, 5); };
     },
     1, kZULPelagonDataBusinessLayerErrorDomain, 5},
    {"no items", [](FakeServer& s, auto&) { s.answer = [](const CSTessik&, int) { return std::nullopt; }; }, 1,
     kZULPelagonTaskErrorDomain, 1302},
    {"undecodable response", [](FakeServer& s, auto&) { s.rawResponse = Bytes{0x03}; }, 1, kZULPelagonTaskErrorDomain, 1301},
    {"clear-text body refused", [](FakeServer& s, auto&) { s.flags = 3; }, 1, kZULPelagonTaskErrorDomain, 1306},
    {"clear-text body allowed",
     [](FakeServer& s, ZULPelagonCenterConfiguration& c) {
       // The flags alone do not decide the outcome: this row also lifts the configuration's demand
       // for protected traffic.
       s.flags = 2;
       c.setRequiresProtectedTraffic(false);
     },
     1, "", 0},
    {"no SM2 key: nothing is sent", [](FakeServer&, ZULPelagonCenterConfiguration& c) { c.setSM2PublicKey(std::nullopt); },
     0, kZULPelagonTaskErrorDomain, 1304},
};

struct ExchangeRules : CoreFixture, ::testing::WithParamInterface<RuleCase> {};

// Runs one row from a fresh fixture. setup has to come before makeCenter(), so that the center is
// built from the changed configuration.
TEST_P(ExchangeRules, OneExchange) {
  const RuleCase& c = GetParam();
  // The plain row has no setup, and calling an empty std::function would throw.
  if (c.setup) c.setup(server, config);
  makeCenter();
  auto owner = sendOne();
  EXPECT_EQ(server.received, c.sends);
  // One outcome in total, even where two envelopes were sent: the refusal that leads to a re-send
  // must not reach the owner.
  ASSERT_EQ(owner->outcomes(), 1);
  if (c.domain.empty()) {
    EXPECT_EQ(owner->finished, 1);
    EXPECT_EQ(owner->body, (Bytes{1, 2, 3}));
  } else {
    // An assertion rather than an expectation, because the next line reads errors[0].
    ASSERT_EQ(owner->errors.size(), 1u);
    EXPECT_TRUE(isError(owner->errors[0], c.domain, c.code)) << owner->errors[0].description();
    // The older protocol tells a business code apart from everything else.
    bool business = c.domain == kZULPelagonDataBusinessLayerErrorDomain;
    // Exactly one of the two older callbacks fires. Code 5 in the business domain gives one
    // business code and no access failure; 1302 in the task domain gives none and one.
    EXPECT_EQ(owner->businessCodes.size(), business ? 1u : 0u);
    EXPECT_EQ(owner->accessFailures, business ? 0 : 1);
  }
  // However the exchange ended, its task must have left the run queue.
  EXPECT_TRUE(center->runQueue().empty());
}

// The names use the index because googletest accepts only letters, digits and underscores in them,
// and the what texts contain spaces.
INSTANTIATE_TEST_SUITE_P(Task, ExchangeRules, ::testing::ValuesIn(kRules),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

using TaskTest = CoreFixture;

TEST_F(TaskTest, ResendCarriesNewNumbersAndAKeyBlockAfterExpiry) {
  // A single 2 refuses the first envelope only; the re-send and the later exchange are answered.
  server.retCodes = {2};
  makeCenter();
  auto owner = sendOne();
  ASSERT_EQ(server.requests.size(), 2u);
  const auto& first = server.requests[0];
  const auto& second = server.requests[1];
  // A re-send is a new envelope, not a copy: the envelope number and the command number both go
  // from 1 to 2.
  EXPECT_EQ(first.skin.head.seqNo, 1);
  EXPECT_EQ(first.body.tessiks[0].seqNo, 1);
  EXPECT_EQ(second.skin.head.seqNo, 2);
  EXPECT_EQ(second.body.tessiks[0].seqNo, 2);
  EXPECT_TRUE(first.secret && second.secret);  // the expiry starts over with a new key
  EXPECT_NE(first.key, second.key);
  EXPECT_EQ(owner->finished, 1);

  // The granted session carries the next envelope, with the server's token.
  auto next = std::make_shared<Recorder>();
  queue(next);
  center->flushTasks();
  pump();
  ASSERT_EQ(server.requests.size(), 3u);
  // The key block goes along only while a session is being set up, so the third envelope has none.
  EXPECT_FALSE(server.requests[2].secret);
  EXPECT_EQ(server.requests[2].skin.head.sessionID, "SESSION-1");
  EXPECT_EQ(server.requests[2].body.token, "TOKEN-2");
  EXPECT_EQ(next->finished, 1);
}

TEST_F(TaskTest, PartlyAnsweredResponses) {
  // The first command is answered at once; the second goes out again alone, then fails with 1303
  // when it stays unanswered.
  server.answer = [](const CSTessik& i, int) -> std::optional<SCTessik> {
    // The send count is ignored, so 4841 stays unanswered in the re-send too.
    if (i.cmd == 4841) return std::nullopt;
    return envelopetest::answerTo(i, i.body);
  };
  SCTessik push;  // every response carries a push, so the re-send's answer is not empty
  push.cmd = 10171;
  push.push.pushID = 5;
  // alwaysPushes rather than pushes, because the push has to be in the second response as well as
  // the first.
  server.alwaysPushes = {push};
  makeCenter();
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  queue(a, 4840);
  queue(b, 4841);
  center->flushTasks();
  pump();
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[0].body.tessiks.size(), 2u);
  ASSERT_EQ(server.requests[1].body.tessiks.size(), 1u);
  EXPECT_EQ(server.requests[1].body.tessiks[0].cmd, 4841);
  // The two commands of the first envelope took numbers 1 and 2, so the one sent again gets 3.
  EXPECT_EQ(server.requests[1].body.tessiks[0].seqNo, 3);
  EXPECT_EQ(a->finished, 1);
  ASSERT_EQ(b->errors.size(), 1u);
  // The re-send's response held the push but no answer, which gives 1303; a response with no items
  // at all gives 1302.
  EXPECT_TRUE(isError(b->errors[0], kZULPelagonTaskErrorDomain, 1303));
}

TEST_F(TaskTest, PushesGoToThePushManager) {
  SCTessik push;
  push.cmd = 10155;
  // Commands are numbered from 1, so 0 matches no waiting exchange.
  push.seqNo = 0;
  push.push.pushID = 77;
  push.body = {0x00, 0x07};
  server.pushes = {push};
  makeCenter();
  auto owner = sendOne();
  ASSERT_EQ(pushes->items.size(), 1u);
  EXPECT_EQ(pushes->items[0].push.pushID, 77);
  EXPECT_EQ(owner->finished, 1);  // the push answered no exchange; the real answer did

  // A response holding only a push: nothing answers the exchange, which is re-sent, then fails.
  server.answer = [](const CSTessik&, int) { return std::nullopt; };
  server.pushes = {push};
  auto unanswered = std::make_shared<Recorder>();
  queue(unanswered);
  center->flushTasks();
  pump();
  // One push from each assignment to pushes. The re-send's response therefore holds nothing, which
  // is why the failure below is 1302 and not 1303.
  EXPECT_EQ(pushes->items.size(), 2u);
  ASSERT_EQ(unanswered->errors.size(), 1u);
  EXPECT_TRUE(isError(unanswered->errors[0], kZULPelagonTaskErrorDomain, 1302));
}

TEST_F(TaskTest, TransportFailurePassesTheErrorOn) {
  // With hold set, no answer comes by itself; the test decides what the transport delivers.
  hostList->hold = true;
  makeCenter();
  auto owner = sendOne();
  ASSERT_EQ(hostList->transports.size(), 1u);
  // In NSURLErrorDomain, -1001 is a timed-out request.
  platform::Error timeout("NSURLErrorDomain", -1001);
  hostList->transports[0]->deliverLater(timeout);
  pump();
  ASSERT_EQ(owner->errors.size(), 1u);
  // The owner gets the transport's own error, not one wrapped in a task domain.
  EXPECT_EQ(owner->errors[0], timeout);
  EXPECT_EQ(owner->accessFailures, 1);
  EXPECT_TRUE(center->runQueue().empty());
}

// Response headers come from two places: the status and the header fields from the serialised
// header, extendedInfo from the item's extra map.
TEST_F(TaskTest, AnswerHeadersAndDataType) {
  server.answer = [](const CSTessik& i, int) {
    auto a = envelopetest::answerTo(i, {9});
    a.dataType = 3;
    a.push.pushID = 0;
    ZULPelagonSerializeVellObject(MZULPelagon::TessikRespHeader{{}, {{"h", "v"}}, 201}, a.header);
    a.extra = {{"x", "y"}};
    return std::optional<SCTessik>(a);
  };
  makeCenter();
  auto owner = std::make_shared<Recorder>();
  auto d = queue(owner);
  center->flushTasks();
  pump();
  ASSERT_EQ(owner->finished, 1);
  EXPECT_EQ(d->responseDataType(), 3);
  ASSERT_TRUE(d->responseHeaders());
  EXPECT_EQ(d->responseHeaders()->HTTPStatusCode, 201);
  EXPECT_EQ(d->responseHeaders()->headerFields.at("h"), "v");
  EXPECT_EQ(d->responseHeaders()->extendedInfo.at("x"), "y");
  // Once the exchange has ended, the data object no longer refers to its task.
  EXPECT_EQ(d->pelagonTask(), nullptr);
}

// A byte-level command as a subclass of the base request makes it.
struct ReportRequest : ZULPelagonBaseRequest {
  explicit ReportRequest(std::shared_ptr<ZULPelagonCenter> c, bool hasBody = true)
      : ZULPelagonBaseRequest(std::move(c)), hasBody(hasBody) {}
  // Command and body are filled in even when the result is false, so cmdID() is 1053 in the case
  // without a body too; the false result is what ends that request with the data error.
  bool getCmdId(int32_t* cmd, Bytes* body) override {
    *cmd = 1053;
    *body = {0x0C};
    return hasBody;
  }
  bool hasBody;
};

struct RequestRecorder : ZULPelagonRequestDelegate {
  void pelagonRequestDidFinish(ZULPelagonBaseRequest&, const platform::Value&) override { ++finished; }
  // The code is read during the callback, so it has to be set before the delegate is told.
  void pelagonRequestDidFail(ZULPelagonBaseRequest& r) override { failures.push_back(r.retCode()); }
  int finished = 0;
  std::vector<int64_t> failures;
};

// Walks one center through an answered request and three kinds of failure, then a cancelled one.
// The cases share the server, so their order matters.
TEST_F(TaskTest, BaseRequestReturnCodes) {
  makeCenter();
  struct Case {
    const char* what;
    std::function<void()> setup;
    bool hasBody;
    int64_t retCode;
  } cases[] = {
      {"answered", [] {}, true, 0},
      {"no body", [] {}, false, kZULPelagonRetCodeRequestDataError},
      {"business code", [this] { server.answer = [](const CSTessik& i, int) { return envelopetest::answerTo(i, {}, 0, 5); }; },
       true, 5},
      {"access layer", [this] { server.retCodes = {7}; }, true, kZULPelagonRetCodeAccessLayerError},
  };
  for (const Case& c : cases) {
    // Drops the answer rule of the case before; otherwise the business code 5 would carry over
    // into the access layer case.
    server.answer = nullptr;
    c.setup();
    auto request = std::make_shared<ReportRequest>(center, c.hasBody);
    auto delegate = std::make_shared<RequestRecorder>();
    request->setDelegate(delegate);
    request->startRequest();
    request->startRequest();  // a second start queues nothing more
    // Taken before pump(), which does the sending. Two starts may add one envelope at most; the
    // case without a body may add none.
    size_t before = server.requests.size();
    pump();
    EXPECT_LE(server.requests.size(), before + 1) << c.what;
    EXPECT_EQ(request->retCode(), c.retCode) << c.what;
    EXPECT_EQ(request->state(), ZULPelagonBaseRequest::kEnded) << c.what;
    EXPECT_EQ(request->cmdID(), 1053) << c.what;
    EXPECT_EQ(delegate->finished + int(delegate->failures.size()), 1) << c.what;
    if (c.retCode != 0) {
      ASSERT_TRUE(request->error()) << c.what;
      // The request reports under its own domain, whichever layer the failure came from.
      EXPECT_EQ(request->error()->domain, kZULPelagonRequestErrorDomain) << c.what;
    }
  }

  // Cancelled before the answer: no callback, and the exchange does not travel.
  hostList->hold = true;
  auto request = std::make_shared<ReportRequest>(center);
  auto delegate = std::make_shared<RequestRecorder>();
  request->setDelegate(delegate);
  request->startRequest();
  request->clearDelegateAndCancel();
  pump();
  EXPECT_EQ(delegate->finished + delegate->failures.size(), 0u);
  // The cancelled request was already queued by startRequest(), so both queues are checked for a
  // leftover.
  EXPECT_TRUE(center->runQueue().empty());
  EXPECT_TRUE(center->waitQueue().empty());
}

// An empty vector and a null pointer differ: the first gives data of length zero, the second gives
// none.
TEST(ZULPelagonHelpers, Conversions) {
  std::vector<uint8_t> v{1, 2};
  EXPECT_EQ(ZULPelagon_NSDataFromVector(&v), (platform::Data{1, 2}));
  std::vector<uint8_t> empty;
  ASSERT_TRUE(ZULPelagon_NSDataFromVector(&empty));
  EXPECT_TRUE(ZULPelagon_NSDataFromVector(&empty)->empty());
  EXPECT_FALSE(ZULPelagon_NSDataFromVector(nullptr));
  platform::Data d{7};
  ZULPelagon_NSDataToVector(&d, &v);
  EXPECT_EQ(v, (std::vector<uint8_t>{7}));
  ZULPelagon_NSDataToVector(nullptr, &v);
  // A null source leaves the target as it was, so the 7 from the step before is still there.
  EXPECT_EQ(v, (std::vector<uint8_t>{7}));
  auto e = ZULPelagonGetError(2302, std::string("registration failed"));
  EXPECT_EQ(e.domain, "ZULPelagonErrorDomain");
  EXPECT_EQ(e.localizedDescription(), "registration failed");
}

}  // namespace
