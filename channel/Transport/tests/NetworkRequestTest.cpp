// One envelope's POST against a local HTTP(S) server: what goes out, how each outcome is reported,
// the socket path through a named interface.
#include <gtest/gtest.h>

#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/testing/ChannelTesting.h"
#include "channel/Transport/ZULPelagonNetworkRequest.h"
#include "components/DornComponents/HttpSocket/DornHTTPSocketFetcher.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/net/UrlSession/UrlError.h"

namespace {

using platform::net::testing::HttpRequestRecord;
using platform::net::testing::HttpTestServer;
using platform::net::testing::TestPki;
using Bytes = std::vector<uint8_t>;

// The channel's one session trusts the test CA: the master configuration says so before first use.
const bool kTrustsTestCA = [] {
  // The lambda runs during static initialisation, ahead of every test body, so the CA path is in
  // place before a request can open the session. run() asserts the resulting constant.
  ZULPelagonCenterConfiguration::masterConfiguration().setCAFilePath(TestPki::caCert());
  return true;
}();

// Callbacks are counted instead of flagged, so a request that had reported twice by the time of
// the check shows 2 and fails an expectation of 1.
struct Outcome : ZULPelagonNetworkRequestDelegate {
  int finished = 0, failed = 0;
  std::optional<Bytes> body;
  std::optional<platform::Error> error;
  void pelagonNetworkRequestFinished(ZULPelagonNetworkRequesting& r) override {
    ++finished;
    // The answer is copied inside the callback because some tests hand run() a temporary request
    // and look at the outcome after that handle is gone.
    body = r.responseData();
  }
  void pelagonNetworkRequestFailed(ZULPelagonNetworkRequesting& r) override {
    ++failed;
    error = r.error();
  }
  bool ended() const { return finished + failed > 0; }
};

std::string text(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : std::string("<none>"); }

// Fixture shared by all tests here. make() ties a request to whichever Outcome is current, and
// run() waits on the current one too, so a test with several requests must replace outcome before
// it calls make() for the next.
struct NetworkRequestTest : ::testing::Test {
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();

  std::shared_ptr<ZULPelagonNetworkRequest> make(const std::string& url) {
    auto r = ZULPelagonNetworkRequest::initWithURL(platform::net::Url::parse(url));
    r->setDelegate(outcome);
    return r;
  }
  // Sends and blocks until one of the two callbacks has come. The ASSERT macros return from run()
  // only, not from the calling test, so after a failed wait the test goes on and its own checks
  // fail as well.
  void run(const std::shared_ptr<ZULPelagonNetworkRequest>& r, const Bytes& body = {'E', 'N', 'V'}) {
    ASSERT_TRUE(kTrustsTestCA);
    r->sendAsynchronousRequest(body);
    ASSERT_TRUE(channeltest::spinUntil([&] { return outcome->ended(); }));
  }
};

TEST_F(NetworkRequestTest, PostsTheEnvelopeAndReportsTheAnswer) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord&, HttpTestServer::Exchange& x) {
    x.respond(200, "ANSWER");
  });
  auto request = make(server.url("/"));
  run(request);
  EXPECT_EQ(outcome->finished, 1);
  EXPECT_EQ(text(outcome->body), "ANSWER");
  ASSERT_EQ(server.requestCount(), 1u);
  HttpRequestRecord sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "ENV");
  // With that header a client would hold the body back until the server sent an interim answer,
  // which costs a round trip.
  EXPECT_NE(sent.header("Expect"), "100-continue");
  // The defaults a request without settings takes: 15 s, one attempt.
  EXPECT_EQ(request->timeOutSeconds(), 15.0f);
  EXPECT_EQ(request->numberOfTimesToRetryOnTimeout(), 1);
  // The underlying request has been let go once the outcome is in; ClearedRequestCallsNobody shows
  // it present while a request is under way.
  EXPECT_FALSE(request->baseRequest());
}

