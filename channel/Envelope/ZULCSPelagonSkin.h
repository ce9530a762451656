// One request envelope: the head in clear (session id, signature), the key block while no session
// is held, and the body (common header, command items, nonce, token, timestamp), encoded,
// compressed with zlib and encrypted with SM4-ECB under the session key. Belongs to the one task
// that built it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/Wire/MZULPelagon.h"
#include "channel/Wire/ZUL_MSecret.h"

class ZULCSPelagonSkin {
 public:
  using Bytes = std::vector<uint8_t>;

  // A new envelope: head fields 0 = 21, 2 = 0, 3 = "", 4 = 2, 5 = 6 = 0, 7 = ""; the common
  // header's network kind and subtype from the packet helper.
  static std::unique_ptr<ZULCSPelagonSkin> pelagonSkin() { return std::make_unique<ZULCSPelagonSkin>(); }
  ZULCSPelagonSkin();

  // Each setter stores its value and writes its wire fields.
  void setSeqNo(int32_t seqNo);                     // head 5 and body 0
  void setBuildNumber(const std::string& number);   // header 5 = its integer value
  void setGUID(std::string guid);                   // header 2, when not empty
  void setVIDTicket(const std::string& ticket);     // header 10 = {2, ticket}, when not empty
  void setAccountID(int64_t accountID);             // header 7, when it changes
  void setSessionID(const std::optional<std::string>& sessionID);  // head 1 and header 4
  void setSecret(const ZUL_MSecret::CSSecret& secret);             // a copy becomes the key block
  void setTimestamp(int64_t milliseconds);          // body 6
  void setNonce(std::optional<std::string> nonce);  // body 4
  void setToken(std::optional<std::string> token);  // body 5
  void setEncodeKey(const Bytes& key);              // the key toData uses; no wire field

  int32_t seqNo() const { return seqNo_; }
  const std::string& buildNumber() const { return buildNumber_; }
  const std::string& GUID() const { return guid_; }
  const std::string& VIDTicket() const { return vidTicket_; }
  int64_t accountID() const { return accountID_; }
  const Bytes& encodeKey() const { return encodeKey_; }
  const std::optional<std::string>& sessionID() const { return sessionID_; }
  int64_t timestamp() const { return timestamp_; }
  const std::optional<std::string>& nonce() const { return nonce_; }
  const std::optional<std::string>& token() const { return token_; }
  bool hasSecret() const { return secret_ != nullptr; }

  // Appends a copy of the item to the body.
  void addTessik(const MZULPelagon::CSTessik& item);
  const MZULPelagon::CSPelagon& pelagon() const { return body_; }
  const MZULPelagon::CSPelagonSkin& skin() const { return skin_; }

  // The encoded envelope, or nothing when a step fails. It is refused, too, when it would carry
  // neither a session id nor a key block (the server could not learn the key) or no signature.
  std::optional<Bytes> toData() const;

 private:
  // Compresses, encrypts and signs the encoded body into the skin.
  bool _encryptPelagon(const MZULPelagon::CSPelagon& body, MZULPelagon::CSPelagonSkin& skin) const;

  // Held in the envelope itself: one allocation for the whole envelope, not one for each part.
  MZULPelagon::CSPelagonSkin skin_;
  std::unique_ptr<ZUL_MSecret::CSSecret> secret_;
  MZULPelagon::CSPelagon body_;
  int32_t seqNo_ = 0;
  std::string buildNumber_;
  std::string guid_;
  std::string vidTicket_;
  int64_t accountID_ = 0;
  Bytes encodeKey_;
  std::optional<std::string> sessionID_;
  int64_t timestamp_ = 0;
  std::optional<std::string> nonce_;
  std::optional<std::string> token_;
};
