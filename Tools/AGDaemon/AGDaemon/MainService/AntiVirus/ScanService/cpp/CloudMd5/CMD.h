// Incremental message digests: CMD is the interface (Init, Update, Final, then read the digest),
// CMD5 computes MD5 (RFC 1321, 16-byte digest) through the platform's digest service.
#pragma once

#include <cstdint>

struct evp_md_ctx_st;

class CMD {
public:
  virtual ~CMD() = default;
  virtual bool Init() = 0;
  virtual bool Update(const uint8_t* bytes, uint32_t length) = 0;
  virtual bool Final() = 0;
  // The digest; valid after a successful Final.
  virtual const uint8_t* Digest() const = 0;
  virtual unsigned DigestLength() const = 0;
};

class CMD5 : public CMD {
public:
  static constexpr unsigned kDigestLength = 16;

  CMD5();
  ~CMD5() override;
  CMD5(const CMD5&) = delete;
  CMD5& operator=(const CMD5&) = delete;

  bool Init() override;
  bool Update(const uint8_t* bytes, uint32_t length) override;
  bool Final() override;
  const uint8_t* Digest() const override { return digest_; }
  unsigned DigestLength() const override { return kDigestLength; }

private:
  evp_md_ctx_st* ctx_;
  uint8_t digest_[kDigestLength] = {};
};
