/*
 * Runs the fetcher against real HTTP servers on the loopback interface and checks both ends: what
 * the callback received and what the server recorded. Most tests go through the fixture's fetch,
 * which starts a request, spins the run loop until the callback has come and then a little longer
 * to catch a second one. Others look at DornHTTPSocketRequest directly, without a connection. The
 * last test swaps in a virtual clock, so that a time-out of seconds can be crossed without waiting
 * for it.
 */
#include "components/DornComponents/HttpSocket/DornHTTPSocketFetcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fs/FileSystem.h"
#include "platform/net/AsyncSocket/AsyncSocket.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/net/testserver/Spin.h"
#include "platform/testing/Testing.h"

namespace {

using platform::Data;
using platform::net::HttpUrlResponse;
using platform::net::Url;
using platform::net::UrlRequest;
using platform::net::testing::HttpRequestRecord;
using platform::net::testing::HttpTestServer;
using platform::net::testing::spinBriefly;
using platform::net::testing::spinUntil;
using platform::net::testing::TestPki;
using platform::net::testing::unusedLoopbackPort;
using Exchange = HttpTestServer::Exchange;

using platform::testing::text;

// What the callback delivered. The calls are counted because retries and redirects must still end
// in a single report.
struct Outcome {
  int calls = 0;
  std::optional<Data> data;
  std::optional<HttpUrlResponse> response;
  std::optional<platform::Error> error;
};

class FetcherTest : public ::testing::Test {
 protected:
  // Makes the test certificate authority the one that TLS connections are verified against. The
  // setting lives outside the fixture, so TearDown has to undo it for later tests.
  void SetUp() override { platform::net::tls::setDefaultCaFile(TestPki::caCert()); }
  void TearDown() override { platform::net::tls::setDefaultCaFile({}); }

  // Returns a reference to the member outcome, which the next fetch overwrites: finish checking
  // one result before asking for another.
  Outcome& fetch(UrlRequest request, std::optional<std::string> via = "lo") {
    fetcher = DornHTTPSocketFetcher::create();
    // No case here waits for a time-out: the limit only needs to leave a slow machine room.
    fetcher->setTimeoutIntervalForRequest(20);
    outcome = Outcome{};
    fetcher->fetchWithRequest(std::move(request), via, [this](std::optional<Data> d, std::optional<HttpUrlResponse> r,
                                                            std::optional<platform::Error> e) {
      ++outcome.calls;
      outcome.data = std::move(d);
      outcome.response = std::move(r);
      outcome.error = std::move(e);
    });
    EXPECT_TRUE(spinUntil([&] { return outcome.calls > 0; }));
    spinBriefly();  // and nothing more comes
    return outcome;
  }

  Outcome& get(const std::string& url, std::optional<std::string> via = "lo") { return fetch(UrlRequest(*Url::parse(url)), via); }

