/*
 * Drives UrlSession end to end against an HttpTestServer in the same process and compares what the
 * delegate recorded with what the server read and how many connections it accepted. A typical test
 * builds a server from a handler, makes a session through the fixture, resumes a task and spins
 * until the delegate's log shows its end. A handler that blocks in waitForRelease keeps a transfer
 * open until the test calls release, which lets the test look at a task midway. The timeout tests
 * swap in a virtual clock and advance it by hand. The closing test needs no server: it checks Url
 * parsing and reference resolution.
 */
#include "platform/net/UrlSession/UrlSession.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dispatch/MainQueueDriver.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/net/UrlSession/tests/SessionTestSupport.h"

namespace platform::net::testing {
namespace {

using Exchange = HttpTestServer::Exchange;

// Sessions made here share one delegate, and TearDown waits until that delegate has counted as
// many invalidations as there are entries in sessions. A test that makes a session with another
// delegate must therefore keep it out of the list and end it itself.
class UrlSessionTest : public ::testing::Test {
 protected:
  // The default CA is set before a test makes its first session, so sessions that name no CA file
  // of their own can accept the certificates of the test servers. TearDown clears it again, since
  // the setting belongs to no session and would carry over into the next test.
  void SetUp() override { tls::setDefaultCaFile(TestPki::caCert()); }
  void TearDown() override {
    // Invalidation is reported to the delegate later, so the loop only asks for it and the spin
    // below waits for the reports. A session that a test has already invalidated is asked again
    // here; the count comes out right because it reports its end just once.
    for (auto& s : sessions) s->invalidateAndCancel();
    spinUntil([&] { return delegate->invalidations == int(sessions.size()); });
    tls::setDefaultCaFile({});
  }

  // The tweak runs after the ten second request timeout is set and can replace it, as the timeout
  // tests do with three seconds. The session is also put into sessions, which is what gets it
  // invalidated at the end of the test.
  std::shared_ptr<UrlSession> session(std::function<void(UrlSessionConfiguration&)> tweak = nullptr) {
    auto c = UrlSessionConfiguration::defaultSessionConfiguration();
    c.timeoutIntervalForRequest = 10;
    if (tweak) tweak(c);
    auto s = UrlSession::create(c, delegate);
    sessions.push_back(s);
    return s;
  }

  // Waits with EXPECT rather than ASSERT because a gtest ASSERT needs a function that returns
  // void. A task that does not end is marked as a failure here and the caller still goes on to
  // read its log.
  UrlSessionTaskRef run(UrlSessionTaskRef t) {
    t->resume();
    EXPECT_TRUE(spinUntil([&] { return delegate->done(t); }));
    return t;
  }

  // Without a session argument the request runs in a new session, so it finds no kept connection.
  // Tests that count connections or depend on reuse pass their own session. The result is a
  // reference into the delegate's log, not a copy.
  TaskLog& get(const std::string& url, std::shared_ptr<UrlSession> s = nullptr) {
    if (!s) s = session();
    return delegate->log(run(s->dataTask(requestFor(url))));
  }

  // A test that needs a subclass assigns it here before its first call of session(), because a
  // session is given the delegate that is set at the moment it is created.
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  // Holds the sessions until TearDown, which both invalidates them and takes the size of this list
  // as the number of invalidations to wait for.
  std::vector<std::shared_ptr<UrlSession>> sessions;
};

// Runs the same exchange four times, over plain and TLS connections and by address and by name.
// The exact event list also fixes that the eleven bytes arrive in one data call, since a second
// one would add another entry.
TEST_F(UrlSessionTest, DataTaskOverHttpAndHttpsDeliversHeadBodyAndOneCompletionOnTheMainQueue) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpTestServer server(HttpTestServer::Options::secure(tls), [](const HttpRequestRecord&, Exchange& ex) {
      ex.respond(200, "hello world", {{"X-Test", "one"}, {"X-Test", "two"}});
    });
    for (std::string host : {"127.0.0.1", "localhost"}) {
      auto& log = get(server.url("/hello", host));
      ASSERT_TRUE(log.response);
      EXPECT_EQ(log.response->statusCode(), 200);
      EXPECT_EQ(log.response->httpVersion(), "HTTP/1.1");
      // The server sends X-Test on two lines. The lookup ignores case and joins the values in the
      // order they came, with a comma and a space between them.
      EXPECT_EQ(log.response->value("x-test"), "one, two");
      EXPECT_EQ(log.response->expectedContentLength(), 11);
      EXPECT_EQ(log.body, "hello world");
      EXPECT_FALSE(log.error);
      EXPECT_EQ(log.events, (std::vector<std::string>{"response", "data", "complete"}));
      EXPECT_EQ(log.completions, 1);
      EXPECT_FALSE(log.offMainQueue);
    }
    EXPECT_EQ(server.protocolErrors(), 0);
  }
}

// An upload's progress reaches the delegate unless the session's configuration turns it off; the
// task counts the bytes sent either way.
TEST_F(UrlSessionTest, BodyProgressOnlyForSessionsThatReportIt) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, Exchange& ex) { ex.respond(200, r.body); });
  const std::string body(100000, 'p');
  for (bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "reported" : "not reported");
    delegate->tasks.clear();  // task identifiers start anew in each session
    auto s = session([&](UrlSessionConfiguration& c) { c.reportsBodyProgress = reports; });
    auto request = requestFor(server.url("/up"));
    request.httpMethod = "POST";
    request.httpBody = bytes(body);
    auto t = run(s->dataTask(request));
    auto& log = delegate->log(t);
    EXPECT_EQ(log.body, body);
    EXPECT_EQ(t->countOfBytesSent(), int64_t(body.size()));
    // The number of progress calls is left open, because it depends on how the body is cut up on
    // its way out. What must hold is that at least one came and that the recorded total reaches
    // the 100000 bytes of the body.
    if (reports) {
      EXPECT_GT(log.bodyProgressCalls, 0);
      EXPECT_EQ(log.bodySent, int64_t(body.size()));
    } else {
      EXPECT_EQ(log.bodyProgressCalls, 0);
    }
  }
}

