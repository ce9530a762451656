/*
 * Runs requests against a test server and checks their callbacks, responses, retries, cancelling,
 * time-outs, queueing and ties to a session. The PathTest cases run once for each way of making a
 * request, which holds both paths to the same behaviour. A Recorder attached to a request lists
 * its callbacks in the order they came, and many tests compare that whole list, so an extra or
 * missing callback fails too. Where timing matters, the server holds its reply until release(),
 * leaving the test to decide when a transfer goes on.
 */
#include "components/DornComponents/Http/DornHttpRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "components/DornComponents/Http/tests/HttpTestSupport.h"
#include "platform/net/UrlSession/UrlError.h"

namespace dorn_http_test {
namespace {

using namespace platform::net;

// The request on each of its paths: made by a session, or by itself (queue and connection).
enum class Path { Session, Connection };

// Lets one test body serve both paths. A session's request takes its time-out from the session's
// configuration, while a request made alone is given 10 s here in place of its own default.
class PathTest : public HttpFixture, public ::testing::WithParamInterface<Path> {
 protected:
  std::shared_ptr<DornHttpRequest> make(const std::string& u) {
    if (GetParam() == Path::Session) return session()->requestWithURL(url(u));
    auto r = DornHttpRequest::requestWithURL(url(u));
    r->setTimeOutSeconds(10);
    return r;
  }
};

TEST_P(PathTest, PostFinishesWithDelegateThenBlockOnTheMainThread) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, Exchange& ex) {
    // The reply repeats the method and the body, so a single comparison shows that both were sent
    // as set.
    ex.respond(r.target == "/missing" ? 404 : 200, r.method + " " + r.body, {{"X-Reply", "yes"}});
  });
  // The URL names localhost because the certificate is checked against the host name in it.
  auto r = make(server.url("/post", "localhost"));
  auto rec = std::make_shared<Recorder>();
  attach(r, rec);
  r->setRequestMethod("POST");
  r->setPostBody(bytes("k=v"));
  r->addRequestHeader("X-Mine", "1");
  run(r, rec);
  EXPECT_EQ(rec->events, (std::vector<std::string>{"headers 200", "finished", "completion block"}));
  EXPECT_EQ(text(r->responseData()), "POST k=v");
  // The pieces heard by the delegate and the body kept by the request are separate results, and
  // both must be whole.
  EXPECT_EQ(rec->received, "POST k=v");
  EXPECT_EQ(r->responseStatusCode(), 200);
  EXPECT_EQ(r->responseHeaders()->value("x-reply"), "yes");
  EXPECT_FALSE(r->error());
  EXPECT_TRUE(r->isCompleted());
  EXPECT_FALSE(rec->offMainThread);
  EXPECT_EQ(server.requests().at(0).header("X-Mine"), "1");

  // An HTTP error status is no error on the data path.
  auto missing = make(server.url("/missing", "localhost"));
  auto rec2 = std::make_shared<Recorder>();
  attach(missing, rec2);
  run(missing, rec2);
  EXPECT_EQ(missing->responseStatusCode(), 404);
  EXPECT_EQ(rec2->events.back(), "completion block");
}

// Every attempt sends the same request: method, body and fields.
TEST_P(PathTest, RetriesUntilAnAttemptSucceedsWithOneSuccessCallback) {
  std::atomic<int> seen{0};
  HttpTestServer server([&](const HttpRequestRecord&, Exchange& ex) {
    if (++seen <= 2) return ex.close(true);  // two dropped connections
    ex.respond(200, "third time");
  });
  auto r = make(server.url("/flaky"));
  r->setRequestMethod("POST");
  r->setPostBody(bytes("the same body"));
  r->addRequestHeader("X-Attempt", "same");
  // The number counts attempts in all, not extra ones: 3 covers the two dropped connections and
  // the one that is answered.
  r->setNumberOfTimesToRetryOnTimeout(3);
  auto rec = std::make_shared<Recorder>();
  attach(r, rec);
  run(r, rec);
  // The dropped attempts leave no trace in the list; the caller hears of the final outcome alone.
  EXPECT_EQ(rec->events, (std::vector<std::string>{"headers 200", "finished", "completion block"}));
  EXPECT_EQ(text(r->responseData()), "third time");
  EXPECT_EQ(seen, 3);
  auto attempts = server.requests();
  ASSERT_EQ(attempts.size(), 3u);
  for (auto& attempt : attempts) {
    EXPECT_EQ(attempt.method, "POST");
    EXPECT_EQ(attempt.target, "/flaky");
    EXPECT_EQ(attempt.body, "the same body");
    EXPECT_EQ(attempt.header("X-Attempt"), "same");
  }
}

