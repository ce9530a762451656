// The transfer engine on a run loop that its owner's thread runs itself.
#include "platform/net/UrlSession/CurlEngine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/net/testserver/HttpTestServer.h"
#include "platform/testing/Testing.h"

namespace platform::net::detail {
namespace {

using testing::HttpRequestRecord;
using testing::HttpTestServer;

struct Sink final : TransferSink {
  std::optional<HttpUrlResponse> response;
  std::string body;
  std::optional<Error> error;
  bool done = false;
  void transferDidReceiveResponse(HttpUrlResponse r) override { response = std::move(r); }
  std::optional<Error> transferDidReceiveData(const uint8_t* bytes, size_t size) override {
    body.append(reinterpret_cast<const char*>(bytes), size);
    return std::nullopt;
  }
  void transferWillRedirect(const HttpUrlResponse&, UrlRequest proposed,
                            std::function<void(std::optional<UrlRequest>)> decide) override {
    body.clear();
    decide(std::move(proposed));
  }
  void transferDidComplete(std::optional<Error> e) override {
    error = std::move(e);
    done = true;
  }
};

// With the first step taken in start(), a POST on a kept connection has gone out before start()
// returns, the loop not yet run; it is answered as one that waits for the loop's turn, and so is
// one whose redirect is followed.
TEST(CurlEngineTest, FirstStepInStartSendsOnAKeptConnectionBeforeTheLoopRuns) {
  HttpTestServer server([](const HttpRequestRecord& r, HttpTestServer::Exchange& ex) {
    if (r.target == "/moved") ex.respond(307, "", {{"Location", "/p"}});
    else ex.respond(200, "got " + r.body);
  });
  runloop::RunLoop loop;
  auto engine = CurlEngine::create(loop, [] { return true; }, 6);  // this thread alone uses it
  ASSERT_TRUE(engine);
  struct Case {
    const char* path;
    bool firstStepInStart;
    const char* body;
  } cases[] = {
      {"/p", false, "one"},  // opens the connection the others keep
      {"/p", true, "two"},
      {"/moved", true, "three"},
      {"/p", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.firstStepInStart ? " in start" : " in a turn") + " " + c.body);
    UrlRequest request(*Url::parse(server.url(c.path)));
    request.httpMethod = "POST";
    request.httpBody = Data(c.body, c.body + std::strlen(c.body));
    TransferOptions options;
    options.firstStepInStart = c.firstStepInStart;
    auto sink = std::make_shared<Sink>();
    auto transfer = engine->makeTransfer(std::move(request), std::move(options), sink);
    const size_t before = server.requestCount();
    transfer->start();
    if (c.firstStepInStart) {
      EXPECT_TRUE(platform::testing::eventually([&] { return server.requestCount() > before; }));
    }
    ASSERT_TRUE(loop.runUntil([&] { return sink->done; }, clock::now() + clock::seconds(10)));
    EXPECT_FALSE(sink->error);
    ASSERT_TRUE(sink->response);
    EXPECT_EQ(sink->response->statusCode(), 200);
    EXPECT_EQ(sink->body, std::string("got ") + c.body);
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// One handle serves transfers to URLs one after the other: each request goes to its own path and
// query, whether the URL only changes those (which the handle sets over the last URL's parts) or
// has what libcurl's parser rewrites (a dot segment, an escape, a fragment) or another server.
TEST(CurlEngineTest, EachTransferOfAReusedHandleGoesToItsOwnTarget) {
  HttpTestServer server([](const HttpRequestRecord& r, HttpTestServer::Exchange& ex) { ex.respond(200, r.target); });
  HttpTestServer other([](const HttpRequestRecord& r, HttpTestServer::Exchange& ex) { ex.respond(200, "other " + r.target); });
  runloop::RunLoop loop;
  auto engine = CurlEngine::create(loop, [] { return true; }, 1);
  ASSERT_TRUE(engine);
  struct Case {
    bool other;
    const char* path;  // appended to the server's URL
    const char* seen;  // the body: the target the server was asked for
  } cases[] = {
      {false, "/a", "/a"},
      {false, "/a?x=1", "/a?x=1"},
      {false, "/b", "/b"},
      {false, "/b/C.d~_-?y=2&z=3,4+5", "/b/C.d~_-?y=2&z=3,4+5"},
      {false, "/c#part", "/c"},
      {false, "/d", "/d"},
      {false, "/e/../f?q=1", "/f?q=1"},
      {false, "/g", "/g"},
      {false, "/h%20i", "/h%20i"},
      {false, "/j?q=2", "/j?q=2"},
      {true, "/k", "other /k"},
      {false, "/l", "/l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = Url::parse((c.other ? other : server).url(c.path));
    ASSERT_TRUE(url);
    auto sink = std::make_shared<Sink>();
    auto transfer = engine->makeTransfer(UrlRequest(*url), TransferOptions{}, sink);
    transfer->start();
    ASSERT_TRUE(loop.runUntil([&] { return sink->done; }, clock::now() + clock::seconds(10)));
    EXPECT_FALSE(sink->error);
    EXPECT_EQ(sink->body, c.seen);
  }
}

// A process that exits while another of its threads is inside OpenSSL (a transfer's TLS on the
// loader thread, a pool worker's cipher) exits cleanly: OpenSSL's tables are not freed under it.
TEST(CurlEngineTest, AProcessExitsCleanlyWhileAnotherThreadIsInOpenSsl) {
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<long> digests{0};
      std::thread([&] {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        for (;;) {
          EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
          if (!md || !EVP_Digest("x", 1, out, &n, md, nullptr)) _exit(3);
          EVP_MD_free(md);
          digests.fetch_add(1, std::memory_order_relaxed);
        }
      }).detach();
      while (digests.load(std::memory_order_relaxed) < 100) std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
  }
}

}  // namespace
}  // namespace platform::net::detail
