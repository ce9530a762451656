// The library's digests checked against OpenSSL and the standard check values.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "qel/QelDigest.h"
#include "qel/tests/QelTestSupport.h"

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first and each byte gives two digits, so 0x0f becomes "0f" and leading
    // zeros are kept.
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

using qeltest::Sample;

std::string OpenSslDigest(const EVP_MD* md, const std::vector<unsigned char>& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest size of md, so one helper serves 16, 20 and 32 byte digests.
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out, &len, md, nullptr));
  return Hex(out, len);
}

std::string OpenSslHmac(const EVP_MD* md, const std::vector<unsigned char>& key,
                        const std::vector<unsigned char>& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // data() of an empty vector may be null, which OpenSSL's HMAC interface can take as no key
  // supplied. A valid address with length 0 states an empty key instead.
  static const unsigned char kNone = 0;
  HMAC(md, key.empty() ? &kNone : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out, &len);
  return Hex(out, len);
}

// Runs one digest over data split into pieces of the given sizes (the rest as the last piece).
template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, int),
          void (*Final)(Ctx*, unsigned char*), size_t N>
std::string Pieces(const std::vector<unsigned char>& data, const std::vector<size_t>& cuts) {
  Ctx c;
  Init(&c);
  size_t off = 0;
  for (size_t cut : cuts) {
    // The cut is capped at what is left, so short data leads to zero-length updates, which must
    // not change the digest. With 3 bytes and cuts {10, 64} the updates are 3, 0 and, after the
    // loop, 0 bytes.
    const size_t take = std::min(cut, data.size() - off);
    Update(&c, data.data() + off, static_cast<int>(take));
    off += take;
  }
  Update(&c, data.data() + off, static_cast<int>(data.size() - off));
  unsigned char out[N];
  Final(&c, out);
  return Hex(out, N);
}

// Pieces takes its functions as template arguments, so these wrappers present each Final with the
// exact signature that it names.
void Md5F(_QelMd5Context* c, unsigned char* o) { QelMd5Final(c, o); }
void Sha1F(_QelSha1Context* c, unsigned char* o) { QelSha1Final(c, o); }
void Sha2F(_QelSha2Context* c, unsigned char* o) { QelSha2Final(c, o); }

// Padding adds one byte and an 8-byte length to 64-byte blocks. 55 is the longest input that fits
// one block (55 + 1 + 8 = 64) and 56 spills into a second; 119 and 120 do the same one block
// later.
const size_t kLengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 74, 119, 120, 127, 128, 129, 191, 192,
                           1000, 4096, 100001};

// Each list holds only the leading cuts. In {1, 1, 1, 61, 65} the first four add up to exactly 64,
// so the 65 starts on a block boundary and runs one byte past the next.
const std::vector<std::vector<size_t>> kSplits = {
    {},                   // one piece
    {10, 64},             // a partial piece, then a whole block
    {64, 64},             // whole blocks straight through
    {1, 1, 1, 61, 65},    // the buffer filled byte by byte
    {63, 2, 127, 128},    // around the 128-byte buffer
    {70, 130, 3, 300},
};

}  // namespace

TEST(QelDigest, StandardVectors) {
  // Sized for the largest digest here; the shorter ones fill only the first 16 or 20 bytes, so Hex
  // is told how many to read.
  unsigned char out[32];
  QelMd5("abc", 3, out);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(out, 16));
  QelMd5("", 0, out);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(out, 16));
  QelSha1("abc", 3, out);
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(out, 20));
  _QelSha2Context c;
  QelSha2Init(&c);
  QelSha2Update(&c, "abc", 3);
  QelSha2Final(&c, out);
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hex(out, 32));
  // A second Final gives the same digest.
  unsigned char again[32];
  QelSha2Final(&c, again);
  EXPECT_EQ(Hex(out, 32), Hex(again, 32));
}

TEST(QelDigest, AgreesWithOpenSslForEveryLengthAndSplit) {
  for (size_t n : kLengths) {
    const std::vector<unsigned char> data = Sample(n, static_cast<uint32_t>(n));
    // The references are computed once per length, because no way of splitting the data may change
    // the result.
    const std::string md5 = OpenSslDigest(EVP_md5(), data);
    const std::string sha1 = OpenSslDigest(EVP_sha1(), data);
    const std::string sha256 = OpenSslDigest(EVP_sha256(), data);
    // 20 bytes are enough for the one-shot MD5 and SHA-1 calls. SHA-256 needs 32 and runs only
    // through Pieces, which has its own buffer.
    unsigned char out[20];
    QelMd5(data.data(), static_cast<int>(n), out);
    EXPECT_EQ(md5, Hex(out, 16)) << n;
    QelSha1(data.data(), static_cast<int>(n), out);
    EXPECT_EQ(sha1, Hex(out, 20)) << n;
    for (const auto& split : kSplits) {
      // The extra parentheses stop the macro from splitting its arguments at the commas of the
      // template list.
      EXPECT_EQ(md5, (Pieces<_QelMd5Context, QelMd5Init, QelMd5Update, Md5F, 16>(data, split))) << n;
      EXPECT_EQ(sha1, (Pieces<_QelSha1Context, QelSha1Init, QelSha1Update, Sha1F, 20>(data, split)))
          << n;
      EXPECT_EQ(sha256,
                (Pieces<_QelSha2Context, QelSha2Init, QelSha2Update, Sha2F, 32>(data, split)))
          << n;
    }
  }
}

