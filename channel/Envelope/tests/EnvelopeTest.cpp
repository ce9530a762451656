// Request and response envelopes, the session and the anti-replay state, on a virtual clock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>

#include "channel/Envelope/ZULCSPelagonSkin.h"
#include "channel/Envelope/ZULPelagonAntiReplayCenter.h"
#include "channel/Envelope/ZULPelagonCryptCenter.h"
#include "components/DornComponents/Foundation/DornDataEncoding.h"
#include "components/DornComponents/Foundation/DornHashHelper.h"
#include "channel/Envelope/ZULPelagonKeyGenerator.h"
#include "channel/Envelope/ZULSCPelagonSkin.h"
#include "channel/Envelope/testing/EnvelopeFixtures.h"
#include "platform/clock/Clock.h"
#include "platform/log/Log.h"

using namespace envelopetest;
using platform::clock::ScopedClock;
using platform::clock::VirtualClock;

namespace {

bool isAlphanumeric(const std::string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

struct EnvelopeFixture : ::testing::Test {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  ScopedClock scoped{clock};
  ServerKey server = ServerKey::make();
  ZULPelagonCenterConfiguration config;
  ZULPelagonCryptCenter crypt{(server.configure(config), config)};
  ZULPelagonAntiReplayCenter antiReplay;

  // An envelope as the base task builds it, with one item.
  std::unique_ptr<ZULCSPelagonSkin> request(int32_t seq = 1, Bytes body = {1, 2, 3}) {
    auto skin = ZULCSPelagonSkin::pelagonSkin();
    skin->setSeqNo(seq);
    skin->setBuildNumber("57");
    skin->setAccountID(0);
    skin->setGUID("GUID-1");
    EXPECT_TRUE(crypt.applyCryptInfoToCSPelagonSkin(*skin));
    EXPECT_TRUE(antiReplay.applyAntiReplayInfoToCSPelagonSkin(*skin));
    MZULPelagon::CSTessik item;
    item.cmd = 4840;
    item.seqNo = seq * 10;
    item.body = std::move(body);
    skin->addTessik(item);
    return skin;
  }

  std::shared_ptr<ZULSCPelagonSkin> respond(const Bytes& key, Response r, bool acceptsUnencrypted = false) {
    return ZULSCPelagonSkin::pelagonSkinWithEncodeKey(key, buildResponse(r, key), acceptsUnencrypted);
  }
  // Parses a response and feeds it to both state holders, as the base task does.
  void answer(const Bytes& key, Response r) {
    auto parsed = respond(key, std::move(r));
    ASSERT_TRUE(parsed);
    bool expired = false;
    antiReplay.updateAntiReplayInfoFromSCPelagonSkin(*parsed);
    crypt.updateCryptInfoFromSCPelagonSkin(*parsed, &expired);
  }
};

using EnvelopeTest = EnvelopeFixture;

TEST_F(EnvelopeTest, FirstRequestCarriesAKeyBlock) {
  auto skin = request();
  auto data = skin->toData();
  ASSERT_TRUE(data);
  auto opened = openRequest(*data, server.d);
  ASSERT_TRUE(opened);
  const auto& head = opened->skin.head;
  EXPECT_EQ(head.version, 21);
  EXPECT_EQ(head.mode, 2);
  EXPECT_EQ(head.seqNo, 1);
  EXPECT_EQ(head.sessionID, "");
  ASSERT_TRUE(opened->secret);
  EXPECT_EQ(opened->secret->encryptedKey.size(), 112u);
  EXPECT_EQ(opened->secret->productKey, "PRODUCTKEY12345678");
  EXPECT_EQ(opened->secret->keyMode, 1);
  EXPECT_EQ(opened->key, crypt.encodeKey());
  EXPECT_EQ(opened->key.size(), 16u);
  EXPECT_TRUE(isAlphanumeric(std::string(opened->key.begin(), opened->key.end())));

  const auto& body = opened->body;
  EXPECT_EQ(body.seqNo, 1);
  EXPECT_EQ(body.info.guid, "GUID-1");
  EXPECT_EQ(body.info.buildNumber, 57);
  EXPECT_EQ(body.info.sessionID, "");
  EXPECT_EQ(body.nonce.size(), 16u);
  EXPECT_TRUE(isAlphanumeric(body.nonce));
  EXPECT_EQ(body.token, "");
  int64_t ms = int64_t(std::chrono::duration<double>(clock->wallNow().time_since_epoch()).count() * 1000);
  EXPECT_EQ(body.timestamp, ms);
  ASSERT_EQ(body.tessiks.size(), 1u);
  EXPECT_EQ(body.tessiks[0].cmd, 4840);
  EXPECT_EQ(body.tessiks[0].seqNo, 10);
  EXPECT_EQ(body.tessiks[0].body, (Bytes{1, 2, 3}));

  // The signature: Base64 of HMAC-SHA256 over the encrypted body, keyed with the session key.
  EXPECT_EQ(head.signature.size(), 44u);
  EXPECT_EQ(head.signature, dornBase64EncodedString(*DornHashHelper::HMACSHA256DataWithData(opened->skin.body, opened->key)));
}

TEST_F(EnvelopeTest, BodyPaddingAlwaysAddsBytes) {
  // Find item bodies whose compressed envelope body is, and is not, a multiple of 16 bytes long
  // (in a session, so that no SM2 work slows the search).
  Bytes key = crypt.encodeKey();
  crypt.updateSessionWithEncodeKey(key, "S", 600);
  std::set<bool> seen;
  for (size_t n = 0; n < 400 && seen.size() < 2; ++n) {
    auto skin = request(1, Bytes(n, uint8_t(n)));
    Bytes encoded, compressed;
    ASSERT_TRUE(ZULPelagonSerializeVellObject(skin->pelagon(), encoded));
    ASSERT_TRUE(ZULPelagon::PelagonHelper::Compress(encoded, compressed));
    auto opened = openRequest(*skin->toData(), server.d, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->skin.body.size(), 16 * (compressed.size() / 16 + 1)) << n;
    seen.insert(compressed.size() % 16 == 0);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(EnvelopeTest, ResponseFlagForms) {
  Bytes key = crypt.encodeKey();
  MZULPelagon::SCPelagon body;
  body.tessiks = {answerTo(request()->pelagon().tessiks[0], {7, 7})};
  body.token = "TOKEN";
  for (int32_t flags : {0, 1, 2, 3}) {
    Bytes data = buildResponse({flags, 0, 1, std::nullopt, body}, key);
    ZULSCPelagonSkin::ParseError error;
    auto parsed = ZULSCPelagonSkin::pelagonSkinWithEncodeKey(key, data, true, &error);
    ASSERT_TRUE(parsed) << flags;
    EXPECT_EQ(error, ZULSCPelagonSkin::ParseError::None);
    EXPECT_EQ(parsed->refSeqNO(), 1);
    EXPECT_EQ(parsed->updatedToken(), "TOKEN");
    EXPECT_FALSE(parsed->sessionID());
    ASSERT_EQ(parsed->countOfTessikes(), 1u) << flags;
    parsed->enumerateTessikesUsingBlock([](const MZULPelagon::SCTessik& t, size_t i, bool*) {
      EXPECT_EQ(i, 0u);
      EXPECT_EQ(t.cmd, 14840);
      EXPECT_EQ(t.seqNo, 10);
      EXPECT_EQ(t.body, (Bytes{7, 7}));
    });
    // A body in clear is refused while unprotected traffic is refused.
    auto strict = ZULSCPelagonSkin::pelagonSkinWithEncodeKey(key, data, false, &error);
    if (flags & 2) {
      EXPECT_FALSE(strict) << flags;
      EXPECT_EQ(error, ZULSCPelagonSkin::ParseError::Unprotected);
    } else {
      EXPECT_TRUE(strict) << flags;
    }
  }
}

TEST_F(EnvelopeTest, ResponsesThatDoNotParse) {
  Bytes key = crypt.encodeKey();
  Bytes otherKey(16, 'k');
  MZULPelagon::SCPelagon body;
  body.tessiks.resize(1);
  Bytes good = buildResponse({0, 0, 1, ZUL_MSecret::SCSecret{{}, "S", 60}, body}, key);

  MZULPelagon::SCPelagonSkin badSecret;
  ZULPelagonDeserializeVellObject(badSecret, good);
  badSecret.secret = {0x09, 0x00, 0x05};  // a list where the session id is
  MZULPelagon::SCPelagonSkin notInflatable;
  ZULPelagonDeserializeVellObject(notInflatable, buildResponse({0, 0, 1, std::nullopt, body}, key));
  ZULSM4EncryptECB(Bytes{1, 2, 3}, key, &notInflatable.body);
  MZULPelagon::SCPelagonSkin notDecodable;
  notDecodable.head.flags = 3;
  notDecodable.body = {0x29, 0x00, 0x7F};

  Bytes trailingGarbage = good;
  trailingGarbage.push_back(0x0B);  // a structure end where no structure is open
  Bytes cutShort(good.begin(), good.end() - 3);

  struct Case {
    const char* what;
    std::optional<Bytes> data;
    Bytes key;
  } cases[] = {
      {"no data", std::nullopt, key},
      {"an empty body", Bytes{}, key},
      {"not a skin", Bytes{0x03, 0x00}, key},
      {"a field of another tag first", Bytes{0x13, 0x00, 0x00, 0x00, 0x05}, key},
      {"trailing bytes that are no field", trailingGarbage, key},
      {"cut short", cutShort, key},
      {"undecodable session grant with a good body", *ZULPelagonSerializeVellObject(badSecret), key},
      {"another key", good, otherKey},
      {"body that does not inflate", *ZULPelagonSerializeVellObject(notInflatable), key},
      {"body that does not decode", *ZULPelagonSerializeVellObject(notDecodable), key},
  };
  for (const Case& c : cases) {
    ZULSCPelagonSkin::ParseError error = ZULSCPelagonSkin::ParseError::None;
    auto parsed = ZULSCPelagonSkin::pelagonSkinWithEncodeKey(c.key, c.data ? &*c.data : nullptr, true, &error);
    EXPECT_FALSE(parsed) << c.what;
    EXPECT_EQ(error, ZULSCPelagonSkin::ParseError::Undecodable) << c.what;
  }
  // Random bytes are no envelope, never one without items.
  std::mt19937 random(59);
  for (int round = 0; round < 500; ++round) {
    Bytes noise(64);
    for (auto& b : noise) b = uint8_t(random());
    ZULSCPelagonSkin::ParseError error = ZULSCPelagonSkin::ParseError::None;
    EXPECT_FALSE(ZULSCPelagonSkin::pelagonSkinWithEncodeKey(key, noise, true, &error)) << round;
    EXPECT_EQ(error, ZULSCPelagonSkin::ParseError::Undecodable) << round;
  }
  // A field the client does not know, after the envelope's own, is passed over.
  Bytes extended = good;
  extended.insert(extended.end(), {0x30, 0x05});  // tag 3, int8 5
  auto read = ZULSCPelagonSkin::pelagonSkinWithEncodeKey(key, extended, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->countOfTessikes(), 1u);

  // No state changes from a response that does not parse: nothing to feed the centres.
  EXPECT_FALSE(crypt.sessionID());

  // A response without a body is complete, with no items.
  auto bare = respond(key, {0, 7, 3, std::nullopt, std::nullopt});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->retCode(), 7);
  EXPECT_EQ(bare->countOfTessikes(), 0u);
  EXPECT_EQ(bare->getSecret(), nullptr);
}

TEST_F(EnvelopeTest, SessionLife) {
  Bytes first = crypt.encodeKey();
  EXPECT_EQ(first.size(), 16u);
  EXPECT_FALSE(crypt.sessionID());

  // An empty session id in the grant changes nothing.
  answer(first, {0, 0, 1, ZUL_MSecret::SCSecret{{}, "", 600}, std::nullopt});
  EXPECT_FALSE(crypt.sessionID());

  // A grant for the current key: later requests carry the id and no key block.
  answer(first, {0, 0, 1, ZUL_MSecret::SCSecret{{}, "S1", 600}, std::nullopt});
  EXPECT_EQ(crypt.sessionID(), "S1");
  double now = std::chrono::duration<double>(clock->wallNow().time_since_epoch()).count();
  EXPECT_DOUBLE_EQ(crypt.sessionExpiredTimestamp(), now + 600);
  auto second = request(2);
  EXPECT_FALSE(second->hasSecret());
  auto opened = openRequest(*second->toData(), server.d, first);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->skin.head.sessionID, "S1");
  EXPECT_EQ(opened->body.info.sessionID, "S1");
  EXPECT_TRUE(opened->skin.secret.empty());

  // Return code 2 answering a request made with an older key leaves the session alone.
  answer(Bytes(16, 'o'), {0, 2, 2, std::nullopt, std::nullopt});
  EXPECT_EQ(crypt.sessionID(), "S1");
  EXPECT_EQ(crypt.encodeKey(), first);
  // ... and a grant for an older key is ignored.
  answer(Bytes(16, 'o'), {0, 0, 2, ZUL_MSecret::SCSecret{{}, "OLD", 600}, std::nullopt});
  EXPECT_EQ(crypt.sessionID(), "S1");

  // Still valid at the expiry itself; past it, the next request starts over with a key block.
  clock->advance(platform::clock::seconds(600));
  crypt.renewSessionIfNeeded();
  EXPECT_EQ(crypt.sessionID(), "S1");
  clock->advance(std::chrono::milliseconds(1));
  auto third = request(3);
  EXPECT_TRUE(third->hasSecret());
  EXPECT_NE(crypt.encodeKey(), first);
  EXPECT_FALSE(crypt.sessionID());
  EXPECT_EQ(crypt.sessionExpiredTimestamp(), 0);

  // Return code 2 for the current key: the session ends at once and the response says so.
  Bytes key = crypt.encodeKey();
  answer(key, {0, 0, 3, ZUL_MSecret::SCSecret{{}, "S2", 600}, std::nullopt});
  ASSERT_EQ(crypt.sessionID(), "S2");
  auto expiredResponse = respond(key, {0, 2, 4, std::nullopt, std::nullopt});
  bool expired = false;
  crypt.updateCryptInfoFromSCPelagonSkin(*expiredResponse, &expired);
  EXPECT_TRUE(expired);
  EXPECT_FALSE(crypt.sessionID());
  EXPECT_NE(crypt.encodeKey(), key);

  // A session of validity 0 expires at once: the next request carries a new key and key block.
  key = crypt.encodeKey();
  answer(key, {0, 0, 5, ZUL_MSecret::SCSecret{{}, "S3", 0}, std::nullopt});
  EXPECT_EQ(crypt.sessionID(), "S3");
  clock->advance(std::chrono::milliseconds(1));
  auto next = request(6);
  EXPECT_TRUE(next->hasSecret());
  EXPECT_NE(next->encodeKey(), key);

  // A reset forgets everything.
  key = crypt.encodeKey();
  answer(key, {0, 0, 7, ZUL_MSecret::SCSecret{{}, "S4", 600}, std::nullopt});
  crypt.clearSession();
  EXPECT_FALSE(crypt.sessionID());
  EXPECT_NE(crypt.encodeKey(), key);
}

TEST_F(EnvelopeTest, NoKeyBlockNoEnvelope) {
  // Without an SM2 key, or with one encryption refuses, no key block can be built: the envelope
  // would be unreadable for the server and is not built at all.
  struct Case {
    const char* what;
    std::optional<std::string> key;
  } cases[] = {
      {"no key", std::nullopt},
      {"empty key", std::string()},
      {"key off the curve", std::string(128, '1')},
      {"short key", std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    ZULPelagonCenterConfiguration broken;
    broken.setSM2PublicKey(c.key);
    ZULPelagonCryptCenter center(broken);
    auto skin = ZULCSPelagonSkin::pelagonSkin();
    EXPECT_FALSE(center.createCSSecret()) << c.what;
    EXPECT_FALSE(center.applyCryptInfoToCSPelagonSkin(*skin)) << c.what;
    EXPECT_FALSE(skin->hasSecret()) << c.what;
    EXPECT_FALSE(skin->toData()) << c.what;
    // Once a session is held the key block is not needed.
    center.updateSessionWithEncodeKey(center.encodeKey(), "S", 600);
    auto withSession = ZULCSPelagonSkin::pelagonSkin();
    EXPECT_TRUE(center.applyCryptInfoToCSPelagonSkin(*withSession)) << c.what;
    EXPECT_TRUE(withSession->toData()) << c.what;
  }
}

TEST_F(EnvelopeTest, AntiReplay) {
  // Two envelopes in the same millisecond: one timestamp, two nonces.
  auto a = request(1), b = request(2);
  EXPECT_EQ(a->timestamp(), b->timestamp());
  EXPECT_NE(a->nonce(), b->nonce());
  EXPECT_EQ(a->token(), "");

  Bytes key = crypt.encodeKey();
  struct Step {
    const char* token;
    const char* stored;
  } steps[] = {{"", nullptr}, {"T1", "T1"}, {"T1", "T1"}, {"", "T1"}, {"T2", "T2"}};
  for (const Step& s : steps) {
    MZULPelagon::SCPelagon body;
    body.token = s.token;
    answer(key, {0, 0, 1, std::nullopt, body});
    if (s.stored) {
      EXPECT_EQ(antiReplay.token(), s.stored);
    } else {
      EXPECT_FALSE(antiReplay.token());
    }
  }
  auto opened = openRequest(*request(3)->toData(), server.d);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body.token, "T2");
  antiReplay.clearToken();
  EXPECT_FALSE(antiReplay.token());

  // The time moves with the clock.
  int64_t before = request(4)->timestamp();
  clock->advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(request(5)->timestamp(), before + 1500);
}

TEST_F(EnvelopeTest, SetterWireFields) {
  auto skin = ZULCSPelagonSkin::pelagonSkin();
  skin->setGUID("");
  skin->setVIDTicket("");
  skin->setAccountID(0);
  EXPECT_EQ(skin->pelagon().info.guid, "");
  EXPECT_EQ(skin->pelagon().info.vidTicket.type, 0);
  skin->setVIDTicket("TICKET");
  skin->setAccountID(5000000000);
  skin->setBuildNumber("12abc");
  skin->setSessionID(std::nullopt);
  EXPECT_EQ(skin->pelagon().info.vidTicket.type, 2);
  EXPECT_EQ(skin->pelagon().info.vidTicket.ticket, "TICKET");
  EXPECT_EQ(skin->pelagon().info.accountID, 5000000000);
  EXPECT_EQ(skin->pelagon().info.buildNumber, 12);
  EXPECT_EQ(skin->skin().head.sessionID, "");
  EXPECT_EQ(skin->skin().head.version, 21);
  EXPECT_EQ(skin->skin().head.mode, 2);
}

TEST_F(EnvelopeTest, NoSecretInTheLog) {
  platform::log::Capture log;
  auto skin = request();
  auto data = skin->toData();
  Bytes key = crypt.encodeKey();
  MZULPelagon::SCPelagon body;
  body.token = "SECRET-TOKEN";
  answer(key, {0, 0, 1, ZUL_MSecret::SCSecret{{}, "SESSION", 600}, body});
  ZULSCPelagonSkin::pelagonSkinWithEncodeKey(key, Bytes{0x03}, true);
  for (const std::string& line : log.lines()) {
    for (const std::string& secret : {std::string(key.begin(), key.end()), *skin->nonce(), std::string("SECRET-TOKEN"),
                                      std::string("PRODUCTKEY12345678"), std::string("SESSION")})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(ZULPelagonKeyGenerator, Keys) {
  auto key = ZULPelagonKeyGenerator::generateRandomStringKeyWithLength(16);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  EXPECT_TRUE(isAlphanumeric(*key));
  EXPECT_EQ(ZULPelagonKeyGenerator::generateRandomStringKeyWithLength(0), "");
  {
    // Each character is the alphabet at a 32-bit value modulo 62.
    ZULPelagonKeyGenerator::ScopedRandomSource fixed([](uint8_t* out, size_t n) {
      for (size_t i = 0; i < n / 4; ++i) {
        uint32_t v = uint32_t(i) * 62 + uint32_t(i);  // i-th character of the alphabet
        std::memcpy(out + 4 * i, &v, 4);
      }
      return true;
    });
    EXPECT_EQ(ZULPelagonKeyGenerator::generateRandomStringKeyWithLength(5), "abcde");
    EXPECT_EQ(ZULPelagonKeyGenerator::generateRandomDataKeyWithLength(3), (Bytes{'a', 'b', 'c'}));
  }
  {
    ZULPelagonKeyGenerator::ScopedRandomSource broken([](uint8_t*, size_t) { return false; });
    EXPECT_FALSE(ZULPelagonKeyGenerator::generateRandomStringKeyWithLength(16));
    EXPECT_TRUE(ZULPelagonCryptCenter::generateRandomEncodeKey().empty());
    EXPECT_FALSE(ZULPelagonKeyGenerator::generateNonceWithLength(16));
  }
}

// Nonces come from the thread's pool of system bytes: an injected source still decides them, they
// stay distinct over several refills of the pool, a forked child does not repeat the parent's next
// nonce, and a nonce longer than the pool is still drawn.
TEST(ZULPelagonKeyGenerator, NoncesFromThePool) {
  {
    ZULPelagonKeyGenerator::ScopedRandomSource fixed([](uint8_t* out, size_t n) {
      std::memset(out, 0, n);
      return true;
    });
    EXPECT_EQ(ZULPelagonKeyGenerator::generateNonceWithLength(4), "aaaa");
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {  // 64 bytes each: about sixteen pools
    auto nonce = ZULPelagonKeyGenerator::generateNonceWithLength(16);
    ASSERT_TRUE(nonce);
    ASSERT_EQ(nonce->size(), 16u);
    EXPECT_TRUE(isAlphanumeric(*nonce)) << *nonce;
    EXPECT_TRUE(seen.insert(*nonce).second) << *nonce;
  }
  EXPECT_EQ(ZULPelagonKeyGenerator::generateNonceWithLength(0), "");
  auto longNonce = ZULPelagonKeyGenerator::generateNonceWithLength(5000);
  ASSERT_TRUE(longNonce);
  EXPECT_EQ(longNonce->size(), 5000u);
  EXPECT_TRUE(isAlphanumeric(*longNonce));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string nonce = ZULPelagonKeyGenerator::generateNonceWithLength(16).value_or("");
    ssize_t w = write(fds[1], nonce.data(), nonce.size());
    _exit(w == ssize_t(nonce.size()) ? 0 : 1);
  }
  close(fds[1]);
  char fromChild[16];
  size_t got = 0;
  while (got < sizeof fromChild) {
    ssize_t r = read(fds[0], fromChild + got, sizeof fromChild - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, sizeof fromChild);
  auto parentNext = ZULPelagonKeyGenerator::generateNonceWithLength(16);
  ASSERT_TRUE(parentNext);
  EXPECT_NE(std::string(fromChild, sizeof fromChild), *parentNext);
}

}  // namespace