  // Held by the fixture so that it outlives the call and tests can look at its state afterwards.
  std::shared_ptr<DornHTTPSocketFetcher> fetcher;
  Outcome outcome;
};

// Bodies framed every way, with and without a reason phrase, answered by a strict server.
void framedResponses(const HttpRequestRecord& r, Exchange& ex) {
  // The cast discards the result of send, which lets a void function return in the same statement.
  if (r.target == "/length") return (void)ex.send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world");
  if (r.target == "/noreason") return (void)ex.send("HTTP/1.1 200\r\ncontent-length: 2\r\n\r\nok");
  // The chunks of 6 and 5 bytes join to "HTTP/1.1 20", a body that looks like the start of a
  // status line and is cut in the middle of it.
  if (r.target == "/chunked")
    return (void)ex.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nHTTP/1\r\n5\r\n.1 20\r\n0\r\n\r\n");
  // No length is given, so the close is the only sign that the body is complete; the two sends
  // must both end up in it.
  if (r.target == "/close") {
    ex.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil ");
    ex.send("the end");
    return ex.close(true);
  }
  if (r.target == "/empty") return (void)ex.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The test's URL has a query but no path; the client has to put in the "/" itself.
  if (r.target == "/?q=1") return (void)ex.respond(200, "query kept");
  ex.respond(404, "no " + r.target);
}

TEST_F(FetcherTest, SpeaksHttp11OverPlainAndTlsBoundToLoopback) {
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/length", "hello world"}, {"/noreason", "ok"}, {"/chunked", "HTTP/1.1 20"}, {"/close", "until the end"},
      {"/empty", ""},             {"?q=1", "query kept"},
  };
  // The same cases over plain TCP and over TLS, each with its own server.
  for (bool tls : {false, true}) {
    HttpTestServer server(HttpTestServer::Options::secure(tls), framedResponses);
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "https " : "http ") + c.path);
      auto& o = get((tls ? "https://localhost:" : "http://localhost:") + std::to_string(server.port()) + c.path);
      EXPECT_EQ(o.calls, 1);
      EXPECT_FALSE(o.error) << o.error->description();
      ASSERT_TRUE(o.data);
      EXPECT_EQ(text(*o.data), c.body);
      ASSERT_TRUE(o.response);
      EXPECT_EQ(o.response->statusCode(), 200);
      EXPECT_EQ(o.response->httpVersion(), "HTTP/1.1");
    }
    auto records = server.requests();
    // One request per case: a hidden retry would show up here.
    ASSERT_EQ(records.size(), std::size(cases));
    // The port is in the field because the server does not listen on the scheme's default one.
    EXPECT_EQ(records[0].header("Host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(records[0].header("User-Agent"), DornHTTPSocketRequest::userAgent());
    EXPECT_EQ(server.protocolErrors(), 0);
  }
}

TEST_F(FetcherTest, PostSendsExactlyItsContentLength) {
  HttpTestServer server([](const HttpRequestRecord& r, Exchange& ex) { ex.respond(200, "got " + r.body); });
  UrlRequest request(*Url::parse(server.url("/post")));
  request.httpMethod = "POST";
  // Three bytes, matching the Content-Length of 3 expected below.
  request.httpBody = Data{'a', '=', '1'};
  auto& o = fetch(request);
  EXPECT_EQ(text(*o.data), "got a=1");
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("Content-Length"), "3");
  EXPECT_EQ(r.header("Connection"), "Keep-Alive");
  // Waits for the connection to close, so that stray bytes after the body have reached the server
  // before its errors are counted.
  spinUntil([&] { return server.openConnections() == 0; });
  EXPECT_EQ(server.protocolErrors(), 0);  // nothing after the body for the next request to trip on
}

TEST(DornHTTPSocketRequest, RequestTextIsExact) {
  auto r = DornHTTPSocketRequest::create();
  r->setHTTPMethod("POST");
  r->setHTTPBody(Data{'x', 'y'});
  r->setHTTPPath("/p");
  // 17 characters cover the request line up to and including its carriage return.
  EXPECT_EQ(r->requestText().substr(0, 17), "POST /p HTTP/1.1\r");
  std::string ua = DornHTTPSocketRequest::userAgent();
  EXPECT_EQ(ua.rfind("Mozilla/5.0 (iPhone; U; CPU iPhone OS ", 0), 0u) << ua;
  EXPECT_NE(ua.find(" like Mac OS X) AppleWebKit/Unknown (KHTML, like Gecko) Mobile/Unknown"), std::string::npos);
  // requestWithHost was never called, so the host is empty and the port is 0; as 0 is not the
  // default port 80, it is written out.
  EXPECT_EQ(r->requestText(), "POST /p HTTP/1.1\r\nHost: :0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 2\r\nUser-Agent: " + ua + "\r\nConnection: Keep-Alive\r\n\r\nxy");
  // The body set above is still there, but a GET sends neither it nor its length and type.
  r->setHTTPMethod("GET");
  r->setHTTPPath("");
  r->setHTTPQuery("a=b");
  // The lower-case "user-agent" must suppress the default field, which shows that the lookup
  // ignores case.
  r->setRequestHeaders(platform::net::HttpHeaders{{"user-agent", "mine"}, {"X-One", "1"}});
  EXPECT_EQ(r->requestText(), "GET /?a=b HTTP/1.1\r\nHost: :0\r\nuser-agent: mine\r\nX-One: 1\r\nConnection: Keep-Alive\r\n\r\n");
}

