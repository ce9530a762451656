// The client's envelopes against the test back end, which is written apart from the client: it
// opens what the client builds, and the client parses what it answers, over real HTTPS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "channel/Envelope/ZULCSPelagonSkin.h"
#include "channel/Envelope/ZULPelagonAntiReplayCenter.h"
#include "channel/Envelope/ZULPelagonCryptCenter.h"
#include "channel/Envelope/ZULSCPelagonSkin.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "channel/Wire/ZUL_MIOSGUID.h"
#include "peers/backend/testing/BackendServer.h"
#include "platform/testing/TempFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    path = platform::testing::makeTempFolder("channel-backend");
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

// libcurl may deliver one reply in several pieces, so each is appended to the Bytes behind out.
// Returning less than size * n would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), data, data + size * n);
  return size * n;
}

// POSTs the envelope over HTTPS trusting only the server's CA; the HTTP status (0 on failure).
long post(const std::string& url, const std::string& ca, const Bytes& body, Bytes* reply) {
  CURL* curl = curl_easy_init();
  // An empty Expect header keeps libcurl from announcing a larger body with 100-continue and
  // waiting for the go-ahead.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // libcurl keeps this pointer without copying, so body must stay alive until the transfer ends.
  // The size is set explicitly because an envelope is binary: otherwise libcurl would take the
  // length up to the first zero byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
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

// Runs the client's two state holders against a live server. The session in crypt, the token in
// antiReplay and seq carry over from one exchange() to the next within a test; googletest builds a
// new fixture per test, so each starts at envelope 1 without a session.
struct BackendCross : ::testing::Test {
  // Declared before the server and so destroyed after it: the folder the server was started on
  // outlives it.
  TempFolder folder;
  std::unique_ptr<backend::BackendServer> server;
  ZULPelagonCenterConfiguration config;
  std::unique_ptr<ZULPelagonCryptCenter> crypt;
  ZULPelagonAntiReplayCenter antiReplay;
  int seq = 0;

  void SetUp() override {
    auto started = backend::BackendServer::start(backend::buildOptions(folder.path.string()));
    ASSERT_TRUE(started) << started.error().description();
    server = std::move(started.value());
    // Set before crypt is built: a first envelope has no session and needs a key block, which
    // cannot be made without the server's SM2 key.
    config.setSM2PublicKey(server->publicKeyHex());
    config.setProductKey(server->productKey());
    crypt = std::make_unique<ZULPelagonCryptCenter>(config);
  }

  // One exchange as the base task makes it: build, send, parse with the request's key, update.
  std::shared_ptr<ZULSCPelagonSkin> exchange(const std::vector<MZULPelagon::CSTessik>& items, bool acceptsUnencrypted,
                                             bool* usedKeyBlock = nullptr) {
    auto skin = ZULCSPelagonSkin::pelagonSkin();
    skin->setSeqNo(++seq);
    skin->setBuildNumber("57");
    skin->setGUID("GUID-CROSS");
    EXPECT_TRUE(crypt->applyCryptInfoToCSPelagonSkin(*skin));
    EXPECT_TRUE(antiReplay.applyAntiReplayInfoToCSPelagonSkin(*skin));
    // Read after crypt was applied, which adds the key block: true without a session, false once
    // one is held.
    if (usedKeyBlock) *usedKeyBlock = skin->hasSecret();
    for (const auto& item : items) skin->addTessik(item);
    auto data = skin->toData();
    EXPECT_TRUE(data);
    Bytes reply;
    EXPECT_EQ(post(server->url("main"), server->caFile(), *data, &reply), 200);
    auto parsed = ZULSCPelagonSkin::pelagonSkinWithEncodeKey(skin->encodeKey(), reply, acceptsUnencrypted);
    // Only a parsed response reaches the two centres; a refused one leaves token and session as
    // they were.
    if (parsed) {
      antiReplay.updateAntiReplayInfoFromSCPelagonSkin(*parsed);
      bool expired = false;
      crypt->updateCryptInfoFromSCPelagonSkin(*parsed, &expired);
    }
    return parsed;
  }
};

// itemSeq numbers the item, not the envelope: the first test sends item 11 in envelope 1. The
// channel and lc strings are looked up later in the server's journal.
MZULPelagon::CSTessik registration(int32_t itemSeq) {
  ZUL_MIOSGUID::CSIosRegist regist;
  regist.userInfo.guidVersion = 3;
  regist.userInfo.phoneType = 11;
  regist.userInfo.subPlatform = 1101;
  regist.userInfo.product = 135;
  regist.userInfo.version = {{}, 1, 2, 3};
  regist.userInfo.deviceModel = "x86_64";
  regist.userInfo.channel = "210927";
  regist.userInfo.lc = "LCCODE0123456789";
  MZULPelagon::CSTessik item;
  item.cmd = 3;
  item.seqNo = itemSeq;
  ZULPelagonSerializeVellObject(regist, item.body);
  return item;
}

TEST_F(BackendCross, ClientEnvelopeIsDecodedByTheBackEnd) {
  int since = server->journalLast();
  bool keyBlock = false;
  auto answer = exchange({registration(11)}, false, &keyBlock);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(keyBlock);
  EXPECT_EQ(answer->retCode(), 0);
  EXPECT_EQ(answer->refSeqNO(), 1);
  ASSERT_NE(answer->getSecret(), nullptr);
  EXPECT_FALSE(answer->getSecret()->sessionID.empty());
  EXPECT_FALSE(answer->updatedToken().empty());
  // Must hold before the walk: with no items the block would never run and its expectations would
  // go unchecked.
  ASSERT_EQ(answer->countOfTessikes(), 1u);
  answer->enumerateTessikesUsingBlock([](const MZULPelagon::SCTessik& t, size_t, bool*) {
    EXPECT_EQ(t.cmd, 10003);
    EXPECT_EQ(t.seqNo, 11);
    EXPECT_EQ(t.accessCode, 0);
    ZUL_MIOSGUID::SCIosRegist reply;
    ASSERT_TRUE(ZULPelagonDeserializeVellObject(reply, t.body));
    EXPECT_FALSE(reply.guid.empty());
  });
  // The server decoded the envelope, the key block and the registration record.
  auto items = server->journal("kind=item&cmd=3", since);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].find("\"seq\":11"), std::string::npos) << items[0];
  EXPECT_NE(items[0].find("LCCODE0123456789"), std::string::npos) << items[0];
  EXPECT_NE(items[0].find("210927"), std::string::npos) << items[0];
  // Has to run before the second exchange: since is not moved, so a later query must add
  // key_block=false to leave this envelope out.
  EXPECT_EQ(server->journal("kind=envelope&signature_ok=true", since).size(), 1u);

  // The next envelope rides the granted session with the server's token.
  MZULPelagon::CSTessik ack;
  ack.cmd = 156;
  ack.seqNo = 12;
  ack.body = {0x00, 0x07};
  auto second = exchange({ack}, false, &keyBlock);
  ASSERT_TRUE(second);
  EXPECT_FALSE(keyBlock);
  EXPECT_EQ(second->retCode(), 0);
  EXPECT_EQ(second->getSecret(), nullptr);
  EXPECT_EQ(second->countOfTessikes(), 1u);
  EXPECT_EQ(server->journal("kind=envelope&key_block=false&signature_ok=true", since).size(), 1u);
}