TEST_F(UrlSessionTest, PostBodiesArriveExactlyAndConnectionsAreReused) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, Exchange& ex) { ex.respond(200, r.method + " " + r.body); });
  auto s = session();
  std::string big(300000, 'x');
  // Small bodies leave with the head, from 64 KiB on they follow it: both arrive whole. Every
  // other request asks for no expectation itself (an empty Expect): that is no header either.
  const std::vector<std::string> bodies = {std::string("a=1&b=2"), std::string(), std::string(65535, 'y'),
                                           std::string(65536, 'z'), big, std::string("c=3")};
  // Requests go strictly one after the other, since run waits for the end of each. That is what
  // lets a single connection serve all six, and it makes records[i] below the request for
  // bodies[i].
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string& body = bodies[i];
    auto request = requestFor(server.url("/echo"));
    request.httpMethod = "POST";
    request.httpBody = bytes(body);
    request.headers.set("Content-Type", "application/octet-stream");
    // Odd places set the empty Expect: the empty body, the one of 65536 bytes and the last small
    // one. The 65535 and 300000 byte bodies leave the field alone, so both sides of the size
    // boundary are covered as well as both ways of asking.
    if (i % 2) request.headers.set("Expect", "");
    auto& log = delegate->log(run(s->dataTask(request)));
    EXPECT_EQ(log.body, "POST " + body);
  }
  auto records = server.requests();
  ASSERT_EQ(records.size(), bodies.size());
  EXPECT_EQ(records[0].header("Content-Type"), "application/octet-stream");
  // An empty POST body that was set on purpose is still announced, with a length of zero, instead
  // of being sent without a length.
  EXPECT_EQ(records[1].header("Content-Length"), "0");
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(records[i].header("Content-Length"), std::to_string(bodies[i].size()));
    EXPECT_FALSE(records[i].hasHeader("Expect"));  // no 100-continue round trip, big bodies neither
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);  // one kept-alive connection for all of them
  EXPECT_EQ(server.protocolErrors(), 0);
}

// Chains of POSTs, each started by the delegate from the end of the one before (inside the
// engine's turn), run side by side on their own connections: every request arrives once with its
// own body and every answer reaches its task. An ended task is let go by the end of the engine's
// turn it ended in: none is left once the loop is back.
TEST_F(UrlSessionTest, ChainsOfTasksStartedFromTheirPredecessorsEndsAllComplete) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, Exchange& ex) { ex.respond(200, r.body); });
  // Keeps its chains going by itself: the end of a task looks up the task's chain and place and
  // starts the next place from inside that callback. The test only starts place 0 of each chain
  // and then waits.
  struct Chaining : RecordingDelegate {
    std::shared_ptr<UrlSession> session;
    std::string url;
    int perChain = 0, started = 0;
    std::vector<std::weak_ptr<UrlSessionTask>> started_;
    std::map<uint64_t, std::pair<int, int>> chainOf;  // task: chain, place in it
    // The task is entered in chainOf before it is resumed, so its completion always finds its
    // chain and place. Only a weak reference is kept, and the local strong one goes away on
    // return; from then on the task lives just as long as the engine holds it.
    void startNext(int chain, int place) {
      UrlRequest request = requestFor(url);
      request.httpMethod = "POST";
      request.httpBody = bytes("chain " + std::to_string(chain) + " #" + std::to_string(place));
      auto t = session->dataTask(std::move(request));
      chainOf[t->taskIdentifier()] = {chain, place};
      started_.push_back(t);
      ++started;
      t->resume();
    }
    // The base class records the end first, so the log is complete before a successor exists. With
    // 25 tasks to a chain, place 23 starts place 24, and place 24 starts nothing because 24 + 1 is
    // not below 25.
    void didCompleteWithError(UrlSession& s, const UrlSessionTaskRef& t, const std::optional<Error>& e) override {
      RecordingDelegate::didCompleteWithError(s, t, e);
      auto [chain, place] = chainOf[t->taskIdentifier()];
      if (place + 1 < perChain) startNext(chain, place + 1);
    }
  };
  auto chaining = std::make_shared<Chaining>();
  delegate = chaining;
  chaining->session = session();
  chaining->url = server.url("/echo");
  chaining->perChain = 25;
  const int chains = 3;
  for (int c = 0; c < chains; ++c) chaining->startNext(c, 0);
  // Asks count first, because indexing the map with an unknown id would create an empty log for a
  // task that has recorded nothing yet.
  auto ended = [&](uint64_t id) { return chaining->tasks.count(id) && chaining->tasks[id].completed; };
  // chainOf grows while the chains run, so finding all its present entries ended does not mean the
  // work is over. The check on started comes first: the tasks are looked at only once all 3 * 25 =
  // 75 of them have been started.
  ASSERT_TRUE(spinUntil([&] {
    if (chaining->started < chains * chaining->perChain) return false;
    for (auto& [id, where] : chaining->chainOf)
      if (!ended(id)) return false;
    return true;
  }));
  for (auto& t : chaining->started_) EXPECT_TRUE(t.expired());
  for (auto& [id, where] : chaining->chainOf) {
    auto [chain, place] = where;
    auto& log = chaining->tasks[id];
    EXPECT_FALSE(log.error) << chain << " #" << place;
    EXPECT_EQ(log.body, "chain " + std::to_string(chain) + " #" + std::to_string(place));
    EXPECT_EQ(log.completions, 1);
  }
  // Exactly 75 requests means none was lost and none was sent twice. A chain has one request under
  // way at a time, so three connections are enough; fewer are allowed, as one chain may pick up a
  // connection another has just left idle.
  EXPECT_EQ(server.requestCount(), size_t(chains * chaining->perChain));
  EXPECT_LE(server.connectionsAccepted(), chains);
  EXPECT_EQ(server.protocolErrors(), 0);
}

// The engine keeps the handles of ended transfers, with their options, for the next ones: nothing
// of a request (its method, headers, body) may travel with the one after it, on the same
// kept-alive connection, whether the next one differs in its method or only in its body or fields.
TEST_F(UrlSessionTest, ATransferCarriesNothingOfTheOneBeforeIt) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, Exchange& ex) {
    ex.respond(200, r.method + " " + r.target + " " + r.body);
  });
  auto s = session();
  // The order of the steps matters, since each is checked against leftovers of the one before. The
  // first two differ only in the last of seven body bytes, the third drops body and field under
  // the same method, and later ones change the method with and without a body.
  struct Step {
    std::string method, path, body, header;
  } steps[] = {
      {"POST", "/first", "payload", "X-First"},
      {"POST", "/first", "payloaX", "X-First"},
      {"POST", "/again", "", ""},
      {"GET", "/second", "", ""},
      {"PUT", "/third", "more", "X-Third"},
      {"PUT", "/bare", "", ""},
      {"DELETE", "/fourth", "", ""},
      {"GET", "/fifth", "", "X-Third"},
      {"GET", "/sixth", "", ""},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.path);
    auto request = requestFor(server.url(step.path));
    request.httpMethod = step.method;
    // An empty body here means that httpBody is not set at all, unlike the echo test above, which
    // sets a body of zero bytes.
    if (!step.body.empty()) request.httpBody = bytes(step.body);
    if (!step.header.empty()) request.headers.set(step.header, "1");
    auto& log = delegate->log(run(s->dataTask(request)));
    ASSERT_TRUE(log.response);
    EXPECT_FALSE(log.error);
    EXPECT_EQ(log.body, step.method + " " + step.path + " " + step.body);
  }
  auto records = server.requests();
  ASSERT_EQ(records.size(), std::size(steps));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(steps[i].path);
    EXPECT_EQ(records[i].method, steps[i].method);
    EXPECT_EQ(records[i].body, steps[i].body);
    // Looks for both fields in every record and not just for the expected one, so a field left
    // over from an earlier step shows up. X-Third, for instance, must be there for /third and
    // /fifth but gone again for /bare and /sixth.
    for (const char* header : {"X-First", "X-Third"})
      EXPECT_EQ(records[i].hasHeader(header), steps[i].header == header) << header;
    // A length on a GET or DELETE without a body would be a remnant of an earlier upload. POST and
    // PUT are left out because a request of theirs with no body may rightly announce a length of
    // zero.
    if (steps[i].body.empty() && steps[i].method != "POST" && steps[i].method != "PUT") {
      EXPECT_FALSE(records[i].hasHeader("Content-Length"));
    }
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);
  EXPECT_EQ(server.protocolErrors(), 0);
}