TEST_F(FetcherTest, RedirectsRelativeAndAbsoluteUpToALimit) {
  // A second server, so that the absolute redirect leads to a different port.
  HttpTestServer other([](const HttpRequestRecord& r, Exchange& ex) { ex.respond(200, "other " + r.target); });
  std::string otherUrl = other.url("/abs");
  HttpTestServer server([&](const HttpRequestRecord& r, Exchange& ex) {
    // A relative target replaces the last path segment: "next?x=1" seen from /a/start is
    // /a/next?x=1, which then redirects to the other server.
    if (r.target == "/a/start") return (void)ex.respond(302, "", {{"location", "next?x=1"}});
    if (r.target == "/a/next?x=1") return (void)ex.respond(301, "", {{"Location", otherUrl}});
    if (r.target == "/loop") return (void)ex.respond(302, "", {{"Location", "/loop"}});
    if (r.target == "/nowhere") return (void)ex.respond(302, "", {});
    ex.respond(404);
  });
  auto& o = get(server.url("/a/start"));
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(text(*o.data), "other /abs");
  // The response carries the URL that finally answered, not the one first asked for.
  EXPECT_EQ(o.response->url().absoluteString(), otherUrl);

  auto& loop = get(server.url("/loop"));
  ASSERT_TRUE(loop.error);
  EXPECT_EQ(loop.error->domain, DornHTTPSocketFetcherErrorDomain);
  // When the limit is reached, the status of the last redirect becomes the error code.
  EXPECT_EQ(loop.error->code, 302);
  EXPECT_FALSE(loop.data);

  // A redirect without a Location cannot be followed and ends the same way.
  auto& nowhere = get(server.url("/nowhere"));
  EXPECT_EQ(nowhere.error->code, 302);
  size_t loops = 0;
  for (auto& r : server.requests()) loops += r.target == "/loop";
  // The first request plus one for each redirect allowed.
  EXPECT_EQ(loops, size_t(DornHTTPSocketFetcher::kMaxRedirects) + 1);
}

TEST_F(FetcherTest, ErrorStatusesBecomeErrorsWithTheirCode) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.respond(500, "broken"); });
  auto& o = get(server.url("/"));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->domain, DornHTTPSocketFetcherErrorDomain);
  EXPECT_EQ(o.error->code, 500);
  EXPECT_EQ(o.error->localizedDescription(), DornHTTPSocketFetcherErrorDomain);
  // The response is delivered along with the error, so a caller can still read the status.
  EXPECT_EQ(o.response->statusCode(), 500);
}

TEST_F(FetcherTest, ARefusedConnectionIsTriedFourTimesThenReported) {
  // Nothing listens on this port, so every attempt is refused at once.
  auto& o = get("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/", std::nullopt);
  EXPECT_EQ(o.calls, 1);
  ASSERT_TRUE(o.error);
  // The system's own error comes through, not one in the fetcher's domain.
  EXPECT_EQ(o.error->domain, platform::fs::kPosixErrorDomain);
  EXPECT_EQ(o.error->code, ECONNREFUSED);
  // The first attempt and three more; the callback still came once.
  EXPECT_EQ(fetcher->performCount(), 4);
  EXPECT_FALSE(o.data);
}

TEST_F(FetcherTest, ADroppedConnectionIsTriedAgain) {
  // Atomic because the handler may run on a different thread from the test.
  std::atomic<int> seen{0};
  HttpTestServer server([&](const HttpRequestRecord&, Exchange& ex) {
    // Drops the first two requests unanswered and serves the third, which is within the four
    // attempts.
    if (++seen < 3) return ex.close(true);
    ex.respond(200, "finally");
  });
  auto& o = get(server.url("/"));
  EXPECT_FALSE(o.error);
  EXPECT_EQ(text(*o.data), "finally");
  EXPECT_EQ(seen, 3);
}

