// The HTTP request over real TLS on loopback: what it sends, where and how often its answer comes,
// and the form encoding of its header values.
#include "crashreport/request/FNCHttpRequest.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "crashreport/env/FNCSettings.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/testing/Testing.h"

using namespace fennic;
using platform::Data;
using platform::Value;
using platform::net::testing::HttpRequestRecord;
using platform::net::testing::HttpTestServer;
using platform::net::testing::TestPki;

namespace {

// What a completion was told, and on which queue.
struct Answer {
  std::optional<Data> data;
  int status = 0;
  std::optional<platform::Error> error;
  bool onQueue = false;
};

class FNCHttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::net::tls::setDefaultCaFile(TestPki::caCert()); }
  void TearDown() override {
    platform::net::tls::setDefaultCaFile({});
    FNCSettings::install(std::nullopt);
  }

  // A request whose completion fulfils the returned future (and counts its calls).
  std::shared_ptr<FNCHttpRequest> make(const Value& address, const Value& headers, std::future<Answer>& answer,
                                       std::string body = "packet") {
    auto promise = std::make_shared<std::promise<Answer>>();
    answer = promise->get_future();
    return FNCHttpRequest::initWithUrlString(
        address, Data(body.begin(), body.end()), headers,
        [this, promise](const std::optional<Data>& d, const std::optional<platform::net::HttpUrlResponse>& r,
                        const std::optional<platform::Error>& e) {
          ++calls;
          promise->set_value({d, r ? r->statusCode() : 0, e, answers.isCurrent()});
        });
  }
  // Starts the request as an operation of the answer queue, as the upload jobs do.
  void startOnQueue(const std::shared_ptr<FNCHttpRequest>& r) {
    answers.addOperation([r] { r->start(); });
  }

  platform::dispatch::OperationQueue answers{"com.veltrano.fennic.persistenceQueue", 1};
  std::atomic<int> calls{0};
};

TEST_F(FNCHttpRequestTest, PostsTheBodyWithFormEncodedFieldsAndTheTlsMark) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord&, HttpTestServer::Exchange& ex) {
    ex.respond(200, "answer", {{"Fennic-Version", "fennic/1.0"}});
  });
  platform::Dictionary headers{{"os", "12.5.0 (6.1.0-18-amd64) a/b"}, {"model", "中文 Mac"}, {"cmd", "631"},
                               {"skipped", 5}};
  std::future<Answer> answer;
  // The scheme in capitals still marks the request as TLS.
  std::string address = server.url("/analytics/wexosync?aid=X", "localhost");
  address.replace(0, 5, "HTTPS");
  auto request = make(Value(address), Value(headers), answer);
  ASSERT_TRUE(request->request());
  EXPECT_EQ(request->request()->timeoutInterval, 120.0);
  EXPECT_EQ(request->request()->cachePolicy, platform::net::CachePolicy::ReloadIgnoringLocalCacheData);
  startOnQueue(request);
  Answer a = answer.get();
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.data, Data({'a', 'n', 's', 'w', 'e', 'r'}));
  EXPECT_TRUE(a.onQueue);
  ASSERT_EQ(server.requestCount(), 1u);
  HttpRequestRecord r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/analytics/wexosync?aid=X");
  EXPECT_EQ(r.body, "packet");
  EXPECT_EQ(r.header("tls"), "1");
  EXPECT_EQ(r.header("os"), "12.5.0+%286.1.0-18-amd64%29+a%2Fb");
  EXPECT_EQ(r.header("model"), "中文+Mac");
  EXPECT_EQ(r.header("cmd"), "631");
  EXPECT_FALSE(r.hasHeader("skipped"));
}

TEST_F(FNCHttpRequestTest, PlainAddressHasNoTlsMarkAndNoAddressTakesTheReportAddress) {
  HttpTestServer plain([](const HttpRequestRecord&, HttpTestServer::Exchange& ex) { ex.respond(204); });
  std::future<Answer> answer;
  auto request = make(Value(plain.url("/x")), Value(), answer);
  startOnQueue(request);
  EXPECT_EQ(answer.get().status, 204);
  EXPECT_FALSE(plain.requests()[0].hasHeader("tls"));

  HttpTestServer secure(HttpTestServer::Options::secure(), [](const HttpRequestRecord&, HttpTestServer::Exchange& ex) {
    ex.respond(200);
  });
  FNCSettings s;
  s.reportHost = "127.0.0.1:" + std::to_string(secure.port());
  FNCSettings::install(s);
  request = make(Value(), Value(), answer);
  EXPECT_EQ(request->address(), "https://" + s.reportHost + "/analytics/wexosync");
  startOnQueue(request);
  EXPECT_EQ(answer.get().status, 200);
  EXPECT_EQ(secure.requests()[0].target, "/analytics/wexosync");
  EXPECT_EQ(secure.requests()[0].header("tls"), "1");
}

