/*
 * Enciphers and deciphers byte buffers in two independent ways. The XXTEA path turns the key into
 * four words, treats the whole message as one block of little-endian words, and has an outer layer
 * that appends the plaintext length so that padding can be removed again. The TEA path works on
 * 8-byte blocks, each chained to the block before it, and stores its pad count inside the first
 * block. The QelDes8 members run the XXTEA path in place on their own buffer and adjust its length
 * only on success.
 */
#include "qel/QelCipher.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel/QelDefs.h"
#include "qel/QelDes8.h"
#include "qel/QelDigest.h"
#include "qel/QelEndian.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

using qel_detail::LoadBe32;
using qel_detail::LoadLe32;
using qel_detail::StoreBe32;
using qel_detail::StoreLe32;

inline uint32_t Rotl16(uint32_t v) { return (v << 16) | (v >> 16); }

// The little-endian load fixes the word values on every host, so a message can move between
// machines of different byte order.
void XxteaKey(const unsigned char* key, int keyLen, uint32_t k[4]) {
  unsigned char kb[16];
  MakeMd5HashSizePassword(key, keyLen, kb);
  for (int i = 0; i < 4; ++i) k[i] = LoadLe32(kb + 4 * i);
}

inline uint32_t Mx(uint32_t y, uint32_t z, uint32_t sum, const uint32_t k[4], uint32_t p,
                   uint32_t e) {
  // The index (p & 3) ^ e picks one of the four key words, and e changes with sum, so the same
  // position meets different key words in different rounds.
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void XxteaEncryptWords(uint32_t* v, uint32_t n, const uint32_t k[4]) {
  // The general loop mixes each word with its neighbours and needs at least two; a single word
  // gets four keyed add-and-rotate steps instead. n must not be 0, as 52 / n follows; the callers
  // pass at least 4 bytes.
  if (n == 1) {
    uint32_t x = v[0];
    for (int i = 0; i < 4; ++i) x = (k[i] ^ kDelta) + (Rotl16(x) ^ kDelta);
    v[0] = x;
    return;
  }
  // Short blocks get more rounds: 32 for n = 2, 7 for n = 52, and 6 for anything longer.
  uint32_t rounds = 6 + 52 / n;
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  do {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    uint32_t p;
    for (p = 0; p < n - 1; ++p) {
      const uint32_t y = v[p + 1];
      z = v[p] += Mx(y, z, sum, k, p, e);
    }
    const uint32_t y = v[0];
    // p has left the loop as n - 1, which Mx needs to choose the key word for the last position,
    // whose right neighbour wraps round to v[0].
    z = v[n - 1] += Mx(y, z, sum, k, p, e);
  } while (--rounds);
}

void XxteaDecryptWords(uint32_t* v, uint32_t n, const uint32_t k[4]) {
  if (n == 1) {
    uint32_t x = v[0];
    for (int i = 3; i >= 0; --i) {
      x -= (k[i] ^ kDelta);
      // Undoes Rotl16(x) ^ kDelta. Rotating before the XOR requires the constant to be rotated
      // too, and 0x79B99E37 is kDelta with its halves swapped.
      x = Rotl16(x) ^ 0x79B99E37u;
    }
    v[0] = x;
    return;
  }
  uint32_t rounds = 6 + 52 / n;
  // Starts at the sum of encryption's last round, modulo 2^32, and counts down. The words are
  // likewise visited from last to first, so each Mx sees the neighbour values that encryption
  // used.
  uint32_t sum = rounds * kDelta;
  uint32_t y = v[0];
  do {
    const uint32_t e = (sum >> 2) & 3;
    uint32_t p;
    for (p = n - 1; p > 0; --p) {
      const uint32_t z = v[p - 1];
      y = v[p] -= Mx(y, z, sum, k, p, e);
    }
    const uint32_t z = v[n - 1];
    y = v[0] -= Mx(y, z, sum, k, p, e);
    sum -= kDelta;
  } while (--rounds);
}

// Runs the word cipher over len bytes (a multiple of 4) from src into dst (which may be src).
void XxteaBytes(const unsigned char* src, int len, const unsigned char* key, int keyLen,
                unsigned char* dst, bool encrypt) {
  uint32_t k[4];
  XxteaKey(key, keyLen, k);
  const uint32_t n = static_cast<uint32_t>(len) / 4;
  // Working on a copy lets dst be src and puts no alignment demand on either pointer.
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = LoadLe32(src + 4 * i);
  if (encrypt) {
    XxteaEncryptWords(v.data(), n, k);
  } else {
    XxteaDecryptWords(v.data(), n, k);
  }
  for (uint32_t i = 0; i < n; ++i) StoreLe32(dst + 4 * i, v[i]);
}

void TeaKey(const unsigned char* key, int keyLen, unsigned char out[16]) {
  std::memset(out, 0, 16);
  // Keys longer than 16 bytes are cut here, whereas the XXTEA path hashes them, so the two ciphers
  // use different keys for the same long input.
  if (key && keyLen > 0) std::memcpy(out, key, static_cast<size_t>(keyLen < 16 ? keyLen : 16));
}

// The prefix bytes only need to vary; a linear congruential generator seeded from the plaintext's
// address and a call counter serves.
std::atomic<uint32_t> gTeaCalls{0};

struct Lcg {
  uint32_t s;
  unsigned char Next() {
    s = s * 1103515245u + 12345u;
    return static_cast<unsigned char>(s >> 16);
  }
};

}  // namespace