// Every request offers the codings the engine decodes, once (a request's own offer replaces it),
// and a compressed body reaches the delegate decoded.
TEST_F(UrlSessionTest, RequestsOfferTheDecodedCodingsAndCompressedBodiesArriveDecoded) {
  static const char kGzipped[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\x49\x4d\xce\x4f\x49"
      "\x4d\x51\x48\xca\x4f\xa9\x04\x00\xe1\x45\x69\x17\x13\x00\x00\x00";
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord&, Exchange& ex) {
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end. The - 1 takes off the terminator that the compiler adds to the literal.
    ex.respond(200, std::string_view(kGzipped, sizeof kGzipped - 1), {{"Content-Encoding", "gzip"}});
  });
  auto s = session();
  // A request's own offer counts whatever the case of its name.
  struct Own {
    const char* name;
    const char* value;
  };
  // Requests with and without an offer of their own take turns in one session, so an offer that
  // stuck to a reused handle would be seen in the next request. An empty name marks the requests
  // that set none.
  const Own owns[] = {{"", ""}, {"Accept-Encoding", "gzip"}, {"", ""}, {"accept-encoding", "gzip"}};
  for (const Own& own : owns) {
    SCOPED_TRACE(own.name);
    auto request = requestFor(server.url("/coded"));
    request.httpMethod = "POST";
    request.httpBody = bytes("x");
    if (*own.name) request.headers.set(own.name, own.value);
    auto& log = delegate->log(run(s->dataTask(request)));
    EXPECT_FALSE(log.error);
    EXPECT_EQ(log.body, "hello, decoded body");
  }
  auto records = server.requests();
  ASSERT_EQ(records.size(), std::size(owns));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    int offers = 0;
    // Counts the field without regard to case. If the engine added its own offer next to a
    // request's accept-encoding, the sum would be 2, although a lookup by one exact spelling might
    // find just one of them.
    for (auto& [name, value] : records[i].headers) offers += equalsIgnoringCase(name, "Accept-Encoding");
    EXPECT_EQ(offers, 1);
    std::string offer = records[i].header("Accept-Encoding");
    if (*owns[i].name) {
      EXPECT_EQ(offer, "gzip");
    } else {
      EXPECT_NE(offer.find("gzip"), std::string::npos) << offer;
      EXPECT_NE(offer.find("deflate"), std::string::npos) << offer;
    }
  }
}

// An answer with a status of 404 is still a finished transfer: the delegate gets the response and
// its body and a completion without an error. Callers have to look at the status themselves.
TEST_F(UrlSessionTest, HttpErrorStatusesAreResponsesNotErrors) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.respond(404, "missing"); });
  auto& log = get(server.url("/nothing"));
  ASSERT_TRUE(log.response);
  EXPECT_EQ(log.response->statusCode(), 404);
  EXPECT_EQ(log.body, "missing");
  EXPECT_FALSE(log.error);
}

TEST_F(UrlSessionTest, RedirectsGoThroughTheDelegate) {
  HttpTestServer server([](const HttpRequestRecord& r, Exchange& ex) {
    // The cast to void gives every return of this lambda the same type, whatever respond returns,
    // so the handler can leave early from each branch.
    if (r.target == "/a/302") return (void)ex.respond(302, "moved", {{"Location", "../final"}});
    if (r.target == "/a/307") return (void)ex.respond(307, "", {{"Location", "/final"}});
    if (r.target == "/b/c/302") return (void)ex.respond(302, "", {{"Location", "../final"}});
    if (r.target == "/loop") return (void)ex.respond(302, "", {{"Location", "/loop"}});
    ex.respond(200, r.method + ":" + r.body);
  });
  auto s = session();
  std::string base = server.url("");
  // follow decides whether the delegate hands the proposed request back or refuses it. status and
  // body are those of the final answer, and redirect is the first event the log must hold: the
  // method and the absolute URL that were proposed.
  struct Case {
    const char* name;
    std::string path;
    std::string method;
    bool follow;
    int status;
    std::string body;
    std::string redirect;
  } cases[] = {
      {"relative Location, POST becomes GET", "/a/302", "POST", true, 200, "GET:", "redirect GET " + base + "/final"},
      {"307 keeps the method and body", "/a/307", "POST", true, 200, "POST:payload", "redirect POST " + base + "/final"},
      {"refused: the redirect is the answer", "/a/302", "GET", false, 302, "moved", "redirect GET " + base + "/final"},
      // On a handle that served other URLs before: resolved against this request's own.
      {"relative Location of another path", "/b/c/302", "GET", true, 200, "GET:", "redirect GET " + base + "/b/final"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook captures the current case by reference, so it is replaced on every pass and cleared
    // after the loop, before the /loop request runs.
    delegate->onRedirect = [&](const HttpUrlResponse& r, UrlRequest next) -> std::optional<UrlRequest> {
      EXPECT_EQ(r.statusCode() / 100, 3);
      if (!c.follow) return std::nullopt;
      return next;
    };
    auto request = requestFor(server.url(c.path));
    request.httpMethod = c.method;
    if (c.method == "POST") request.httpBody = bytes("payload");
    auto& log = delegate->log(run(s->dataTask(request)));
    ASSERT_TRUE(log.response);
    EXPECT_EQ(log.response->statusCode(), c.status);
    EXPECT_EQ(log.body, c.body);
    ASSERT_FALSE(log.events.empty());
    // The redirect event comes first even when it is refused, so the delegate is asked before the
    // 302 itself is delivered as the response. For the last case the URL is worked out from
    // /b/c/302: without its last part that is /b/c/, and ../final then gives /b/final.
    EXPECT_EQ(log.events.front(), c.redirect);
    EXPECT_FALSE(log.error);
  }
  // With no hook set the redirects are followed, and as /loop always points back to itself the
  // task can only end through the engine's own limit.
  delegate->onRedirect = nullptr;
  auto& loop = get(server.url("/loop"), s);
  ASSERT_TRUE(loop.error);
  EXPECT_EQ(loop.error->code, kUrlErrorHTTPTooManyRedirects);
  EXPECT_EQ(server.protocolErrors(), 0);
}

// Runs the fixture under a clock that the test moves by hand, so intervals of many seconds pass at
// once and at exact points.
class VirtualClockSessionTest : public UrlSessionTest {
 protected:
  std::shared_ptr<clock::VirtualClock> vc = std::make_shared<clock::VirtualClock>();
  // Declared after vc because members are initialised in the order of their declaration and this
  // one takes vc. As a member it covers SetUp and TearDown too, so sessions are made and ended
  // under the same clock.
  clock::ScopedClock scoped{vc};
};

TEST_F(VirtualClockSessionTest, SilentServerTimesOutAfterTheIdleInterval) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    if (ex.waitForRelease()) ex.respond(200, "late");
  });
  auto s = session([](UrlSessionConfiguration& c) { c.timeoutIntervalForRequest = 3.0; });
  auto t = s->dataTask(requestFor(server.url("/silent")));
  t->resume();
  // The clock may move only after the server has read the request. Advancing earlier would measure
  // the interval from a different point and the two checks at 2.9 and 3.1 seconds would lose their
  // meaning.
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
  vc->advance(clock::seconds(2.9));
  // Gives the main loop a turn at the advanced time, so that anything already due runs. Without it
  // the check that the task is not done would pass simply because nothing had been looked at.
  runloop::RunLoop::main().runUntil(clock::now());
  EXPECT_FALSE(delegate->done(t));
  vc->advance(clock::seconds(0.2));
  ASSERT_TRUE(spinUntil([&] { return delegate->done(t); }));
  ASSERT_TRUE(delegate->log(t).error);
  EXPECT_EQ(delegate->log(t).error->domain, kUrlErrorDomain);
  EXPECT_EQ(delegate->log(t).error->code, kUrlErrorTimedOut);
  EXPECT_EQ(delegate->log(t).completions, 1);
  server.release();
}