TEST(QelDigest, HmacsAgreeWithOpenSsl) {
  // Keys up to the 64-byte block are used as they are and longer ones are hashed first, so 63, 64
  // and 65 test both sides of that switch.
  const size_t keyLengths[] = {0, 1, 16, 63, 64, 65, 100};
  const size_t dataLengths[] = {0, 5, 64, 200};
  for (size_t kl : keyLengths) {
    for (size_t dl : dataLengths) {
      SCOPED_TRACE(::testing::Message() << "key " << kl << " data " << dl);
      const std::vector<unsigned char> key = Sample(kl, 7 + static_cast<uint32_t>(kl));
      const std::vector<unsigned char> data = Sample(dl, 99 + static_cast<uint32_t>(dl));
      const int k = static_cast<int>(kl), d = static_cast<int>(dl);
      unsigned char out[32];
      // The library takes the data before the key, while OpenSslHmac takes the key first.
      QelHmacMd5(data.data(), d, key.data(), k, out);
      EXPECT_EQ(OpenSslHmac(EVP_md5(), key, data), Hex(out, 16));
      QelHmacSha1(data.data(), d, key.data(), k, out);
      EXPECT_EQ(OpenSslHmac(EVP_sha1(), key, data), Hex(out, 20));
      QelHmacSha2(data.data(), d, key.data(), k, out);
      EXPECT_EQ(OpenSslHmac(EVP_sha256(), key, data), Hex(out, 32));

      // The streaming form, with the key given again to Final.
      _QelSha2Context c;
      QelHmacSha2Init(&c, key.data(), k);
      // An odd length gives unequal halves: d = 5 is fed as 2 and 3 bytes. With d = 0 both updates
      // are empty.
      QelHmacSha2Update(&c, data.data(), d / 2);
      QelHmacSha2Update(&c, data.data() + d / 2, d - d / 2);
      // The outer hash of HMAC is keyed as well, so Final must get the same key and length as
      // Init.
      QelHmacSha2Final(&c, key.data(), k, out);
      EXPECT_EQ(OpenSslHmac(EVP_sha256(), key, data), Hex(out, 32));
    }
  }
}

// A 100-byte key exceeds the 64-byte block, so HMAC replaces it with its 32-byte SHA-256 digest.
// Passing that digest as the key must therefore give the same result.
TEST(QelDigest, HmacOfALongKeyUsesTheKeysDigest) {
  const std::vector<unsigned char> key = Sample(100, 1);
  const std::vector<unsigned char> data = Sample(33, 2);
  unsigned char keyDigest[32], a[32], b[32];
  _QelSha2Context c;
  QelSha2Init(&c);
  QelSha2Update(&c, key.data(), 100);
  QelSha2Final(&c, keyDigest);
  QelHmacSha2(data.data(), 33, key.data(), 100, a);
  QelHmacSha2(data.data(), 33, keyDigest, 32, b);
  EXPECT_EQ(Hex(a, 32), Hex(b, 32));
  // A negative key length is an empty key.
  QelHmacSha2(data.data(), 33, key.data(), -5, a);
  // The reference is a null key of length 0, while the call above passes a real pointer, so the
  // length alone must make that key empty.
  QelHmacSha2(data.data(), 33, nullptr, 0, b);
  EXPECT_EQ(Hex(a, 32), Hex(b, 32));
}

TEST(QelDigest, Crc32) {
  unsigned int table[256];
  QelCrc32Init(table);
  const z_crc_t* zt = get_crc_table();
  // ASSERT stops at the first wrong entry, since each checksum below depends on this table.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(zt[i], table[i]) << i;
  EXPECT_EQ(0xCBF43926u, QelCrc32("123456789", 9, table));
  // Null data gives 0 even with a length of 9, so the length must not cause a read.
  EXPECT_EQ(0u, QelCrc32(nullptr, 9, table));
  EXPECT_EQ(0u, QelCrc32("", 0, table));
  const std::vector<unsigned char> data = Sample(10000, 5);
  EXPECT_EQ(crc32(0, data.data(), 10000), QelCrc32(data.data(), 10000, table));
  // Every call starts afresh.
  EXPECT_EQ(0xCBF43926u, QelCrc32("123456789", 9, table));
}