void MakeMd5HashSizePassword(const void* key, int keyLen, unsigned char out[16]) {
  // Clearing first gives the zero padding for short keys and a defined result for the early
  // return.
  std::memset(out, 0, 16);
  if (!key || keyLen <= 0) return;
  if (keyLen <= 16) {
    std::memcpy(out, key, static_cast<size_t>(keyLen));
  } else {
    QelMd5(key, keyLen, out);
  }
}

int QelTagDataEncrypt(const unsigned char* src, int srcLen, const unsigned char* key, int keyLen,
                      unsigned char* dst, int dstLen) {
  if (!src || srcLen <= 0) return 0;
  if (srcLen > KQelMaxLength) return KQelErrEncryptRoom;
  // Rounds up to whole words: 5 bytes become 8, and 8 stay 8.
  const int m = (srcLen + 3) & ~3;
  if (!dst) return m;
  if (dstLen < m) return KQelErrEncryptRoom;
  if (dst != src) std::memmove(dst, src, static_cast<size_t>(srcLen));
  if (m > srcLen) std::memset(dst + srcLen, 0, static_cast<size_t>(m - srcLen));
  XxteaBytes(dst, m, key, keyLen, dst, true);
  return m;
}

int QelTagDataDecrypt(const unsigned char* src, int srcLen, const unsigned char* key, int keyLen,
                      unsigned char* dst, int dstLen) {
  if (!src || srcLen <= 0) return 0;
  if (srcLen % 4 != 0) return KQelErrDecrypt;
  if (!dst) return srcLen;
  if (dstLen < srcLen) return KQelErrDecrypt;
  // The zero padding added by encryption is not removed at this level; the returned length
  // includes it.
  XxteaBytes(src, srcLen, key, keyLen, dst, false);
  return srcLen;
}

int QelXxteaEncrypt(const unsigned char* src, int srcLen, const unsigned char* key, int keyLen,
                    unsigned char* dst, int dstLen) {
  if (srcLen < 0 || srcLen > KQelMaxLength - 8 || (!src && srcLen > 0)) return KQelErrGeneral;
  // The padded text plus a 4-byte trailer: 5 bytes give 12 (5 text, 3 zeros, 4 length), and an
  // empty text gives 4, which takes the single-word cipher.
  const int m = (srcLen + 7) & ~3;
  if (!dst) return m;
  if (dstLen < m) return KQelErrGeneral;
  // The text must be in place before the padding and trailer are written, since in an in-place
  // call they go directly behind it.
  if (srcLen > 0 && dst != src) std::memmove(dst, src, static_cast<size_t>(srcLen));
  std::memset(dst + srcLen, 0, static_cast<size_t>(m - 4 - srcLen));
  StoreLe32(dst + m - 4, static_cast<uint32_t>(srcLen));
  // m is already a multiple of 4, so no further padding is added and the trailer stays the last
  // word.
  return QelTagDataEncrypt(dst, m, key, keyLen, dst, dstLen);
}