// Silent tasks of one session, started at different times with intervals of their own, each time
// out when its own interval has passed: a later one with a shorter interval before an earlier one,
// and none of them early.
TEST_F(VirtualClockSessionTest, TasksTimeOutEachAfterItsOwnIntervalWhateverTheOrderTheyStarted) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    if (ex.waitForRelease()) ex.respond(200, "late");
  });
  auto s = session();
  struct Task {
    double startsAt, interval;
    UrlSessionTaskRef task;
  } tasks[] = {{0, 10, nullptr}, {1, 3, nullptr}, {1, 5, nullptr}};  // time out at 10, 4 and 6
  double now = 0;
  // Takes a point in time counted from the start of the test and turns it into the step that
  // advance needs: going from 3.9 to 4.1 advances by 0.2. Points must therefore come in rising
  // order. The loop then runs whatever has fallen due.
  auto advanceTo = [&](double t) {
    vc->advance(clock::seconds(t - now));
    now = t;
    runloop::RunLoop::main().runUntil(clock::now());
  };
  for (auto& t : tasks) {
    advanceTo(t.startsAt);
    UrlRequest request = requestFor(server.url("/silent"));
    request.timeoutInterval = t.interval;
    t.task = s->dataTask(request);
    t.task->resume();
    // The place of the task in the array plus one, which is the number of requests the server must
    // have read before the clock moves on to the next start.
    const size_t started = size_t(&t - tasks) + 1;
    ASSERT_TRUE(spinUntil([&] { return server.requestCount() == started; }));
  }
  // The times lie in pairs 0.1 seconds before and after each deadline: 1 + 3 = 4, 1 + 5 = 6 and 0
  // + 10 = 10. A task that ends early fails at the first of a pair, one that ends late at the
  // second.
  struct Step {
    double at;
    std::vector<bool> done;
  } steps[] = {{3.9, {false, false, false}}, {4.1, {false, true, false}}, {5.9, {false, true, false}},
               {6.1, {false, true, true}},    {9.9, {false, true, true}},  {10.1, {true, true, true}}};
  for (const Step& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.at));
    advanceTo(step.at);
    for (size_t i = 0; i < std::size(tasks); ++i) {
      // An expected end is waited for, because its completion may take more turns of the loop. An
      // end that is not expected is checked at once, as advanceTo has already run what was due.
      if (step.done[i]) {
        ASSERT_TRUE(spinUntil([&] { return delegate->done(tasks[i].task); })) << "task " << i;
        ASSERT_TRUE(delegate->log(tasks[i].task).error);
        EXPECT_EQ(delegate->log(tasks[i].task).error->code, kUrlErrorTimedOut);
      } else {
        EXPECT_FALSE(delegate->done(tasks[i].task)) << "task " << i;
      }
    }
  }
  server.release();
}

// The handler sends the head and then one byte each time the test raises allowed, so the test
// decides at which virtual time a byte arrives.
TEST_F(VirtualClockSessionTest, ABodyThatKeepsComingNeverTimesOutAndSuspendedTasksDoNotCount) {
  std::mutex m;
  std::condition_variable cv;
  int allowed = 0;
  HttpTestServer server([&](const HttpRequestRecord&, Exchange& ex) {
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      std::unique_lock l(m);
      // Byte i waits for allowed to reach i + 1. Testing the value rather than counting
      // notifications means that one sent before the handler got here is not lost.
      cv.wait(l, [&] { return allowed > i; });
      l.unlock();
      ex.send("x");
    }
  });
  auto s = session([](UrlSessionConfiguration& c) { c.timeoutIntervalForRequest = 3.0; });
  auto t = s->dataTask(requestFor(server.url("/drip")));
  t->resume();
  ASSERT_TRUE(spinUntil([&] { return delegate->log(t).response.has_value(); }));
  for (int i = 1; i <= 5; ++i) {
    vc->advance(clock::seconds(2.0));  // ten seconds in all, never three without a byte
    {
      std::lock_guard g(m);
      allowed = i;
    }
    cv.notify_all();
    // Also stops when the task is done, so a task that failed too early ends the wait here and is
    // reported by the checks after the loop.
    ASSERT_TRUE(spinUntil([&] { return delegate->log(t).body.size() == size_t(i) || delegate->done(t); }));
    // Thirty seconds is ten times the idle interval, so a suspended task whose time still counted
    // would end here. After the resume the clock moves two more seconds before the next byte,
    // which would also fail if the pause were added to the idle time.
    if (i == 2) {
      t->suspend();
      vc->advance(clock::seconds(30));
      runloop::RunLoop::main().runUntil(clock::now());
      EXPECT_FALSE(delegate->done(t));
      t->resume();
    }
  }
  ASSERT_TRUE(spinUntil([&] { return delegate->done(t); }));
  EXPECT_FALSE(delegate->log(t).error);
  EXPECT_EQ(delegate->log(t).body, "xxxxx");
}