// The body is the caller's buffer itself, and every request has the URL of its own address,
// however many requests went to the same report address before it with other queries.
TEST_F(FNCHttpRequestTest, TakesTheBodyAsGivenAndEachAddressAsWritten) {
  Data body(64 * 1024, 0x5A);
  const uint8_t* bytes = body.data();
  auto none = [](const auto&, const auto&, const auto&) {};
  auto taken = FNCHttpRequest::initWithUrlString(Value("https://127.0.0.1:8443/analytics/wexosync?aid=A"), std::move(body),
                                                 Value(), none);
  ASSERT_TRUE(taken->request() && taken->request()->httpBody);
  EXPECT_EQ(taken->request()->httpBody->data(), bytes);

  const char* addresses[] = {
      "https://127.0.0.1:8443/analytics/wexosync?aid=B",
      "https://127.0.0.1:8443/analytics/wexosync",
      "https://127.0.0.1:8443/analytics/wexosync?aid=C&x=1",
      "https://127.0.0.1:8443/analytics/wexosync?q=%41",
      "https://127.0.0.1:8443/analytics/wexosync?aid=D#f",
      "HTTPS://Example.COM/analytics/wexosync?aid=E",
      "https://127.0.0.1:8443/analytics/wexosync?aid=B",
  };
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    auto r = FNCHttpRequest::initWithUrlString(Value(address), std::nullopt, Value(), none);
    auto want = platform::net::Url::parse(address);
    ASSERT_TRUE(want && r->request());
    EXPECT_EQ(r->request()->url.absoluteString(), want->absoluteString());
    EXPECT_EQ(r->request()->url.path(), want->path());
    EXPECT_EQ(r->request()->url.query(), want->query());
    EXPECT_EQ(r->request()->url.fragment(), want->fragment());
  }
}

TEST_F(FNCHttpRequestTest, SentOnceAnsweredOnce) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord&, HttpTestServer::Exchange& ex) {
    ex.respond(200, "ok");
  });
  std::future<Answer> answer;
  auto request = make(Value(server.url("/", "localhost")), Value(), answer);
  answers.addOperation([request] {
    request->start();
    request->start();  // while loading: nothing
  });
  answer.get();
  answers.waitUntilAllFinished();
  EXPECT_FALSE(request->isLoading());
  // Started outside every operation queue, the answer comes on the request's own queue.
  std::future<Answer> own;
  auto outside = make(Value(server.url("/", "localhost")), Value(), own);
  outside->start();
  Answer o = own.get();
  EXPECT_EQ(o.status, 200);
  EXPECT_FALSE(o.onQueue);
  EXPECT_FALSE(request->completionBlock());
  startOnQueue(request);  // the completion was used: nothing
  answers.waitUntilAllFinished();
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(calls, 2);
}

TEST_F(FNCHttpRequestTest, TransportErrorsAndBadAddressesReachTheCompletion) {
  std::future<Answer> answer;
  auto refused = make(Value("https://127.0.0.1:" + std::to_string(platform::net::testing::unusedLoopbackPort()) + "/"),
                      Value(), answer);
  startOnQueue(refused);
  Answer a = answer.get();
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->code, platform::net::kUrlErrorCannotConnectToHost);
  EXPECT_FALSE(a.data);
  EXPECT_TRUE(a.onQueue);

  auto bad = make(Value("not a url"), Value(), answer);
  EXPECT_FALSE(bad->request());
  startOnQueue(bad);
  a = answer.get();
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->code, platform::net::kUrlErrorBadURL);
}

TEST_F(FNCHttpRequestTest, CancelledOrReleasedRequestsCallNothing) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, HttpTestServer::Exchange& ex) {
    if (r.target != "/last") ex.waitForRelease();
    ex.respond(200, r.target);
  });
  std::future<Answer> cancelledAnswer, releasedAnswer, last;
  auto cancelled = make(Value(server.url("/cancelled", "localhost")), Value(), cancelledAnswer);
  auto released = make(Value(server.url("/released", "localhost")), Value(), releasedAnswer);
  startOnQueue(cancelled);
  startOnQueue(released);
  answers.waitUntilAllFinished();
  EXPECT_TRUE(cancelled->isLoading());
  cancelled->cancel();
  EXPECT_FALSE(cancelled->isLoading());
  released.reset();  // the answer holds it weakly
  server.release();
  // The held answers go out before the server reads the next request on their connections; the
  // last request's answer is handled on the one-slot queue after theirs.
  auto lastRequest = make(Value(server.url("/last", "localhost")), Value(), last);
  startOnQueue(lastRequest);
  EXPECT_EQ(last.get().status, 200);
  answers.waitUntilAllFinished();
  EXPECT_EQ(calls, 1);  // the last request's only
}