int QelXxteaDecrypt(const unsigned char* src, int srcLen, const unsigned char* key, int keyLen,
                    unsigned char* dst, int dstLen) {
  const int r = QelTagDataDecrypt(src, srcLen, key, keyLen, dst, dstLen);
  if (!dst || r <= 0) return r;
  const auto t = static_cast<int32_t>(LoadLe32(dst + r - 4));
  // The trailer is the check for a wrong key or damaged data. Its upper bound also keeps the
  // terminator below inside the r bytes, at the latest on the trailer's first byte. By this point
  // dst already holds the deciphered bytes, even when the call fails.
  if (t < 0 || t > r - 4) return KQelErrDecrypt;
  dst[t] = 0;
  return t;
}

void QelTeaEncryptECB(const unsigned char in[8], const unsigned char key[16], unsigned char out[8]) {
  uint32_t v0 = LoadBe32(in), v1 = LoadBe32(in + 4);
  const uint32_t k0 = LoadBe32(key), k1 = LoadBe32(key + 4), k2 = LoadBe32(key + 8),
                 k3 = LoadBe32(key + 12);
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    sum += kDelta;
    v0 += ((v1 << 4) + k0) ^ (v1 + sum) ^ ((v1 >> 5) + k1);
    v1 += ((v0 << 4) + k2) ^ (v0 + sum) ^ ((v0 >> 5) + k3);
  }
  StoreBe32(out, v0);
  StoreBe32(out + 4, v1);
}

void QelTeaDecryptECB(const unsigned char in[8], const unsigned char key[16], unsigned char out[8]) {
  uint32_t v0 = LoadBe32(in), v1 = LoadBe32(in + 4);
  const uint32_t k0 = LoadBe32(key), k1 = LoadBe32(key + 4), k2 = LoadBe32(key + 8),
                 k3 = LoadBe32(key + 12);
  uint32_t sum = kDelta * 16u;  // 0xE3779B90
  for (int i = 0; i < 16; ++i) {
    // The exact reverse of an encryption round: v1 is restored first, because its mask was
    // computed from the already updated v0, and sum drops only after both.
    v1 -= ((v0 << 4) + k2) ^ (v0 + sum) ^ ((v0 >> 5) + k3);
    v0 -= ((v1 << 4) + k0) ^ (v1 + sum) ^ ((v1 >> 5) + k1);
    sum -= kDelta;
  }
  StoreBe32(out, v0);
  StoreBe32(out + 4, v1);
}

// Rounds n + 10 up to a multiple of 8, the 10 being one count byte, two random bytes and seven
// zeros: n = 5 gives 16, n = 7 gives 24.
int QelTeaFindEncryptSize(int n) { return (n + 17) & ~7; }