TEST_P(PathTest, ClearDelegatesAndCancelIsSilent) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    // Fifty bytes are announced and five are sent, so the transfer is certainly unfinished when
    // the test cancels it.
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nfirst");
    ex.waitForRelease();
  });
  auto r = make(server.url("/slow"));
  auto rec = std::make_shared<Recorder>();
  attach(r, rec);
  r->startAsynchronous();
  ASSERT_TRUE(spinUntil([&] { return rec->received == "first"; }));
  r->clearDelegatesAndCancel();
  EXPECT_TRUE(r->isCancelled());
  server.release();
  // Gives late callbacks time to arrive once the server goes on. The list must still hold just the
  // headers event from before the cancel: no failure and no completion.
  spinBriefly();
  EXPECT_EQ(rec->events, (std::vector<std::string>{"headers 200"}));
  r->clearDelegatesAndCancel();  // a second cancel does nothing
}

TEST_P(PathTest, RedirectionAsksTheDelegate) {
  HttpTestServer server([](const HttpRequestRecord& r, Exchange& ex) {
    if (r.target == "/from") return (void)ex.respond(302, "", {{"Location", "/to"}});
    ex.respond(200, "arrived");
  });
  for (bool follow : {true, false}) {
    auto r = make(server.url("/from"));
    auto rec = std::make_shared<Recorder>();
    rec->followRedirects = follow;
    attach(r, rec);
    run(r, rec);
    EXPECT_EQ(rec->events.front(), "redirect 302 /to");
    // A refused redirect makes the 302 itself the final response, with its empty body. It still
    // counts as a response and not as an error.
    EXPECT_EQ(r->responseStatusCode(), follow ? 200 : 302);
    EXPECT_EQ(text(r->responseData()), follow ? "arrived" : "");
  }
}

// The server's certificate is for another host than the localhost in the URL. The connection must
// fail during the TLS handshake, before any HTTP is sent, which is why the server counts no
// request.
TEST_P(PathTest, CertificatesAndHostNamesAreVerified) {
  HttpTestServer server(HttpTestServer::Options::secure(true, TestPki::wrongHostCert(), TestPki::wrongHostKey()),
                        [](const HttpRequestRecord&, Exchange& ex) { ex.respond(200, "secret"); });
  auto r = make(server.url("/", "localhost"));
  auto rec = std::make_shared<Recorder>();
  attach(r, rec);
  run(r, rec);
  EXPECT_EQ(rec->events.front(), "failed NSURLErrorDomain " + std::to_string(kUrlErrorServerCertificateUntrusted));
  EXPECT_EQ(server.requestCount(), 0u);
}

// The last argument turns the parameter into a readable suffix, so a failure report shows which
// path broke.
INSTANTIATE_TEST_SUITE_P(BothPaths, PathTest, ::testing::Values(Path::Session, Path::Connection),
                         [](const auto& info) { return info.param == Path::Session ? "Session" : "Connection"; });

// Replaces the clock for the length of a test, so that a time-out of seconds passes without
// waiting for it. vc must stay declared before scoped, which is initialised from it.
class VirtualClockHttp : public HttpFixture {
 protected:
  std::shared_ptr<platform::clock::VirtualClock> vc = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped{vc};
};

// No attempt count is set, so the default applies: after one time-out the request fails, and the
// server must not see a second connection.
TEST_F(VirtualClockHttp, DefaultAttemptCountTimesOutOnceWithoutASecondAttempt) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.waitForRelease(); });
  auto r = DornURLSession::sharedSession()->requestWithURL(url(server.url("/silent")));
  EXPECT_EQ(r->timeOutSeconds(), 3.0);  // the shared session's request time-out
  auto rec = std::make_shared<Recorder>();
  attach(r, rec);
  r->startAsynchronous();
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
  // The time-out counts from the transfer's last activity, which may come a moment after the
  // server has the request: time moves on in steps until the request ends, the first past 3 s.
  vc->advance(platform::clock::seconds(3.5));
  // This limit is on the real clock, because the virtual one stands still unless advanced and
  // could never end the loop.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!rec->ended() && std::chrono::steady_clock::now() < until) {
    auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // Used as a timed wait: it returns when the request ends or after 200 ms of real time, and
    // then the virtual clock moves on by one second. Thirty real seconds leave room for about 150
    // such steps.
    spinUntil([&] { return rec->ended() || std::chrono::steady_clock::now() >= step; });
    if (!rec->ended()) vc->advance(platform::clock::seconds(1));
  }
  ASSERT_TRUE(rec->ended());
  EXPECT_EQ(rec->events, (std::vector<std::string>{"failed NSURLErrorDomain -1001", "failed block"}));
  EXPECT_EQ(server.requestCount(), 1u);
  server.release();
}

