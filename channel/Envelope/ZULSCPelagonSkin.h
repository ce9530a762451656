// One response envelope, parsed with the key of the request it answers: the head in clear (flags,
// return code, the sequence number answered), the session grant, and the body (answer and push
// items, the new anti-replay token), SM4-ECB-encrypted unless flag bit 1 is set and
// zlib-compressed unless flag bit 0 is set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/Wire/MZULPelagon.h"
#include "channel/Wire/ZUL_MSecret.h"

class ZULSCPelagonSkin {
 public:
  using Bytes = std::vector<uint8_t>;

  enum class ParseError {
    None,
    Undecodable,  // the skin, its session grant or its body cannot be decoded, decrypted or inflated
    Unprotected,  // the body comes in clear while acceptsUnencrypted is false
  };

  // A parsed response, or nothing (with the reason in *error when given): no data, or data that is
  // not one envelope (its head first, well-formed fields to the end), is Undecodable. A body in
  // clear (flag bit 1) is accepted only when acceptsUnencrypted is true. The skin keeps the key
  // (taken over when the caller hands in a temporary).
  static std::shared_ptr<ZULSCPelagonSkin> pelagonSkinWithEncodeKey(Bytes encodeKey, const Bytes* data,
                                                                    bool acceptsUnencrypted,
                                                                    ParseError* error = nullptr);
  static std::shared_ptr<ZULSCPelagonSkin> pelagonSkinWithEncodeKey(Bytes encodeKey, const Bytes& data,
                                                                    bool acceptsUnencrypted,
                                                                    ParseError* error = nullptr) {
    return pelagonSkinWithEncodeKey(std::move(encodeKey), &data, acceptsUnencrypted, error);
  }

  int32_t refSeqNO() const { return skin_.head.refSeqNo; }
  int32_t retCode() const { return skin_.head.retCode; }
  int32_t flags() const { return skin_.head.flags; }
  const Bytes& encodeKey() const { return encodeKey_; }
  // The body's token (empty without a body).
  const std::string& updatedToken() const {
    static const std::string none;
    return body_ ? body_->token : none;
  }
  // Parsing leaves it empty.
  const std::optional<std::string>& sessionID() const { return sessionID_; }

  // The session grant, or nullptr when the response has none.
  const ZUL_MSecret::SCSecret* getSecret() const { return secret_ ? &*secret_ : nullptr; }
  size_t countOfTessikes() const { return body_ ? body_->tessiks.size() : 0; }
  // Once per item, in wire order, on the skin's own list (the caller keeps the skin alive until the
  // walk returns); *stop = true ends the walk.
  void enumerateTessikesUsingBlock(
      const std::function<void(const MZULPelagon::SCTessik& item, size_t index, bool* stop)>& block) const;

 private:
  ZULSCPelagonSkin() = default;
  // Opens `data` in place (decrypted, when it is sealed) and decodes the body from it.
  bool _decryptVectorData(Bytes& data, MZULPelagon::SCPelagon& body, int32_t flags) const;

  Bytes encodeKey_;
  MZULPelagon::SCPelagonSkin skin_;
  std::optional<ZUL_MSecret::SCSecret> secret_;
  std::optional<MZULPelagon::SCPelagon> body_;
  std::optional<std::string> sessionID_;
};
