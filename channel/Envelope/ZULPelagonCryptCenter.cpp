/*
 * Keeps the session key, session id and expiry consistent under one mutex. A request first passes
 * through applyCryptInfoToCSPelagonSkin, which renews a stale session and copies the key with
 * either the id or a key block. The response comes back through updateCryptInfoFromSCPelagonSkin,
 * which stores a grant or discards the session. Both changes apply only if the response's key is
 * still the current one.
 */
#include "channel/Envelope/ZULPelagonCryptCenter.h"

#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "channel/Envelope/ZULCSPelagonSkin.h"
#include "channel/Envelope/ZULPelagonKeyGenerator.h"
#include "channel/Envelope/ZULSCPelagonSkin.h"
#include "channel/SM/ZULSMCoder.h"
#include "channel/SM/ZULSSLError.h"
#include "platform/clock/Clock.h"

namespace {

constexpr size_t kEncodeKeyLength = 16;
constexpr int32_t kRetCodeSessionExpired = 2;

double nowSeconds() {
  return std::chrono::duration<double>(platform::clock::wallNow().time_since_epoch()).count();
}

}  // namespace

ZULPelagonCryptCenter::ZULPelagonCryptCenter(const ZULPelagonCenterConfiguration& configuration)
    : configuration_(configuration) {
  renewSessionIfNeeded();
}

ZULPelagonCryptCenter::Bytes ZULPelagonCryptCenter::encodeKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return encodeKey_;
}

std::optional<std::string> ZULPelagonCryptCenter::sessionID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionID_;
}

double ZULPelagonCryptCenter::sessionExpiredTimestamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionExpiredTimestamp_;
}

ZULPelagonCryptCenter::Bytes ZULPelagonCryptCenter::generateRandomEncodeKey() {
  // A failed draw becomes an empty key, which the rest of the class treats as having no key.
  return ZULPelagonKeyGenerator::generateRandomDataKeyWithLength(kEncodeKeyLength).value_or(Bytes());
}

std::optional<ZUL_MSecret::CSSecret> ZULPelagonCryptCenter::createCSSecret() const { return createCSSecretForKey(encodeKey()); }

std::optional<ZUL_MSecret::CSSecret> ZULPelagonCryptCenter::createCSSecretForKey(const Bytes& key) const {
  auto publicKey = configuration_.SM2PublicKeyData();
  if (!publicKey || publicKey->empty()) return std::nullopt;
  Bytes ciphertext;
  // An empty key is refused before SM2 is tried, so no key block is made for a key that does not
  // exist.
  if (key.empty() || ZULSM2EncryptEx(key, *publicKey, &ciphertext) != ZUL_OK || ciphertext.empty()) return std::nullopt;
  ZUL_MSecret::CSSecret secret;
  secret.reserved0 = 0;
  secret.encryptedKey = std::move(ciphertext);
  secret.productKey = configuration_.productKey().value_or("");
  secret.keyMode = 1;
  return secret;
}

void ZULPelagonCryptCenter::renewSessionIfNeeded() {
  std::lock_guard<std::mutex> lock(mutex_);
  renewSessionIfNeededLocked();
}

void ZULPelagonCryptCenter::renewSessionIfNeededLocked() {
  // Reached at construction and after a failed draw; each later request thus tries again to get a
  // key.
  if (encodeKey_.empty()) {
    encodeKey_ = generateRandomEncodeKey();
    return;
  }
  // An expiry of 0 means unknown, so such a session ends only by a remote expiry or a reset.
  if (!sessionID_ || sessionExpiredTimestamp_ == 0) return;
  // The local expiry of the current key.
  if (nowSeconds() > sessionExpiredTimestamp_) clearSessionLocked();
}

bool ZULPelagonCryptCenter::applyCryptInfoToCSPelagonSkin(ZULCSPelagonSkin& skin) {
  // Held across renewal and copying, so the envelope cannot pair a new key with an old session id.
  std::lock_guard<std::mutex> lock(mutex_);
  renewSessionIfNeededLocked();
  skin.setEncodeKey(encodeKey_);
  skin.setSessionID(sessionID_);
  if (!sessionID_ || sessionID_->empty()) {
    // createCSSecret() would lock the mutex again through encodeKey() and deadlock, hence the
    // variant that takes the key.
    auto secret = createCSSecretForKey(encodeKey_);
    if (!secret) return false;
    skin.setSecret(*secret);
  }
  return !encodeKey_.empty();
}

void ZULPelagonCryptCenter::updateCryptInfoFromSCPelagonSkin(const ZULSCPelagonSkin& skin, bool* expired) {
  // Expiry wins: a grant in the same response is ignored. The lock is not taken here because the
  // methods called below take it themselves.
  bool isExpired = skin.retCode() == kRetCodeSessionExpired;
  if (expired) *expired = isExpired;
  if (isExpired) {
    sessionDidExpireRemotelyWithEncodeKey(skin.encodeKey());
    return;
  }
  if (const ZUL_MSecret::SCSecret* secret = skin.getSecret())
    updateSessionWithEncodeKey(skin.encodeKey(), secret->sessionID, double(secret->validity));
}

void ZULPelagonCryptCenter::updateSessionWithEncodeKey(const Bytes& key, const std::string& sessionID,
                                                       double validTimeInterval) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A late answer to a request made under an old key must not attach its session to the new key.
  if (sessionID.empty() || key != encodeKey_) return;
  sessionID_ = sessionID;
  // The validity is a duration in seconds: 3600 granted at time 1000 gives an expiry of 4600.
  sessionExpiredTimestamp_ = nowSeconds() + validTimeInterval;
}

void ZULPelagonCryptCenter::sessionDidExpireLocallyWithEncodeKey(const Bytes& key) { expireIfCurrent(key); }
void ZULPelagonCryptCenter::sessionDidExpireRemotelyWithEncodeKey(const Bytes& key) { expireIfCurrent(key); }

void ZULPelagonCryptCenter::expireIfCurrent(const Bytes& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // If two requests under one key both come back expired, the first replaces the key and the
  // second no longer matches, so the new session survives.
  if (key == encodeKey_) clearSessionLocked();
}

void ZULPelagonCryptCenter::clearSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  clearSessionLocked();
}

void ZULPelagonCryptCenter::clearSessionLocked() {
  encodeKey_ = generateRandomEncodeKey();
  sessionID_.reset();
  sessionExpiredTimestamp_ = 0;
}
