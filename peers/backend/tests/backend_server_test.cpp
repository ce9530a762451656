// The C++ fixture of the test back end: it starts the server, reaches its HTTPS listeners through
// the CA the server made (with libcurl, as the channel does), drives knobs and reads the journal.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "peers/backend/testing/BackendServer.h"
#include "platform/testing/TempFolder.h"

namespace {

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    path = platform::testing::makeTempFolder("backend-fixture");
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// POSTs bytes over HTTPS, trusting only the given CA; returns the HTTP status (0 on failure).
long post(const std::string& url, const std::string& ca, const std::string& body, std::string* reply) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

TEST(BackendServer, StartsAnswersOverTlsAndKeepsAJournal) {
  TempFolder folder;
  auto started = backend::BackendServer::start(backend::buildOptions(folder.path.string()));
  ASSERT_TRUE(started) << started.error().description();
  auto& server = *started.value();

  EXPECT_EQ(server.publicKeyHex().size(), 128u);
  EXPECT_EQ(server.productKey().size(), 18u);
  EXPECT_TRUE(std::filesystem::exists(server.caFile()));
  EXPECT_EQ(server.url("main"), "https://127.0.0.1:" + std::to_string(server.port("main")) + "/");
  EXPECT_NE(server.port("ipv4"), server.port("main"));

  auto knob = server.post("/knob", R"({"knob":"access","cmd":3,"code":72,"times":1})");
  EXPECT_EQ(knob.status, 200) << knob.body;
  EXPECT_NE(server.get("/knobs").body.find("\"access\""), std::string::npos);
  EXPECT_EQ(server.post("/knob", R"({"knob":"nonsense"})").status, 400);

  // Bytes that are no envelope: answered with a refusal, recorded with the reason.
  int since = server.journalLast();
  std::string reply;
  EXPECT_EQ(post(server.url("ipv4"), server.caFile(), std::string("\xff\x00", 2), &reply), 200);
  EXPECT_FALSE(reply.empty());
  auto envelopes = server.waitJournal("kind=envelope&listener=ipv4", 1, std::chrono::seconds(20), since);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_NE(envelopes[0].find("\"error\":\"request skin does not decode"), std::string::npos) << envelopes[0];
  EXPECT_EQ(server.journal("kind=response&retcode=3", since).size(), 1u);

  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.get("/state").status, 0);
}

TEST(BackendServer, ReportsAServerThatCannotStart) {
  TempFolder folder;
  auto options = backend::buildOptions(folder.path.string());
  options.sm2PrivateKeyHex = "not-hex";
  auto started = backend::BackendServer::start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, 3);
}

}  // namespace