TEST_F(UrlSessionTest, CancelEndsARunningTaskOnceWithCancelled) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    ex.waitForRelease();
  });
  auto s = session();
  auto t = s->dataTask(requestFor(server.url("/slow")));
  t->resume();
  // Waiting for the first four of the announced 100 bytes makes sure that the cancel meets a
  // transfer that is under way and cannot finish by itself.
  ASSERT_TRUE(spinUntil([&] { return delegate->log(t).body == "part"; }));
  t->cancel();
  t->cancel();
  ASSERT_TRUE(spinUntil([&] { return delegate->done(t); }));
  EXPECT_EQ(delegate->log(t).error->code, kUrlErrorCancelled);
  EXPECT_EQ(t->state(), UrlSessionTask::State::Completed);
  server.release();
  // The server has just been let go, so this leaves time for a second completion, from the
  // repeated cancel or from the connection's end, to turn up before the count is checked.
  spinBriefly();
  EXPECT_EQ(delegate->log(t).completions, 1);
}

// The handle of a task cancelled mid-body (running, or suspended) goes to the next task of the
// session, which must run as if on a new one.
TEST_F(UrlSessionTest, TheHandleOfACancelledTaskServesTheNextOne) {
  HttpTestServer server([](const HttpRequestRecord& r, Exchange& ex) {
    if (r.target == "/next") return (void)ex.respond(200, "next");
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    ex.waitForRelease();
  });
  auto s = session();
  // In the second pass the transfer is paused when it is cancelled, so a pause left behind on the
  // handle would stop /next from ever completing. The blocked handlers are let go only at the end;
  // /next does not wait for them.
  for (bool suspended : {false, true}) {
    SCOPED_TRACE(suspended ? "suspended" : "running");
    auto t = s->dataTask(requestFor(server.url("/slow")));
    t->resume();
    ASSERT_TRUE(spinUntil([&] { return delegate->log(t).body == "part"; }));
    if (suspended) t->suspend();
    t->cancel();
    ASSERT_TRUE(spinUntil([&] { return delegate->done(t); }));
    auto& next = get(server.url("/next"), s);
    EXPECT_FALSE(next.error);
    EXPECT_EQ(next.body, "next");
  }
  server.release();
}

// A response answered later holds the task's further calls (its body, its end) until the answer,
// then they come in order; an answer of Cancel drops the body and ends the task as cancelled.
TEST_F(UrlSessionTest, AResponseAnsweredLaterHoldsTheCallsAfterIt) {
  // Keeps the completion instead of calling it, which leaves the task waiting for its answer. The
  // base version is not called, so the response and its event are entered in the log here.
  struct LaterDelegate : RecordingDelegate {
    std::function<void(ResponseDisposition)> answer;
    void didReceiveResponse(UrlSession&, const UrlSessionTaskRef& t, const HttpUrlResponse& r,
                            std::function<void(ResponseDisposition)> completion) override {
      log(t).response = r;
      log(t).events.push_back("response");
      answer = std::move(completion);
    }
  };
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.respond(200, "held body"); });
  for (auto disposition : {UrlSessionDelegate::ResponseDisposition::Allow, UrlSessionDelegate::ResponseDisposition::Cancel}) {
    bool allow = disposition == UrlSessionDelegate::ResponseDisposition::Allow;
    SCOPED_TRACE(allow ? "allow" : "cancel");
    // This session reports to a delegate of its own and is not in the fixture's list, so the end
    // of the loop invalidates it and waits for the report before the next pass.
    auto later = std::make_shared<LaterDelegate>();
    auto c = UrlSessionConfiguration::defaultSessionConfiguration();
    auto s = UrlSession::create(c, later);
    auto t = s->dataTask(requestFor(server.url("/held")));
    t->resume();
    ASSERT_TRUE(spinUntil([&] { return bool(later->answer); }));
    // The transfer ends (body and end are in) while its calls wait for the answer.
    ASSERT_TRUE(spinUntil([&] { return t->state() == UrlSessionTask::State::Completed; }));
    // The task is already Completed while its delegate has seen only the response. State Completed
    // therefore says that the transfer is over, not that the delegate has been told.
    EXPECT_EQ(later->log(t).events, std::vector<std::string>{"response"});
    // Answers from a block of the main queue, well after the response callback has returned. The
    // block holds the delegate by shared pointer, so the stored completion is still there when it
    // runs.
    dispatch::Queue::main().async([later, disposition] { later->answer(disposition); });
    ASSERT_TRUE(spinUntil([&] { return later->done(t); }));
    if (allow) {
      EXPECT_EQ(later->log(t).events, (std::vector<std::string>{"response", "data", "complete"}));
      EXPECT_EQ(later->log(t).body, "held body");
      EXPECT_FALSE(later->log(t).error);
    } else {
      EXPECT_EQ(later->log(t).events, (std::vector<std::string>{"response", "complete"}));
      ASSERT_TRUE(later->log(t).error);
      EXPECT_EQ(later->log(t).error->code, kUrlErrorCancelled);
    }
    s->invalidateAndCancel();
    ASSERT_TRUE(spinUntil([&] { return later->invalidations == 1; }));
  }
}

// The delegate queue being the main queue, a transfer that libcurl ends in the engine's own turn
// of the loop reaches the delegate in that turn, not from a block of the queue's next drain; what
// the delegate ends meanwhile (another task it cancels) reaches it later, never from inside its
// own call.
TEST_F(UrlSessionTest, AnEndReachesTheDelegateInTheEnginesTurnAndACancelNeverCallsBackInside) {
  struct Ordered : RecordingDelegate {
    std::vector<std::string> order;
    std::vector<size_t> blocksRunAtEnd;  // main-queue blocks a drain ran from inside each end
    UrlSessionTaskRef slow;
    void didCompleteWithError(UrlSession& s, const UrlSessionTaskRef& t, const std::optional<Error>& e) override {
      RecordingDelegate::didCompleteWithError(s, t, e);
      order.push_back(t == slow ? "slow ended" : "fast ended");
      // From inside a block of the main queue this drains nothing; from the engine's turn it runs
      // the block just posted.
      dispatch::Queue::main().async([] {});
      blocksRunAtEnd.push_back(dispatch::drainMainQueue());
      // Only the end of the fast task cancels, and slow is set before fast is started. If the
      // cancel called back from inside, "slow ended" would stand before "cancel returned" in
      // order.
      if (t != slow && slow) {
        slow->cancel();
        order.push_back("cancel returned");
      }
    }
  };
  HttpTestServer server([](const HttpRequestRecord& r, Exchange& ex) {
    if (r.target == "/fast") return (void)ex.respond(200, "fast");
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    ex.waitForRelease();
  });
  auto ordered = std::make_shared<Ordered>();
  delegate = ordered;
  auto s = session();
  ordered->slow = s->dataTask(requestFor(server.url("/slow")));
  ordered->slow->resume();
  // The slow transfer has to be under way, with part of its body in, before the fast one starts;
  // it is then a running task that gets cancelled from inside the other's end.
  ASSERT_TRUE(spinUntil([&] { return ordered->log(ordered->slow).body == "part"; }));
  auto fast = s->dataTask(requestFor(server.url("/fast")));
  fast->resume();
  ASSERT_TRUE(spinUntil([&] { return ordered->done(fast) && ordered->done(ordered->slow); }));
  EXPECT_EQ(ordered->order, (std::vector<std::string>{"fast ended", "cancel returned", "slow ended"}));
  EXPECT_EQ(ordered->log(fast).events, (std::vector<std::string>{"response", "data", "complete"}));
  EXPECT_EQ(ordered->log(fast).body, "fast");
  EXPECT_EQ(ordered->log(ordered->slow).error->code, kUrlErrorCancelled);
  ASSERT_EQ(ordered->blocksRunAtEnd.size(), 2u);
  EXPECT_GE(ordered->blocksRunAtEnd[0], 1u);  // the fast one, ended by libcurl in the engine's turn
  EXPECT_EQ(ordered->blocksRunAtEnd[1], 0u);  // the cancelled one, from a block of the queue
  EXPECT_FALSE(ordered->log(fast).offMainQueue);
  server.release();
}

