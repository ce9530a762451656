#include "peers/reportserver/testing/ReportServer.h"

#include <gtest/gtest.h>

#include "platform/testing/TempFolder.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/net/UrlSession/UrlConnection.h"

namespace reportserver {
namespace {

using platform::net::UrlConnection;
using platform::net::UrlRequest;

// Each post is a new upload (its own aid): the server drops a dropped request again when it comes back.
UrlConnection::SyncResult post(const ReportServer& server, const std::string& body) {
  static int aid = 0;
  UrlRequest r(*platform::net::Url::parse(server.url() + "?aid=" + std::to_string(++aid)));
  r.httpMethod = "POST";
  r.httpBody = platform::Data(body.begin(), body.end());
  return UrlConnection::sendSynchronousRequest(r);
}

// The handle starts the server with the build's test PKI, drives its script and reads its records;
// what the server checks and answers is tested by its own Python tests.
TEST(ReportServerHandle, ScriptsAnswersAndReadsRecordsOverTrustedTls) {
  platform::testing::TempDir folder;
  auto started = ReportServer::start(buildOptions(folder.path()));
  ASSERT_TRUE(started) << started.error().description();
  auto& server = *started.value();
  platform::net::tls::setDefaultCaFile(server.caFile());

  EXPECT_FALSE(server.setScript(R"(["no-such-answer"])"));
  ASSERT_TRUE(server.setScript(R"(["short-body", "drop"])", R"("status-500")"));
  auto first = post(server, "not a packet");
  ASSERT_FALSE(first.error) << first.error->description();
  EXPECT_EQ(first.response->statusCode(), 200);
  EXPECT_EQ(first.response->value("Fennic-Version"), "fennic/1.0");
  EXPECT_EQ(first.data.size(), 3u);
  EXPECT_TRUE(post(server, "x").error);  // dropped: a transport error
  auto third = post(server, "x");
  ASSERT_TRUE(third.response);
  EXPECT_EQ(third.response->statusCode(), 500);

  platform::Value record = server.waitAnswered(1);
  ASSERT_FALSE(record.isNull());
  EXPECT_FALSE(record["valid"].boolValue());
  ASSERT_TRUE(record["errors"].asArray());
  EXPECT_NE(record["errors"].at(0).asString()->find("aid"), std::string::npos);
  EXPECT_EQ(*record["answer"]["entry"]["answer"].asString(), "short-body");
  EXPECT_EQ(server.body(1), platform::Data({'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 'c', 'k', 'e', 't'}));
  EXPECT_EQ(*server.waitAnswered(2)["answer"]["state"].asString(), "dropped");
  EXPECT_EQ(server.requestCount(), 3);
  EXPECT_EQ(server.waitRequests(4, std::chrono::milliseconds(50)), 3);
  EXPECT_TRUE(server.request(4).isNull());
  EXPECT_EQ(server.stop(), 0);
  platform::net::tls::setDefaultCaFile({});
}

}  // namespace
}  // namespace reportserver
