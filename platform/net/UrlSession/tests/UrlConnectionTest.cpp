/*
 * Drives UrlConnection against local test servers in its three forms: a delegate-driven
 * connection, a blocking send and a send answered on a queue. The delegate tests spin the main run
 * loop on the test thread until ConnectionLog has seen what they wait for, then compare the
 * recorded events and body. The synchronous test does no spinning of its own, and the asynchronous
 * one blocks its thread on a future, so its loads must progress without the main run loop. The
 * fixture installs the test CA before each test.
 */
#include "platform/net/UrlSession/UrlConnection.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/net/UrlSession/tests/SessionTestSupport.h"

namespace platform::net::testing {
namespace {

using Exchange = HttpTestServer::Exchange;

struct ConnectionLog : UrlConnectionDelegate {
  std::vector<std::string> events;
  std::string body;
  std::optional<HttpUrlResponse> response;
  std::optional<Error> error;
  // Set by both finish and failure, so a spin on it stops however the load ends.
  bool ended = false;
  bool offMainThread = false;
  bool follow = true;

  void check() {
    if (!dispatch::Queue::main().isCurrent()) offMainThread = true;
  }
  std::optional<UrlRequest> willSendRequest(UrlConnection&, UrlRequest r, const HttpUrlResponse& redirect) override {
    check();
    events.push_back("redirect " + std::to_string(redirect.statusCode()) + " " + r.url.path());
    // Refusing makes the redirect response the final one; the event above is recorded either way.
    if (!follow) return std::nullopt;
    return r;
  }
  void didReceiveResponse(UrlConnection&, const HttpUrlResponse& r) override {
    check();
    response = r;
    events.push_back("response");
  }
  void didReceiveData(UrlConnection&, const Data& d) override {
    check();
    // Adds no event, so the expected event lists do not depend on how the body is split.
    body += text(d);
  }
  void didFinishLoading(UrlConnection&) override {
    check();
    events.push_back("finish");
    ended = true;
  }
  void didFailWithError(UrlConnection&, const Error& e) override {
    check();
    events.push_back("fail");
    error = e;
    ended = true;
  }
};

class UrlConnectionTest : public ::testing::Test {
 protected:
  // Certificate chains are always verified, so the https tests need this CA as the default;
  // TearDown clears it so that it does not carry over to later tests.
  void SetUp() override { tls::setDefaultCaFile(TestPki::caCert()); }
  void TearDown() override { tls::setDefaultCaFile({}); }
};

TEST_F(UrlConnectionTest, LoadsOnTheCreatingThreadsRunLoopWithRedirectsAskedSynchronously) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, Exchange& ex) {
    if (r.target == "/old") return (void)ex.respond(301, "gone", {{"Location", "/new"}});
    ex.respond(200, "at " + r.target);
  });
  for (bool follow : {true, false}) {
    auto log = std::make_shared<ConnectionLog>();
    log->follow = follow;
    auto c = UrlConnection::create(requestFor(server.url("/old", "localhost")), log);
    ASSERT_TRUE(c);
    ASSERT_TRUE(spinUntil([&] { return log->ended; }));
    EXPECT_FALSE(log->error);
    EXPECT_FALSE(log->offMainThread);
    // The list is the same in both rounds: when the redirect is refused, the 301 itself arrives as
    // the response, with the body "gone".
    EXPECT_EQ(log->events, (std::vector<std::string>{"redirect 301 /new", "response", "finish"}));
    EXPECT_EQ(log->response->statusCode(), follow ? 200 : 301);
    EXPECT_EQ(log->body, follow ? "at /new" : "gone");
  }
}

TEST_F(UrlConnectionTest, CancelIsSilent) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    // Ten bytes are announced and two sent, so the load is still open when cancel() comes and no
    // finish is due by itself.
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    ex.waitForRelease();
  });
  auto log = std::make_shared<ConnectionLog>();
  auto c = UrlConnection::create(requestFor(server.url("/")), log);
  ASSERT_TRUE(spinUntil([&] { return log->body == "ab"; }));
  c->cancel();
  server.release();
  // Turns the loop a little longer so that a late finish or failure would be recorded before the
  // check.
  spinBriefly();
  EXPECT_EQ(log->events, (std::vector<std::string>{"response"}));
  EXPECT_EQ(log.use_count(), 1);  // the connection let its delegate go
}