// send(): the calling thread carries the exchange and gets the answer before the call returns;
// the body goes with the exchange; one exchange held by the server leaves the SDK's engine busy,
// and a second sender meanwhile is carried by the loader thread; a request cancelled while its
// sender waits calls nothing and sends nothing again.
TEST_F(FNCHttpRequestTest, SentByItsCallerAndAnsweredBeforeTheCallReturns) {
  HttpTestServer server(HttpTestServer::Options::secure(), [](const HttpRequestRecord& r, HttpTestServer::Exchange& ex) {
    if (r.target == "/held") ex.waitForRelease();
    ex.respond(200, r.target);
  });
  struct Sent {
    std::optional<Answer> answer;
    std::thread::id answeredOn;
  };
  auto sendFrom = [&](const std::string& target, Sent& sent) {
    auto r = FNCHttpRequest::initWithUrlString(
        Value(server.url(target, "localhost")), Data{'p'}, Value(),
        [&sent](const std::optional<Data>& d, const std::optional<platform::net::HttpUrlResponse>& resp,
                const std::optional<platform::Error>& e) {
          sent.answer = Answer{d, resp ? resp->statusCode() : 0, e, false};
          sent.answeredOn = std::this_thread::get_id();
        });
    return r;
  };

  Sent plain;
  auto first = sendFrom("/plain", plain);
  first->send();
  ASSERT_TRUE(plain.answer);
  EXPECT_EQ(plain.answer->status, 200);
  EXPECT_EQ(plain.answer->data, Data({'/', 'p', 'l', 'a', 'i', 'n'}));
  EXPECT_EQ(plain.answeredOn, std::this_thread::get_id());
  EXPECT_FALSE(first->isLoading());
  first->send();  // the completion was used: nothing
  EXPECT_EQ(server.requestCount(), 1u);
  ASSERT_TRUE(first->request());
  EXPECT_FALSE(first->request()->httpBody);  // the body went with the exchange
  EXPECT_EQ(first->request()->httpMethod, "POST");

  Sent held, beside;
  auto heldRequest = sendFrom("/held", held);
  std::thread heldSender([&] { heldRequest->send(); });
  ASSERT_TRUE(platform::testing::eventually([&] { return server.requestCount() == 2u; }));
  std::thread besideSender([&] { sendFrom("/beside", beside)->send(); });
  besideSender.join();  // answered while the other exchange is still held
  ASSERT_TRUE(beside.answer);
  EXPECT_EQ(beside.answer->status, 200);
  EXPECT_FALSE(held.answer);
  heldRequest->cancel();
  server.release();
  heldSender.join();
  EXPECT_FALSE(held.answer);
  EXPECT_FALSE(heldRequest->isLoading());
  heldRequest->send();  // cancelled: it sends nothing again
  EXPECT_EQ(server.requestCount(), 3u);

  Sent bad;
  auto badRequest = FNCHttpRequest::initWithUrlString(
      Value("not a url"), std::nullopt, Value(),
      [&bad](const std::optional<Data>&, const std::optional<platform::net::HttpUrlResponse>&,
             const std::optional<platform::Error>& e) { bad.answer = Answer{std::nullopt, 0, e, false}; });
  badRequest->send();
  ASSERT_TRUE(bad.answer && bad.answer->error);
  EXPECT_EQ(bad.answer->error->code, platform::net::kUrlErrorBadURL);
}

TEST(FNCFormEncoding, KeepsLettersMarksAndDigitsOfEveryScript) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a b/c", "a+b%2Fc"},
      {"1.0_2-3*x", "1.0_2-3*x"},
      {"中文", "中文"},
      {"é", "é"},                    // precomposed letter
      {"e\xCC\x81", "e\xCC\x81"},    // e and a combining acute: a mark
      {"٣", "٣"},                    // Arabic-Indic digit three
      {"!'();:@&=+$,/?%#[]", "%21%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"~", "%7E"},
      {"€", "%E2%82%AC"},            // a symbol, not a letter
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},  // an emoji outside the basic plane
      {"", ""},
      {"bad \xC3", ""},               // not UTF-8: the empty text
  };
  for (const auto& c : cases)
    EXPECT_EQ(FNCHttpRequest::stringByAddingPercentEncodingForFormData(c.in), c.out) << c.in;
}

}  // namespace
