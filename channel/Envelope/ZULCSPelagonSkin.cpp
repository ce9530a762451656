/*
 * Collects the parts of one request and turns them into wire bytes. The setters may run in any
 * order; they keep a value for the getters and mirror it into the head or the body. toData then
 * encodes, compresses, encrypts and signs the body, and encodes the finished envelope last. Before
 * that call the key must be set, together with a session id or a key block.
 */
#include "channel/Envelope/ZULCSPelagonSkin.h"

#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "components/DornComponents/Foundation/DornDataEncoding.h"
#include "components/DornComponents/Foundation/DornHashHelper.h"
#include "channel/SM/ZULSMCoder.h"
#include "channel/SM/ZULSSLError.h"
#include "channel/Wire/PelagonHelper.h"
#include "channel/Wire/ZULPelagonSerialize.h"

ZULCSPelagonSkin::ZULCSPelagonSkin() {
  MZULPelagon::CSPelagonHead& head = skin_.head;
  head.version = 21;
  head.reserved2 = 0;
  head.reserved3.clear();
  head.mode = 2;
  head.seqNo = 0;
  head.reserved6 = 0;
  head.signature.clear();
  body_.info.apnType = ZULPelagon::PelagonHelper::GetCurrentApnType();
  body_.info.reserved1 = 0;
  body_.info.netType = ZULPelagon::PelagonHelper::GetCurrentNetType();
}

void ZULCSPelagonSkin::setSeqNo(int32_t seqNo) {
  seqNo_ = seqNo;
  skin_.head.seqNo = seqNo;
  body_.seqNo = seqNo;
}

void ZULCSPelagonSkin::setBuildNumber(const std::string& number) {
  if (number == buildNumber_) return;
  buildNumber_ = number;
  body_.info.buildNumber = ZULPelagon::ZULIntValue(number);
}

void ZULCSPelagonSkin::setGUID(std::string guid) {
  if (guid == guid_) return;
  // An empty GUID changes what the getter returns, while the wire field keeps its earlier value.
  if (!guid.empty()) body_.info.guid = guid;
  guid_ = std::move(guid);
}

void ZULCSPelagonSkin::setVIDTicket(const std::string& ticket) {
  if (ticket == vidTicket_) return;
  vidTicket_ = ticket;
  if (!ticket.empty()) {
    body_.info.vidTicket.type = 2;
    body_.info.vidTicket.ticket = ticket;
  }
}

void ZULCSPelagonSkin::setAccountID(int64_t accountID) {
  if (accountID == accountID_) return;
  accountID_ = accountID;
  body_.info.accountID = accountID;
}

void ZULCSPelagonSkin::setSessionID(const std::optional<std::string>& sessionID) {
  sessionID_ = sessionID;
  // Absent and empty look the same on the wire; the getter still tells them apart.
  skin_.head.sessionID = sessionID.value_or("");
  body_.info.sessionID = sessionID.value_or("");
}

void ZULCSPelagonSkin::setSecret(const ZUL_MSecret::CSSecret& secret) {
  secret_ = std::make_unique<ZUL_MSecret::CSSecret>(secret);
}

void ZULCSPelagonSkin::setTimestamp(int64_t milliseconds) {
  timestamp_ = milliseconds;
  body_.timestamp = milliseconds;
}

void ZULCSPelagonSkin::setNonce(std::optional<std::string> nonce) {
  // The copy for the wire has to come first, because the next line moves the string away.
  body_.nonce = nonce.value_or("");
  nonce_ = std::move(nonce);
}

void ZULCSPelagonSkin::setToken(std::optional<std::string> token) {
  body_.token = token.value_or("");
  token_ = std::move(token);
}

void ZULCSPelagonSkin::setEncodeKey(const Bytes& key) { encodeKey_ = key; }

void ZULCSPelagonSkin::addTessik(const MZULPelagon::CSTessik& item) { body_.tessiks.push_back(item); }

bool ZULCSPelagonSkin::_encryptPelagon(const MZULPelagon::CSPelagon& body, MZULPelagon::CSPelagonSkin& skin) const {
  Bytes encoded, compressed, encrypted;
  if (!ZULPelagonSerializeVellObject(body, encoded)) return false;
  // Compression must precede encryption, since ciphertext hardly compresses.
  if (!ZULPelagon::PelagonHelper::Compress(encoded, compressed)) return false;
  if (ZULSM4EncryptECB(compressed, encodeKey_, &encrypted) != ZUL_OK || encrypted.empty()) return false;
  // The MAC covers the ciphertext, not the plain body, so a receiver can check it before
  // decrypting. The same key serves both steps.
  auto mac = DornHashHelper::HMACSHA256DataWithData(encrypted, encodeKey_);
  if (!mac) return false;
  skin.head.signature = dornBase64EncodedString(*mac);
  // The server checks every body against its signature: an unsigned envelope never goes out.
  if (skin.head.signature.empty()) return false;
  // Moved only after the MAC has been computed, as the move empties the buffer.
  skin.body = std::move(encrypted);
  return true;
}

std::optional<ZULCSPelagonSkin::Bytes> ZULCSPelagonSkin::toData() const {
  // Without a session id the server learns the key only from the key block.
  if ((!sessionID_ || sessionID_->empty()) && !secret_) return std::nullopt;
  // Works on a copy, so a failed step leaves the envelope untouched and toData can be called
  // again.
  MZULPelagon::CSPelagonSkin skin = skin_;
  if (secret_ && !ZULPelagonSerializeVellObject(*secret_, skin.secret)) return std::nullopt;
  if (!_encryptPelagon(body_, skin)) return std::nullopt;
  return ZULPelagonSerializeVellObject(skin);
}