// Five plain requests fill the four slots and leave one waiting. The request of priority 9 then
// starts beside the four, so the server sees a fifth request while the waiting count stays at 1.
TEST_F(HttpFixture, QueueRunsFourAtOnceAndPriorityNineJumpsIt) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    ex.waitForRelease();
    ex.respond(200, "ok");
  });
  // The queue is shared by the whole process, so the exact counts below hold only if earlier tests
  // have left no request in it.
  auto& queue = DornHttpRequestQueue::defaultQueue();
  std::vector<std::shared_ptr<DornHttpRequest>> requests;
  std::vector<std::shared_ptr<Recorder>> recorders;
  auto add = [&](const std::string& path, int priority) {
    auto r = DornHttpRequest::requestWithURL(url(server.url(path)));
    r->setTimeOutSeconds(10);
    r->setPriority(priority);
    auto rec = std::make_shared<Recorder>();
    attach(r, rec);
    r->startAsynchronous();
    requests.push_back(r);
    recorders.push_back(rec);
  };
  for (int i = 0; i < 5; ++i) add("/plain" + std::to_string(i), 0);
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 4; }));
  EXPECT_EQ(queue.runningCount(), 4u);
  EXPECT_EQ(queue.waitingCount(), 1u);
  add("/urgent", 9);
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 5; }));
  EXPECT_EQ(server.requests().back().target, "/urgent");
  EXPECT_EQ(queue.waitingCount(), 1u);
  server.release();
  // The waiting request gets its slot only when a running one stops, so this also waits for the
  // queue to move on by itself.
  ASSERT_TRUE(spinUntil([&] {
    for (auto& rec : recorders)
      if (!rec->ended()) return false;
    return true;
  }));
  EXPECT_EQ(server.requests().back().target, "/plain4");  // the waiting one went last
}

// Three attempts are allowed, so the single request seen by the server shows that a cancelled
// transfer (-999) is not tried again. The request must also have left the session's list by the
// time its callbacks are done.
TEST_F(HttpFixture, InvalidatedSessionDoesNotRetryItsRequests) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.waitForRelease(); });
  auto s = session();
  auto r = s->requestWithURL(url(server.url("/held")));
  r->setNumberOfTimesToRetryOnTimeout(3);
  auto rec = std::make_shared<Recorder>();
  attach(r, rec);
  r->startAsynchronous();
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
  s->invalidateAndCancel();
  ASSERT_TRUE(spinUntil([&] { return rec->ended(); }));
  EXPECT_EQ(rec->events, (std::vector<std::string>{"failed NSURLErrorDomain -999", "failed block"}));
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(s->requestCount(), 0u);
  server.release();
}

// startSynchronous returns with the outcome already in place, so the test reads error() directly
// and needs no Recorder. An attempt count of 0 still makes one attempt, as the first case shows.
TEST_F(HttpFixture, SynchronousStartMakesTheConfiguredAttemptsAndAtLeastOne) {
  std::atomic<int> seen{0};
  HttpTestServer server([&](const HttpRequestRecord& r, Exchange& ex) {
    ++seen;
    if (r.target == "/ok") return (void)ex.respond(201, "made");
    ex.close(true);
  });
  struct Case {
    int attempts;
    int expected;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (auto& c : cases) {
    // Reset for each case, so the count covers that case's attempts alone.
    seen = 0;
    auto r = DornHttpRequest::requestWithURL(url(server.url("/drop")));
    r->setNumberOfTimesToRetryOnTimeout(c.attempts);
    r->startSynchronous();
    EXPECT_EQ(seen, c.expected) << c.attempts;
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code, kUrlErrorNetworkConnectionLost);
  }
  auto ok = DornHttpRequest::requestWithURL(url(server.url("/ok")));
  ok->startSynchronous();
  EXPECT_FALSE(ok->error());
  EXPECT_EQ(ok->responseStatusCode(), 201);
  EXPECT_EQ(text(ok->responseData()), "made");
}

