// The server's side of the envelopes, for tests of the channel: a key pair for the server, opening
// a request envelope with the server's private key, and building response envelopes in every
// flag form. Header-only; link channel_envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "channel/SM/ZULSSL.h"
#include "channel/Wire/MZULPelagon.h"
#include "channel/Wire/PelagonHelper.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "channel/Wire/ZUL_MSecret.h"

namespace envelopetest {

using Bytes = std::vector<uint8_t>;

inline std::string hexOf(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The server's SM2 key pair: d (32 bytes) and the public X||Y (64 bytes).
struct ServerKey {
  Bytes d, publicKey;
  static ServerKey make() {
    Bytes pair(96);
    if (zul_sm2_create_key_pair(pair.data()) != 0) throw std::runtime_error("no key pair");
    return {Bytes(pair.begin(), pair.begin() + 32), Bytes(pair.begin() + 32, pair.end())};
  }
  // Puts the public half and a product key on a configuration.
  void configure(ZULPelagonCenterConfiguration& c, const std::string& productKey = "PRODUCTKEY12345678") const {
    c.setSM2PublicKey(hexOf(publicKey));
    c.setProductKey(productKey);
  }
};

// A request as the server sees it.
struct OpenedRequest {
  MZULPelagon::CSPelagonSkin skin;
  std::optional<ZUL_MSecret::CSSecret> secret;
  Bytes key;  // from the key block, or the one given
  MZULPelagon::CSPelagon body;
};

// Opens a request envelope: the key comes from the key block (decrypted with d) or, for a request
// that carries a session id, is the one given. Nothing when any step fails.
inline std::optional<OpenedRequest> openRequest(const Bytes& data, const Bytes& d, const Bytes& sessionKey = {}) {
  OpenedRequest r;
  if (!ZULPelagonDeserializeVellObject(r.skin, data)) return std::nullopt;
  r.key = sessionKey;
  if (!r.skin.secret.empty()) {
    ZUL_MSecret::CSSecret secret;
    if (!ZULPelagonDeserializeVellObject(secret, r.skin.secret)) return std::nullopt;
    if (ZULSM2DecryptEx(secret.encryptedKey, d, &r.key) != 0) return std::nullopt;
    r.secret = secret;
  }
  Bytes compressed, encoded;
  if (ZULSM4DecryptECB(r.skin.body, r.key, &compressed) != 0) return std::nullopt;
  if (!ZULPelagon::PelagonHelper::Decompress(compressed, encoded)) return std::nullopt;
  if (!ZULPelagonDeserializeVellObject(r.body, encoded)) return std::nullopt;
  return r;
}

struct Response {
  int32_t flags = 0;  // bit 0: body not compressed, bit 1: body not encrypted
  int32_t retCode = 0;
  int32_t refSeqNo = 0;
  std::optional<ZUL_MSecret::SCSecret> secret;
  std::optional<MZULPelagon::SCPelagon> body;
};

// The encoded response envelope under the request's key.
inline Bytes buildResponse(const Response& r, const Bytes& key) {
  MZULPelagon::SCPelagonSkin skin;
  skin.head.flags = r.flags;
  skin.head.retCode = r.retCode;
  skin.head.refSeqNo = r.refSeqNo;
  if (r.secret) ZULPelagonSerializeVellObject(*r.secret, skin.secret);
  if (r.body) {
    Bytes data;
    ZULPelagonSerializeVellObject(*r.body, data);
    if (!(r.flags & MZULPelagon::kSCFlagNotCompressed)) {
      Bytes packed;
      ZULPelagon::PelagonHelper::Compress(data, packed);
      data = std::move(packed);
    }
    if (!(r.flags & MZULPelagon::kSCFlagNotEncrypted)) {
      Bytes encrypted;
      ZULSM4EncryptECB(data, key, &encrypted);
      data = std::move(encrypted);
    }
    skin.body = std::move(data);
  }
  Bytes out;
  ZULPelagonSerializeVellObject(skin, out);
  return out;
}

// An answer item: command + 10000, the item's sequence number, the codes and the body.
inline MZULPelagon::SCTessik answerTo(const MZULPelagon::CSTessik& item, Bytes body = {}, int32_t accessCode = 0,
                                      int32_t businessCode = 0) {
  MZULPelagon::SCTessik a;
  a.cmd = item.cmd + 10000;
  a.seqNo = item.seqNo;
  a.accessCode = accessCode;
  a.businessCode = businessCode;
  a.body = std::move(body);
  return a;
}

}  // namespace envelopetest