// A body that comes in pieces, over several turns of the engine, reaches a delegate queue of
// either kind with every event once and in order: the main queue (the engine's own thread) and a
// serial queue of the pool.
TEST_F(UrlSessionTest, ABodyInPiecesReachesEitherKindOfDelegateQueueInOrder) {
  // On the serial queue the callbacks run on another thread than the test, so events, body and
  // completed are touched under the mutex, by the callbacks and by the test through read.
  struct Locked : UrlSessionDelegate {
    std::mutex mutex;
    std::vector<std::string> events;
    std::string body;
    bool completed = false, onQueue = true;
    dispatch::Queue queue = dispatch::Queue::main();
    // Must be called with the mutex held. Repeats of the same event in a row are folded into one,
    // because the number of pieces is not fixed: response, data, data, complete is kept as
    // response, data, complete. A data call after the end would still add an entry.
    void note(const std::string& event) {
      if (!queue.isCurrent()) onQueue = false;
      if (events.empty() || events.back() != event) events.push_back(event);
    }
    void didReceiveResponse(UrlSession&, const UrlSessionTaskRef&, const HttpUrlResponse&,
                            std::function<void(ResponseDisposition)> completion) override {
      {
        std::lock_guard g(mutex);
        note("response");
      }
      // Called after the lock has been given up. The mutex is not recursive, so a completion that
      // led straight to another callback on this thread would otherwise block on it.
      completion(ResponseDisposition::Allow);
    }
    void didReceiveData(UrlSession&, const UrlSessionTaskRef&, const Data& d) override {
      std::lock_guard g(mutex);
      note("data");
      body += text(d);
    }
    void didCompleteWithError(UrlSession&, const UrlSessionTaskRef&, const std::optional<Error>& e) override {
      std::lock_guard g(mutex);
      note(e ? "error" : "complete");
      completed = true;
    }
    // Runs f under the mutex, so f must not call read or a delegate method itself.
    bool read(const std::function<bool()>& f) {
      std::lock_guard g(mutex);
      return f();
    }
  };
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial queue" : "main queue");
    HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {  // a release is for good: one each
      ex.send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nfirst");
      if (ex.waitForRelease()) ex.send(" end");
    });
    auto d = std::make_shared<Locked>();
    if (serial) d->queue = dispatch::Queue::serial("test.delegate");
    auto c = UrlSessionConfiguration::defaultSessionConfiguration();
    auto s = UrlSession::create(c, d, d->queue);
    auto t = s->dataTask(requestFor(server.url("/pieces")));
    t->resume();
    // The second piece is released only when the first five of the nine bytes have reached the
    // delegate, which guarantees at least two separate deliveries.
    ASSERT_TRUE(spinUntil([&] { return d->read([&] { return d->body == "first"; }); }));
    server.release();
    ASSERT_TRUE(spinUntil([&] { return d->read([&] { return d->completed; }); }));
    d->read([&] {
      EXPECT_EQ(d->events, (std::vector<std::string>{"response", "data", "complete"}));
      EXPECT_EQ(d->body, "first end");
      EXPECT_TRUE(d->onQueue);
      return true;
    });
    s->invalidateAndCancel();
  }
}

// The answer from the delegate comes right at the response, and the body is then withheld even
// though the server sent it whole. The disposition has to be set before the request is made.
TEST_F(UrlSessionTest, ResponseDispositionCancelStopsTheTask) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.respond(200, "unwanted"); });
  delegate->disposition = UrlSessionDelegate::ResponseDisposition::Cancel;
  auto& log = get(server.url("/x"));
  EXPECT_EQ(log.body, "");
  ASSERT_TRUE(log.error);
  EXPECT_EQ(log.error->code, kUrlErrorCancelled);
}

TEST_F(UrlSessionTest, PerHostConnectionLimitHoldsTheOtherTasksBack) {
  std::atomic<int> inHandler{0};
  HttpTestServer server([&](const HttpRequestRecord&, Exchange& ex) {
    ++inHandler;
    ex.waitForRelease();
    ex.respond(200, "ok");
  });
  auto s = session([](UrlSessionConfiguration& c) { c.httpMaximumConnectionsPerHost = 2; });
  std::vector<UrlSessionTaskRef> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(s->dataTask(requestFor(server.url("/n" + std::to_string(i)))));
    tasks.back()->resume();
  }
  // With a limit of two connections just two of the five requests can reach the handler while it
  // blocks. The short spin after this gives a third one time to appear if the limit did not hold.
  ASSERT_TRUE(spinUntil([&] { return inHandler == 2; }));
  spinBriefly();
  EXPECT_EQ(server.openConnections(), 2);
  EXPECT_EQ(inHandler, 2);
  server.release();
  ASSERT_TRUE(spinUntil([&] {
    for (auto& t : tasks)
      if (!delegate->done(t)) {
        return false;
      }
    return true;
  }));
  for (auto& t : tasks) EXPECT_FALSE(delegate->log(t).error);
  // The highest number over the whole test, so it also covers the three tasks that were held back
  // and ran after the release.
  EXPECT_EQ(server.maxOpenConnections(), 2);
}