TEST_F(BackendCross, BackEndResponsesInEveryFlagForm) {
  // Bit 0 means not compressed, bit 1 not encrypted: 0 is compressed and encrypted, 1 encrypted
  // only, 2 compressed only, 3 neither.
  for (int flags : {0, 1, 2, 3}) {
    auto knob = server->post("/knob", "{\"knob\":\"flags\",\"value\":" + std::to_string(flags) + ",\"times\":1}");
    ASSERT_EQ(knob.status, 200) << knob.body;
    // Forms 2 and 3 parse only because unencrypted bodies are accepted here. Item numbers 20 to 23
    // tie each answer to its round.
    auto answer = exchange({registration(20 + flags)}, true);
    ASSERT_TRUE(answer) << flags;
    EXPECT_EQ(answer->flags(), flags);
    ASSERT_EQ(answer->countOfTessikes(), 1u) << flags;
    answer->enumerateTessikesUsingBlock([&](const MZULPelagon::SCTessik& t, size_t, bool*) {
      EXPECT_EQ(t.cmd, 10003) << flags;
      EXPECT_EQ(t.seqNo, 20 + flags) << flags;
    });
  }
  // While unprotected traffic is refused, a body in clear does not parse.
  ASSERT_EQ(server->post("/knob", R"({"knob":"flags","value":2,"times":1})").status, 200);
  // The HTTP status is still 200; parsing stops at the flag check, before the body is inflated.
  EXPECT_FALSE(exchange({registration(30)}, false));
}

}  // namespace