// Each thread fills a list of its own and the lists are read after the joins, so the test itself
// needs no lock. Four threads with 500 IDs each give 2000; a single repeated ID would make the set
// smaller.
TEST(DornHttpRequestIds, AreUniqueAcrossThreads) {
  std::vector<int64_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& list : ids)
    threads.emplace_back([&list] {
      // Each request is destroyed at once, so the test also fails if an ID is used again after its
      // owner is gone.
      for (int i = 0; i < 500; ++i) list.push_back(DornHttpRequest().ID());
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 2000u);
}

// A delegate that hears no piece of the body (the channel's) still gets all of it, whether it comes
// in one piece or in many, and a retry starts the body again from nothing.
TEST_F(HttpFixture, SessionBodyIsWholeWithoutADataSelector) {
  std::string large(300 * 1024, 'x');
  // Every seventh byte gets a letter that depends on its position ('a' at 0, 'h' at 7, 'o' at 14),
  // so a missing or misplaced piece changes the text.
  for (size_t i = 0; i < large.size(); i += 7) large[i] = char('a' + i % 26);
  int attempts = 0;
  HttpTestServer server([&](const HttpRequestRecord& r, Exchange& ex) {
    // The counter is raised only for this target, because && stops at the first false operand. The
    // first such request is cut short and the next one falls through to the normal reply.
    if (r.target == "/once-refused" && attempts++ == 0) {
      ex.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial body");  // cut short: the attempt fails
      ex.close(true);
      return;
    }
    ex.respond(200, r.target == "/large" ? large : r.target == "/empty" ? std::string() : "small " + r.body);
  });
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {{"/small", "small k=v"}, {"/empty", ""}, {"/large", large}, {"/once-refused", "small k=v"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = session()->requestWithURL(url(server.url(c.path)));
    r->setNumberOfTimesToRetryOnTimeout(2);
    auto rec = std::make_shared<Recorder>();
    // The callbacks are set one by one, not through attach(), so that the selector for data stays
    // unset.
    r->setDelegate(rec);
    r->setDidFinishSelector(&Recorder::finished);
    r->setDidFailSelector(&Recorder::failed);
    r->setCompletionBlock([rec] { rec->events.push_back("completion block"); });
    r->setFailedBlock([rec] { rec->events.push_back("failed block"); });
    r->setRequestMethod("POST");
    r->setPostBody(bytes("k=v"));
    run(r, rec);
    EXPECT_EQ(rec->events, (std::vector<std::string>{"finished", "completion block"}));
    EXPECT_EQ(text(r->responseData()), c.expected);
    // For the retried case this must be 9, the length of "small k=v". The 12 bytes of the failed
    // attempt's "partial body" may be neither kept nor counted.
    EXPECT_EQ(r->receivedDataLength(), int64_t(c.expected.size()));
  }
}

TEST_F(HttpFixture, SessionsBindTheirRequestsAndBackgroundHandlersRunOnce) {
  auto shared = DornURLSession::sharedSession();
  EXPECT_EQ(shared, DornURLSession::sharedSession());
  EXPECT_TRUE(DornURLSession::supportsNSURLSession());
  EXPECT_EQ(shared->configuration()->timeoutIntervalForRequest, 3.0);
  // Nothing of this layer follows an upload's progress: its sessions post no event for it.
  EXPECT_FALSE(shared->configuration()->reportsBodyProgress);
  auto unavailable = DornURLSession::unavailableSession();
  EXPECT_TRUE(unavailable->isUnavailable());
  EXPECT_FALSE(unavailable->configuration());
  auto r = unavailable->requestWithURL(url("http://127.0.0.1/"));
  EXPECT_EQ(r->timeOutSeconds(), 3.0);  // the request's own default
  // A session without a platform session still lists the requests made from it.
  EXPECT_EQ(unavailable->requestCount(), 1u);

  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.respond(200, "x"); });
  auto background = DornURLSession::sessionWithConfiguration(dornBackgroundSessionConfigurationWithIdentifier("com.veltrano.bg"));
  sessions.push_back(background);
  int handled = 0;
  background->setBackgroundURLSessionCompletionHandler([&] { ++handled; });
  for (int i = 0; i < 2; ++i) {
    auto req = background->requestWithURL(url(server.url("/")));
    auto rec = std::make_shared<Recorder>();
    attach(req, rec);
    run(req, rec);
  }
  // Two requests run but the handler is called once: it is taken out of the session when first
  // used, so a later end-of-events callback finds none.
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace dorn_http_test