// Runs one table row per server behaviour. Domain and code are compared for failing rows only, so
// the successful rows leave them blank.
TEST_F(NetworkRequestTest, EveryOutcomeReachesTheDelegate) {
  struct Case {
    const char* name;
    std::function<void(HttpTestServer::Exchange&)> answer;
    bool finished;
    std::string domain;
    int64_t code;
  };
  const Case cases[] = {
      {"200", [](HttpTestServer::Exchange& x) { x.respond(200, "A"); }, true, "", 0},
      {"204 counts as success", [](HttpTestServer::Exchange& x) { x.respond(204); }, true, "", 0},
      {"500", [](HttpTestServer::Exchange& x) { x.respond(500, "no"); }, false,
       std::string(kZULPelagonNetworkRequestStatusCodeErrorDomain), 500},
      {"404", [](HttpTestServer::Exchange& x) { x.respond(404); }, false,
       std::string(kZULPelagonNetworkRequestStatusCodeErrorDomain), 404},
      {"connection closed without an answer", [](HttpTestServer::Exchange& x) { x.close(true); }, false,
       std::string(platform::net::kUrlErrorDomain), platform::net::kUrlErrorNetworkConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh Outcome, ended() would still be true from the previous row and run() would
    // return before the new request had reported.
    outcome = std::make_shared<Outcome>();
    HttpTestServer server(HttpTestServer::Options::secure(),
                          [&](const HttpRequestRecord&, HttpTestServer::Exchange& x) { c.answer(x); });
    run(make(server.url("/")));
    EXPECT_EQ(outcome->finished, c.finished ? 1 : 0);
    // Checked together with the line above, this also rules out a request that reports both
    // success and failure.
    EXPECT_EQ(outcome->failed, c.finished ? 0 : 1);
    if (!c.finished) {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->domain, c.domain);
      EXPECT_EQ(outcome->error->code, c.code);
    }
  }
}

TEST_F(NetworkRequestTest, FailuresBeforeAnyAnswer) {
  // Nothing listens.
  run(make("https://127.0.0.1:" + std::to_string(platform::net::testing::unusedLoopbackPort()) + "/"));
  // ASSERT rather than EXPECT, since the lines below dereference the optional.
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, platform::net::kUrlErrorDomain);
  EXPECT_EQ(outcome->error->code, platform::net::kUrlErrorCannotConnectToHost);

  // No body: nothing is sent, the error is the channel's own.
  outcome = std::make_shared<Outcome>();
  // This server would answer 200, so the failure below can only come from the client side; its
  // request count then proves that nothing was sent.
  HttpTestServer server(HttpTestServer::Options::secure(),
                        [](const HttpRequestRecord&, HttpTestServer::Exchange& x) { x.respond(200); });
  // The explicit empty body replaces run()'s default of "ENV".
  run(make(server.url("/")), {});
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, kZULPelagonNetworkRequestErrorDomain);
  EXPECT_EQ(outcome->error->code, -1);
  EXPECT_EQ(server.requestCount(), 0u);

  // No endpoint at all.
  outcome = std::make_shared<Outcome>();
  // Built by hand because make() parses a string and cannot pass an absent URL. run() keeps its
  // default body here, so the failure cannot be the one for an empty body.
  auto none = ZULPelagonNetworkRequest::initWithURL(std::nullopt);
  none->setDelegate(outcome);
  run(none);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code, platform::net::kUrlErrorBadURL);
}