// Connections stay open for the session's later tasks, however many ran at once: the connections
// of a burst serve the requests one at a time after it and the next burst, none is opened again.
TEST_F(UrlSessionTest, TheConnectionsOfABurstServeTheTasksAfterIt) {
  constexpr int kBurst = 6;
  std::atomic<int> seen{0};
  HttpTestServer server(HttpTestServer::Options::secure(), [&](const HttpRequestRecord&, Exchange& ex) {
    // Requests 1 to 6 wait and later ones are answered at once. Holding them together forces six
    // connections to be open at the same time, since none is free to be used again until all six
    // requests are in.
    if (++seen <= kBurst) ex.waitForRelease();  // the first burst holds until all its requests are in
    ex.respond(200, "ok");
  });
  auto s = session([](UrlSessionConfiguration& c) { c.httpMaximumConnectionsPerHost = kBurst; });
  auto burst = [&] {
    std::vector<UrlSessionTaskRef> tasks;
    for (int i = 0; i < kBurst; ++i) {
      tasks.push_back(s->dataTask(requestFor(server.url("/burst" + std::to_string(i)))));
      tasks.back()->resume();
    }
    return tasks;
  };
  auto allDone = [&](const std::vector<UrlSessionTaskRef>& tasks) {
    return spinUntil([&] {
      for (auto& t : tasks)
        if (!delegate->done(t)) return false;
      return true;
    });
  };
  auto first = burst();
  ASSERT_TRUE(spinUntil([&] { return seen.load() == kBurst; }));
  server.release();
  ASSERT_TRUE(allDone(first));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(get(server.url("/one" + std::to_string(i)), s).error);
  // A stream of tasks, kBurst at a time, each next one started as one ends.
  std::vector<UrlSessionTaskRef> stream;
  size_t ended = 0;
  // The path carries the task's place in stream, which is the size before it is added, so the
  // requests run from /stream0 upwards.
  auto startNext = [&] {
    stream.push_back(s->dataTask(requestFor(server.url("/stream" + std::to_string(stream.size())))));
    stream.back()->resume();
  };
  for (int i = 0; i < kBurst; ++i) startNext();
  // Each look counts the finished tasks and starts one new task for each end not yet made up for.
  // If two ended since the last look, done is 2 ahead of ended and two are started, which keeps
  // six under way until 120 have been made. The wait is over when all of them are done.
  ASSERT_TRUE(spinUntil([&] {
    size_t done = 0;
    for (auto& t : stream) done += delegate->done(t) ? 1 : 0;
    for (; ended < done; ++ended)
      if (stream.size() < 120) startNext();
    return done == stream.size();
  }));
  auto second = burst();
  ASSERT_TRUE(allDone(second));
  for (auto* tasks : {&first, &stream, &second})
    for (auto& t : *tasks) EXPECT_FALSE(delegate->log(t).error);
  // Six connections carry 6 + 10 + 120 + 6 = 142 requests. One more would mean that an idle
  // connection was dropped instead of used.
  EXPECT_EQ(server.connectionsAccepted(), kBurst);
  EXPECT_EQ(server.protocolErrors(), 0);
}

TEST_F(UrlSessionTest, TlsFailuresAreCertificateErrors) {
  // cert and key are what the server presents, caFile is what the session is told to trust. The
  // request goes to localhost, which is the name the certificate is checked against.
  struct Case {
    const char* name;
    std::string cert, key;
    std::string caFile;
    int code;
  } cases[] = {
      {"a CA nobody trusts", TestPki::untrustedServerCert(), TestPki::untrustedServerKey(), TestPki::caCert(),
       kUrlErrorServerCertificateUntrusted},
      {"a certificate for another host", TestPki::wrongHostCert(), TestPki::wrongHostKey(), TestPki::caCert(),
       kUrlErrorServerCertificateUntrusted},
      {"the test CA is not in the system's store", TestPki::serverCert(), TestPki::serverKey(), "",
       kUrlErrorServerCertificateUntrusted},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(HttpTestServer::Options::secure(true, c.cert, c.key),
                          [](const HttpRequestRecord&, Exchange& ex) { ex.respond(200, "secret"); });
    auto s = session([&](UrlSessionConfiguration& conf) { conf.tlsCaFile = c.caFile; });
    auto& log = get(server.url("/", "localhost"), s);
    ASSERT_TRUE(log.error);
    EXPECT_EQ(log.error->code, c.code) << log.error->description();
    EXPECT_EQ(log.body, "");
    // The failure comes in the handshake, before any request is sent, so neither the request nor
    // the answer crosses an unverified connection.
    EXPECT_EQ(server.requestCount(), 0u);
  }
}

// Idle connections stay watched between their transfers. One the server closes while it is idle,
// or one libcurl closes itself after an answer that says so, must not confuse the next task, which
// may well get a socket of the same number. (A GET after the server's close: one that went out
// before the close arrived is sent again on a new connection, which a body never is.)
class ClosedBetweenTasksTest : public UrlSessionTest {
 protected:
  // Runs six requests one after the other in one session, each of which must end up on a
  // connection of its own. serverCloses picks the side that acts: the server closes without having
  // said so, or the answer carries Connection: close. The paths differ, so an answer given to the
  // wrong task shows in its body.
  void sixTasks(bool serverCloses, const std::string& method) {
    HttpTestServer server(HttpTestServer::Options::secure(), [&](const HttpRequestRecord& r, Exchange& ex) {
      if (serverCloses) {
        ex.respond(200, r.target);
        ex.close();
      } else {
        ex.respond(200, r.target, {{"Connection", "close"}});
      }
    });
    auto s = session();
    for (int i = 0; i < 6; ++i) {
      auto request = requestFor(server.url("/n" + std::to_string(i)));
      request.httpMethod = method;
      if (method == "POST") request.httpBody = bytes("envelope");
      auto& log = delegate->log(run(s->dataTask(request)));
      ASSERT_FALSE(log.error) << i;
      EXPECT_EQ(log.body, "/n" + std::to_string(i));
    }
    EXPECT_EQ(server.requestCount(), 6u);  // each read once
    EXPECT_EQ(server.connectionsAccepted(), 6);
    EXPECT_EQ(server.protocolErrors(), 0);
  }
};

TEST_F(ClosedBetweenTasksTest, TheServerClosesTheIdleConnection) { sixTasks(true, "GET"); }
TEST_F(ClosedBetweenTasksTest, TheAnswerSaysConnectionClose) { sixTasks(false, "POST"); }

// Nothing listens on the chosen loopback port, so the connection is refused at once. The error
// must also name the URL that failed, which callers find in its userInfo.
TEST_F(UrlSessionTest, ARefusedConnectionIsCannotConnect) {
  auto& log = get("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  ASSERT_TRUE(log.error);
  EXPECT_EQ(log.error->code, kUrlErrorCannotConnectToHost);
  EXPECT_NE(log.error->userInfo[kUrlErrorFailingUrlStringKey].description().find("127.0.0.1"), std::string::npos);
}

TEST_F(UrlSessionTest, ADroppedConnectionIsConnectionLost) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    // Announces ten bytes and sends three before the connection goes away. The length is what lets
    // the engine tell a cut body from a complete one.
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    ex.close(true);
  });
  auto& log = get(server.url("/cut"));
  ASSERT_TRUE(log.error);
  EXPECT_EQ(log.error->code, kUrlErrorNetworkConnectionLost);
}

