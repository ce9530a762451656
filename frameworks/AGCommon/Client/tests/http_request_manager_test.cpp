// The version queries against a local server: the address setting, the request, the answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "App/Testing/TestRoot.h"
#include "frameworks/AGCommon/Client/AGHttpRequestManager.h"
#include "platform/net/testserver/HttpTestServer.h"
#include "platform/net/testserver/Spin.h"
#include "platform/plist/Plist.h"

using platform::Dictionary;
using platform::Value;
using platform::net::testing::HttpRequestRecord;
using platform::net::testing::HttpTestServer;
using platform::net::testing::spinUntil;

namespace {

// What the callback delivered. With neither member set it stands for a callback that did not come
// in time.
struct Reply {
  std::optional<Dictionary> response;
  std::optional<platform::Error> error;
};

// Makes the asynchronous query look synchronous: it starts the application's or the engine's query
// and spins until the callback has filled reply. If the wait fails, the expectation records it and
// the caller gets an empty Reply, which its own assertions then reject.
Reply ask(bool app) {
  std::optional<Reply> reply;
  auto done = [&](const std::optional<Dictionary>& r, const std::optional<platform::Error>& e) { reply = Reply{r, e}; };
  if (app) AGHttpRequestManager::sharedManager().requestAppUpdateVersionInfoWithCallBack(done);
  else AGHttpRequestManager::sharedManager().requestSorvUpdateVersionInfoWithCallBack(done);
  EXPECT_TRUE(spinUntil([&] { return reply.has_value(); }));
  return reply.value_or(Reply{});
}

std::string xml(const Value& v) { return platform::plist::encodeXml(v).value(); }

}  // namespace

TEST(HttpRequestManager, AsksTheConfiguredAddressAndHandsBackTheAnswersDictionary) {
  TestRoot env;
  // Declared before the server, whose handler writes to it: locals are destroyed in reverse order,
  // so the server goes first.
  std::string target;
  HttpTestServer server([&](const HttpRequestRecord& r, HttpTestServer::Exchange& ex) {
    target = r.target;
    ex.respond(200, xml(Value(Dictionary{{Value("data"), Value(Dictionary{{Value("VirVersionInfo"),
                                                                           Value(Dictionary{{Value("VirVersion"), Value("5.1.0")}})}})}})));
  });
  TestRoot::setVersionQueryAddress(server.url("/v?channel=stable"));
  Reply r = ask(false);
  ASSERT_TRUE(r.response) << (r.error ? r.error->description() : "");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(*Value(*r.response)["data"]["VirVersionInfo"]["VirVersion"].asString(), "5.1.0");
  // rfind with start position 0 is a prefix test. The configured address already has a query, so
  // the added parameters must join it with "&" and leave channel=stable in place. The version's
  // value is left open.
  EXPECT_EQ(target.rfind("/v?channel=stable&kind=sorv&version=", 0), 0u) << target;
}

TEST(HttpRequestManager, FailuresComeBackAsErrorsWithAnEmptyShowMsg) {
  TestRoot env;
  // An HTTP failure hands on its status as the error code, here 500. An answer that arrives with
  // status 200 but cannot be used gives kErrorBadAnswer, whether it fails to parse, holds a list
  // or is too large.
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t code;
  } cases[] = {
      {"server error", 500, "", 500},
      {"not a property list", 200, "<html>maintenance</html>", AGHttpRequestManager::kErrorBadAnswer},
      {"a list, not a dictionary", 200, xml(Value(platform::Array{Value("x")})), AGHttpRequestManager::kErrorBadAnswer},
      {"too large", 200, std::string(AGHttpRequestManager::kMaxResponseBytes + 1, 'x'), AGHttpRequestManager::kErrorBadAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own server, so the address has to be set again before the query.
    HttpTestServer server([&](const HttpRequestRecord&, HttpTestServer::Exchange& ex) { ex.respond(c.status, c.body); });
    TestRoot::setVersionQueryAddress(server.url("/version"));
    Reply r = ask(true);
    EXPECT_FALSE(r.response);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, AGHttpRequestManager::kErrorDomain);
    EXPECT_EQ(r.error->code, c.code);
    // showMsg must be present even though it is empty; the assertion also guards the dereference
    // that follows.
    ASSERT_TRUE(r.error->userInfo["showMsg"].asString());
    EXPECT_EQ(*r.error->userInfo["showMsg"].asString(), "");
  }
}

TEST(HttpRequestManager, OnlyHttpAddressesAreAskedAndAnUnreachableOneFails) {
  TestRoot env;
  // No address configured: nothing is asked (no host of the maker's is looked up).
  TestRoot::setVersionQueryAddress("");
  // Both queries read the same address setting, so both must report that it is not configured.
  for (bool app : {true, false}) {
    Reply none = ask(app);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->code, AGHttpRequestManager::kErrorNotConfigured);
    EXPECT_EQ(*none.error->userInfo["showMsg"].asString(), "") << "nothing to show the user";
  }

  // An address that is set but has another scheme gets its own error code, distinct from the one
  // for no address.
  TestRoot::setVersionQueryAddress("file:///etc/passwd");
  Reply r = ask(true);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, AGHttpRequestManager::kErrorBadAddress);

  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without any outside network. The error code is not checked, only that there is an error and
  // that it carries showMsg.
  TestRoot::setVersionQueryAddress("http://127.0.0.1:1/version");
  r = ask(false);
  EXPECT_FALSE(r.response);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->userInfo["showMsg"].asString());
}