TEST_F(FetcherTest, BadCertificatesFail) {
  // The certificate is for another host name, so the failure expected is the name mismatch.
  HttpTestServer server(HttpTestServer::Options::secure(true, TestPki::wrongHostCert(), TestPki::wrongHostKey()),
                        [](const HttpRequestRecord&, Exchange& ex) { ex.respond(200, "secret"); });
  auto& o = get("https://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->domain, platform::net::kAsyncSocketErrorDomain);
  EXPECT_EQ(o.error->code, platform::net::kAsyncSocketErrorHostNameMismatch);
  // The handshake fails before the request is written, so the server must not have seen it.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(FetcherTest, SchemeAndPortPickTheConnection) {
  fetcher = DornHTTPSocketFetcher::create();
  // Any call of this callback fails the test, as the fetch is cancelled before it can finish.
  fetcher->fetchWithURL(*Url::parse("https://localhost/x"), [](auto, auto, auto) { ADD_FAILURE() << "cancelled"; });
  EXPECT_EQ(fetcher->requestMethod(), 1);
  EXPECT_EQ(fetcher->port(), 443);
  EXPECT_EQ(fetcher->requestHost(), "localhost");
  fetcher->cancel();  // while connecting: nothing is reported
  // The same fetcher is used again after a cancel; the scheme now gives method 0 and the URL its
  // own port.
  fetcher->fetchWithURL(*Url::parse("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/"),
                        [](auto, auto, auto) { ADD_FAILURE() << "cancelled"; });
  EXPECT_EQ(fetcher->requestMethod(), 0);
  fetcher->cancel();
  // Gives a late callback from either cancelled fetch the chance to show itself.
  spinBriefly();
}

TEST(DornHTTPSocketRequest, InterfaceAddresses) {
  auto addresses = DornHTTPSocketRequest::fetchInterfaceAddresses();
  ASSERT_TRUE(addresses);
  EXPECT_EQ((*addresses)["lo/ipv4"].description(), "127.0.0.1");
  EXPECT_EQ(DornHTTPSocketRequest::viaInterfaceAddressWithInterface("lo", true), "127.0.0.1");
  // A machine may have no IPv6 on its loopback interface, so this is checked only where the
  // address exists.
  if (addresses->contains("lo/ipv6")) {
    EXPECT_EQ(DornHTTPSocketRequest::viaInterfaceAddressWithInterface("lo", false), "::1");
  }
  // An unknown interface comes back as the name it was given.
  EXPECT_EQ(DornHTTPSocketRequest::viaInterfaceAddressWithInterface("nope0", true), "nope0");
}

// Replaces the clock for the length of a test. The order of the members matters: scoped is built
// from vc, so vc has to be declared first.
class VirtualClockFetcherTest : public FetcherTest {
 protected:
  std::shared_ptr<platform::clock::VirtualClock> vc = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped{vc};
};

TEST_F(VirtualClockFetcherTest, AServerThatNeverAnswersIs408AfterTheTimeOutAndASecond) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    // Promises ten bytes and sends four, then holds the connection open, so neither completion nor
    // a close can end the exchange.
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart");
    ex.waitForRelease();
  });
  fetcher = DornHTTPSocketFetcher::create();
  fetcher->setTimeoutIntervalForRequest(5);
  fetcher->setOptimizedInterface(true);  // "lo" becomes 127.0.0.1
  fetcher->fetchWithURL(*Url::parse(server.url("/")), std::string("lo"), [&](auto d, auto r, auto e) {
    ++outcome.calls;
    outcome.data = d;
    outcome.response = r;
    outcome.error = e;
  });
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
  // The head must have reached the client before time moves on, or the partial body checked below
  // might be missing.
  spinUntil([&] { return fetcher->socketRequest()->responseCode() == 200 || outcome.calls > 0; });
  // The limit is 5 s plus 1 s: at 5.9 s nothing may have happened, and 0.2 s more makes 6.1 s,
  // just past it.
  vc->advance(platform::clock::seconds(5.9));
  // Runs the timers that are due, so that the zero below means none fired early.
  platform::runloop::RunLoop::main().runUntil(platform::clock::now());
  EXPECT_EQ(outcome.calls, 0);
  vc->advance(platform::clock::seconds(0.2));
  ASSERT_TRUE(spinUntil([&] { return outcome.calls > 0; }));
  // 408 takes the place of the 200 already received, while the four bytes that did arrive are
  // still handed over.
  EXPECT_EQ(outcome.error->code, 408);
  EXPECT_EQ(outcome.response->statusCode(), 408);
  EXPECT_EQ(text(*outcome.data), "part");
  // Lets the waiting handler return before the server is destroyed at the end of the test.
  server.release();
}

}  // namespace