// A kept-alive connection that dies under a request before its answer: a body the server may have
// acted on is not sent again underneath the sender; the transfer fails as a lost connection.
TEST_F(UrlSessionTest, ABodyIsNotSentAgainWhenAKeptConnectionDiesUnderIt) {
  HttpTestServer server([](const HttpRequestRecord& r, Exchange& ex) {
    // The answer depends on the place of a request on its connection. If the second POST were sent
    // again on a new connection, it would be the first one there and be answered with "first", so
    // the missing error and a count of 3 would both give the resend away.
    if (r.indexOnConnection == 0) {
      ex.respond(200, "first");
    } else {
      ex.close(true);  // read, perhaps acted on, never answered
    }
  });
  auto s = session();
  auto request = requestFor(server.url("/x"));
  request.httpMethod = "POST";
  request.httpBody = bytes("envelope");
  ASSERT_FALSE(delegate->log(run(s->dataTask(request))).error);
  auto& log = delegate->log(run(s->dataTask(request)));
  ASSERT_TRUE(log.error);
  EXPECT_EQ(log.error->code, kUrlErrorNetworkConnectionLost);
  EXPECT_EQ(server.requestCount(), 2u);  // the second send was read once
}

TEST_F(UrlSessionTest, DownloadTaskHandsOverATemporaryFileThenRemovesIt) {
  std::string content(200000, '\0');
  // Fills the file with a pattern that passes through every byte value, zero included, and repeats
  // after 256 bytes: place 37 gives 259, which is stored as 3. Text handling or a cut at a zero
  // byte would change the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  HttpTestServer server(HttpTestServer::Options::secure(), [&](const HttpRequestRecord& r, Exchange& ex) {
    if (r.target == "/cut") {
      ex.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      return ex.close(true);
    }
    ex.respond(200, content);
  });
  auto s = session();
  auto& ok = delegate->log(run(s->downloadTask(requestFor(server.url("/file")))));
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.downloaded, content);
  EXPECT_EQ(ok.written, int64_t(content.size()));
  // A download reports neither response nor data events, just the finished file and the end.
  EXPECT_EQ(ok.events, (std::vector<std::string>{"downloaded", "complete"}));
  // downloaded was read while the delegate had the file. By the time the task has ended the file
  // is gone, so a delegate that wants to keep it must move or read it before it returns.
  EXPECT_FALSE(fs::exists(ok.location));
  auto& cut = delegate->log(run(s->downloadTask(requestFor(server.url("/cut")))));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->code, kUrlErrorNetworkConnectionLost);
  // A transfer that breaks off hands over no file at all, not even the three bytes that came.
  EXPECT_EQ(cut.events, (std::vector<std::string>{"complete"}));
}

TEST_F(UrlSessionTest, InvalidateAndCancelEndsTasksThenTheSession) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) {
    if (ex.waitForRelease()) ex.respond(200);
  });
  auto s = session();
  auto running = s->dataTask(requestFor(server.url("/a")));
  // Never resumed, yet it belongs to the session from its creation and must get its completion as
  // cancelled like the running one.
  auto never = s->dataTask(requestFor(server.url("/b")));
  running->resume();
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
  s->invalidateAndCancel();
  EXPECT_TRUE(s->isInvalidated());
  // An invalidated session gives a null task instead of one that fails later, so callers have to
  // check the result before they resume it.
  EXPECT_EQ(s->dataTask(requestFor(server.url("/c"))), nullptr);
  // Both logs are read right after this wait without waiting for the tasks themselves, which holds
  // only because the session reports its end after those of its tasks.
  ASSERT_TRUE(spinUntil([&] { return delegate->invalidations == 1; }));
  EXPECT_EQ(delegate->log(running).error->code, kUrlErrorCancelled);
  EXPECT_EQ(delegate->log(never).error->code, kUrlErrorCancelled);
  server.release();
}

TEST_F(UrlSessionTest, BackgroundSessionReportsWhenItsEventsWereDelivered) {
  HttpTestServer server([](const HttpRequestRecord&, Exchange& ex) { ex.respond(200, "x"); });
  // Built by hand because session() starts from the default configuration. It is added to sessions
  // all the same, so that TearDown ends it.
  auto c = UrlSessionConfiguration::backgroundSessionConfigurationWithIdentifier("com.veltrano.test");
  auto s = UrlSession::create(c, delegate);
  sessions.push_back(s);
  auto a = s->dataTask(requestFor(server.url("/1")));
  auto b = s->dataTask(requestFor(server.url("/2")));
  a->resume();
  b->resume();
  ASSERT_TRUE(spinUntil([&] { return delegate->done(a) && delegate->done(b); }));
  // One report for the two tasks together, not one for each, and it is already in when the second
  // end has been seen.
  EXPECT_EQ(delegate->backgroundEvents, 1);
}

// The cases fix what is normalised and what is kept. The scheme is lowered but the host keeps its
// case. An explicit port 80 stays in port() yet is left out of the Host header as http's default,
// while 8443 stays in both. The brackets of an IPv6 address are taken off for host() and put back
// in the header.
TEST(Url, PartsNormalFormAndResolution) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;  // 0: none
    const char* path;
    const char* query;  // nullptr: none
    const char* hostHeader;
  } cases[] = {
      {"http://example.com", "http", "example.com", 0, "", nullptr, "example.com"},
      {"https://example.com:8443/a/b?x=1&y=%20", "https", "example.com", 8443, "/a/b", "x=1&y=%20", "example.com:8443"},
      {"http://example.com:80/?q", "http", "example.com", 80, "/", "q", "example.com"},
      {"http://[::1]:8080/p", "http", "::1", 8080, "/p", nullptr, "[::1]:8080"},
      {"HTTPS://Host.Example/", "https", "Host.Example", 0, "/", nullptr, "Host.Example"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->port().value_or(0), c.port);
    EXPECT_EQ(u->path(), c.path);
    EXPECT_EQ(u->query().has_value(), c.query != nullptr);
    // A query that is missing and one that is present are told apart, so the text is compared only
    // when there is one; a null pointer must not reach the comparison.
    if (c.query) {
      EXPECT_EQ(*u->query(), c.query);
    }
    EXPECT_EQ(u->hostHeader(), c.hostHeader);
  }
  // Rejected are a missing scheme or host, a port above 65535 and a line break inside the host,
  // which could otherwise end up in the request's header lines.
  for (const char* bad : {"", "no scheme", "http://", "http://host:99999/", "http://a\r\nb/"}) EXPECT_FALSE(Url::parse(bad)) << bad;

  // Resolution starts from /a/b/, the path without its last part: d gives /a/b/d and ../d gives
  // /a/d. The base's own query is never carried over. A reference that names another host also
  // drops port 81, while those that do not keep it.
  auto base = *Url::parse("http://h:81/a/b/c?q");
  struct Ref {
    const char* ref;
    const char* expected;
  } refs[] = {
      {"d", "http://h:81/a/b/d"},
      {"../d?x", "http://h:81/a/d?x"},
      {"/top", "http://h:81/top"},
      {"//other/x", "http://other/x"},
      {"https://s/y", "https://s/y"},
  };
  for (auto& r : refs) {
    auto resolved = base.resolve(r.ref);
    ASSERT_TRUE(resolved) << r.ref;
    EXPECT_EQ(resolved->absoluteString(), r.expected);
  }
}

}  // namespace
}  // namespace platform::net::testing