int QelTeaEncrypt(const unsigned char* src, int n, const unsigned char* key, int keyLen,
                  unsigned char* dst, int dstLen) {
  (void)dstLen;
  if (n < 0 || n > KQelMaxLength - 17 || (!src && n > 0) || !dst) return KQelErrGeneral;
  unsigned char k[16];
  TeaKey(key, keyLen, k);
  // p is 0 to 7 and fills the last block: for n = 5, 15 % 8 is 7, so p = 1 and total = 16.
  const int p = (n + 10) % 8 == 0 ? 0 : 8 - (n + 10) % 8;
  const int total = n + p + 10;
  std::vector<unsigned char> plain(static_cast<size_t>(total), 0);
  // Relaxed order is enough, because the counter only has to change between calls and guards no
  // other data.
  Lcg rng{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(src)) ^
          (gTeaCalls.fetch_add(1, std::memory_order_relaxed) * 2654435761u)};
  plain[0] = static_cast<unsigned char>((rng.Next() & 0xF8) | p);
  for (int i = 1; i < 1 + p + 2; ++i) plain[static_cast<size_t>(i)] = rng.Next();
  if (n > 0) std::memcpy(plain.data() + 1 + p + 2, src, static_cast<size_t>(n));
  // The last seven bytes stay zero.

  unsigned char prevC[8] = {0}, prevQ[8] = {0};
  for (int off = 0; off < total; off += 8) {
    unsigned char q[8], c[8];
    // Each block is XORed with the previous ciphertext before the cipher and with the previous
    // cipher input after it; both start as zeros. src was copied into plain beforehand, so dst may
    // overlap it.
    for (int i = 0; i < 8; ++i) q[i] = plain[static_cast<size_t>(off + i)] ^ prevC[i];
    QelTeaEncryptECB(q, k, c);
    for (int i = 0; i < 8; ++i) c[i] ^= prevQ[i];
    std::memcpy(dst + off, c, 8);
    std::memcpy(prevC, c, 8);
    std::memcpy(prevQ, q, 8);
  }
  return total;
}

int QelTeaDecrypt(const unsigned char* src, int len, const unsigned char* key, int keyLen,
                  unsigned char* dst, int dstLen) {
  if (!src || len < 16 || len % 8 != 0) return KQelErrGeneral;
  unsigned char k[16];
  TeaKey(key, keyLen, k);
  std::vector<unsigned char> plain(static_cast<size_t>(len));
  unsigned char q[8];
  // The first block has zero chaining values, so deciphering it alone reveals p, and the plaintext
  // size can be checked before the rest is processed.
  QelTeaDecryptECB(src, k, q);
  const int p = q[0] & 7;
  const int n = len - p - 10;
  // Happens for len = 16 with p = 7, where n would be -1.
  if (n < 0) return KQelErrGeneral;
  // A null dst counts as no room, so it is accepted only for an empty plaintext.
  if (n > (dst ? dstLen : 0)) return KQelErrGeneral;
  std::memcpy(plain.data(), q, 8);
  for (int off = 8; off < len; off += 8) {
    unsigned char x[8];
    // q still holds the previous block's cipher input here; it must be used before the next call
    // overwrites it.
    for (int i = 0; i < 8; ++i) x[i] = src[off + i] ^ q[i];
    QelTeaDecryptECB(x, k, q);
    for (int i = 0; i < 8; ++i) plain[static_cast<size_t>(off + i)] = q[i] ^ src[off - 8 + i];
  }
  for (int i = len - 7; i < len; ++i) {
    if (plain[static_cast<size_t>(i)] != 0) return KQelErrDecrypt;
  }
  if (n > 0) std::memcpy(dst, plain.data() + 1 + p + 2, static_cast<size_t>(n));
  return n;
}

// ---- in-place descriptor members ----

int QelDes8::XXTeaEncryptA(const void* key, int keyLen) {
  unsigned char* p = Ptr();
  if (!p) return KQelErrGeneral;
  // The message grows by 4 to 7 bytes in place, so Capacity() must cover the enlarged size or the
  // call fails with the length unchanged.
  const int r = QelXxteaEncrypt(p, Length(), static_cast<const unsigned char*>(key), keyLen, p,
                                Capacity());
  if (r < 0) return r;
  SetLength(r);
  return KQelErrNone;
}

int QelDes8::XXTeaDecrypt(const void* key, int keyLen) {
  unsigned char* p = Ptr();
  // An empty descriptor without a buffer deciphers successfully to nothing, while XXTeaEncryptA
  // refuses a null buffer whatever its length.
  if (!p) return Length() == 0 ? KQelErrNone : KQelErrGeneral;
  const int r = QelXxteaDecrypt(p, Length(), static_cast<const unsigned char*>(key), keyLen, p,
                                Capacity());
  if (r < 0) return r;
  SetLength(r);
  // Covers the empty input, for which QelXxteaDecrypt returns 0 before writing its own terminator.
  if (r < Capacity()) p[r] = 0;
  return KQelErrNone;
}