TEST_F(NetworkRequestTest, TimeOutAndAttempts) {
  // The server holds the first request; the second attempt gets the answer. Each attempt has the
  // whole time-out for its own connection and handshake, which takes a while on a loaded machine.
  std::atomic<int> seen{0};
  // The server is declared after the counter its handler refers to, so it is destroyed first and
  // the handler cannot outlive the counter.
  HttpTestServer server(HttpTestServer::Options::secure(), [&](const HttpRequestRecord&, HttpTestServer::Exchange& x) {
    // The old value decides: the first request sees 0 and is held, the second sees 1 and is
    // answered, which leaves the counter at 2.
    if (seen++ == 0) {
      x.waitForRelease();
      return;
    }
    x.respond(200, "SECOND");
  });
  auto request = make(server.url("/"));
  request->setTimeOutSeconds(1.5f);
  // The number counts attempts in total, not extra ones: 2 means the held request plus one more.
  request->setNumberOfTimesToRetryOnTimeout(2);
  run(request);
  EXPECT_EQ(text(outcome->body), "SECOND");
  EXPECT_EQ(seen.load(), 2);

  // One attempt: the time-out is the outcome.
  outcome = std::make_shared<Outcome>();
  request = make(server.url("/"));
  // A short time-out is enough here because no answer is wanted, and the default of one attempt
  // means nothing follows it.
  request->setTimeOutSeconds(0.3f);
  // The counter stands at 2 by now; unless it goes back to 0, the handler would answer at once and
  // no time-out would occur.
  seen = 0;
  run(request);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code, platform::net::kUrlErrorTimedOut);
  // Lets the handlers still waiting return before the server is torn down.
  server.release();
}

TEST_F(NetworkRequestTest, ClearedRequestCallsNobody) {
  std::atomic<bool> arrived{false};
  HttpTestServer server(HttpTestServer::Options::secure(), [&](const HttpRequestRecord&, HttpTestServer::Exchange& x) {
    arrived = true;
    x.waitForRelease();
    x.respond(200, "LATE");
  });
  auto request = make(server.url("/"));
  // Type 1 is expected to appear as priority 9 on the base request, checked once sending has
  // created it.
  request->setRequestType(1);
  request->sendAsynchronousRequest({'E'});
  ASSERT_TRUE(request->baseRequest());
  EXPECT_EQ(request->baseRequest()->priority(), 9);
  // Waits until the server holds the request, so that the cancellation hits one truly in flight
  // and not one that never left.
  ASSERT_TRUE(channeltest::spinUntil([&] { return arrived.load(); }));
  request->clearDelegatesAndCancel();
  EXPECT_FALSE(request->baseRequest());
  // The late answer is released only after the cancellation; released earlier, it could be
  // delivered legitimately and the test would prove nothing.
  server.release();
  // The absence of a callback cannot be waited for, so a stray one gets a short time to show up.
  channeltest::spinBriefly();
  EXPECT_FALSE(outcome->ended());
}

// Covers the route taken when an interface is named. These servers are created without the secure
// options used elsewhere, and "lo" is the loopback interface on Linux.
TEST_F(NetworkRequestTest, NamedInterfaceTakesTheSocketPath) {
  HttpTestServer server([](const HttpRequestRecord& r, HttpTestServer::Exchange& x) {
    // A wrong body is answered with 400, so it would surface as a failure and leave finished at 0.
    x.respond(r.body == "ENV" ? 200 : 400, "VIA SOCKET");
  });
  auto request = make(server.url("/"));
  request->setNetworkInterfaceForRequest("lo");
  run(request);
  EXPECT_EQ(outcome->finished, 1);
  EXPECT_EQ(text(outcome->body), "VIA SOCKET");
  // The fetcher is released once the request has ended, as the base request is on the session
  // path.
  EXPECT_FALSE(request->socketFetcher());
  EXPECT_EQ(server.requests().at(0).method, "POST");

  // A status other than 200 comes as the fetcher's error.
  outcome = std::make_shared<Outcome>();
  HttpTestServer failing([](const HttpRequestRecord&, HttpTestServer::Exchange& x) { x.respond(503); });
  request = make(failing.url("/"));
  request->setNetworkInterfaceForRequest("lo");
  run(request);
  ASSERT_TRUE(outcome->error);
  // On the session path a bad status carries the request's own status-code domain; here the domain
  // is the fetcher's, while the code is still the HTTP status.
  EXPECT_EQ(outcome->error->domain, DornHTTPSocketFetcherErrorDomain);
  EXPECT_EQ(outcome->error->code, 503);
}

}  // namespace