TEST_F(UrlConnectionTest, UnloadableRequestsMakeNoConnection) {
  // create() refuses the scheme with null, where the asynchronous send below reports
  // kUrlErrorUnsupportedURL to its handler.
  EXPECT_EQ(UrlConnection::create(requestFor("ftp://127.0.0.1/x"), std::make_shared<ConnectionLog>()), nullptr);
}

TEST_F(UrlConnectionTest, SynchronousSendReturnsBodyStatusOrError) {
  HttpTestServer server([](const HttpRequestRecord& r, Exchange& ex) {
    if (r.target == "/moved") return (void)ex.respond(302, "", {{"Location", "/here"}});
    ex.respond(r.target == "/here" ? 201 : 404, r.method + " " + r.body);
  });
  auto request = requestFor(server.url("/moved"));
  auto r = UrlConnection::sendSynchronousRequest(request);
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode(), 201);
  EXPECT_EQ(text(r.data), "GET ");

  auto post = requestFor(server.url("/other"));
  post.httpMethod = "POST";
  post.httpBody = bytes("v=1");
  r = UrlConnection::sendSynchronousRequest(post);
  EXPECT_EQ(r.response->statusCode(), 404);
  EXPECT_EQ(text(r.data), "POST v=1");

  // No server listens on this port, so the connection is refused before any response exists.
  r = UrlConnection::sendSynchronousRequest(requestFor("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, kUrlErrorCannotConnectToHost);
  EXPECT_FALSE(r.response);
}

TEST_F(UrlConnectionTest, AsynchronousSendLoadsOffTheMainLoopAndAnswersOnceOnTheGivenQueue) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, Exchange& ex) {
    if (r.target == "/moved") return (void)ex.respond(302, "", {{"Location", "/here"}});
    ex.respond(200, r.method + " " + r.target + " " + r.body);
  });
  dispatch::OperationQueue answers("answers", 1);
  struct Answer {
    std::string body;
    int status = 0;
    std::optional<Error> error;
    bool onQueue = false;
  };
  // The test thread only waits: nothing turns the main run loop.
  auto send = [&](UrlRequest request) {
    // Shared so that the handler keeps it alive. A promise takes one value only, so a second
    // answer would throw in set_value.
    auto promise = std::make_shared<std::promise<Answer>>();
    UrlConnection::sendAsynchronousRequest(std::move(request), answers.ref(),
                                           [&answers, promise](Data d, std::optional<HttpUrlResponse> r, std::optional<Error> e) {
                                             promise->set_value({text(d), r ? r->statusCode() : 0, e, answers.isCurrent()});
                                           });
    return promise->get_future().get();
  };
  auto post = requestFor(server.url("/moved", "localhost"));
  post.httpMethod = "POST";
  post.httpBody = bytes("v=1");
  Answer a = send(post);
  EXPECT_FALSE(a.error);
  EXPECT_TRUE(a.onQueue);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /here ");  // 302 turns the POST into a GET

  a = send(requestFor("https://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/"));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->code, kUrlErrorCannotConnectToHost);
  EXPECT_EQ(a.status, 0);
  a = send(requestFor("ftp://127.0.0.1/x"));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->code, kUrlErrorUnsupportedURL);
  EXPECT_TRUE(a.onQueue);

  // An answer whose queue is gone is dropped.
  auto gone = std::make_unique<dispatch::OperationQueue>("gone", 1);
  auto ref = gone->ref();
  // The queue is destroyed before the send, so ref already refers to nothing that can run the
  // answer.
  gone.reset();
  std::atomic<bool> called{false};
  UrlConnection::sendAsynchronousRequest(requestFor(server.url("/x", "localhost")), ref,
                                         [&](Data, std::optional<HttpUrlResponse>, std::optional<Error>) { called = true; });
  // A full second load gives the dropped answer time to turn up before called is checked.
  EXPECT_EQ(send(requestFor(server.url("/y", "localhost"))).body, "GET /y ");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace platform::net::testing
