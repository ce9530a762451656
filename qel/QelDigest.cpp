/*
 * Computes MD5, SHA-1 and SHA-256 digests, HMACs over them and a table-driven CRC-32. Each hash
 * keeps its progress in a context that must pass through Init, then Updates, then Final, and its
 * transform folds 64-byte blocks into the state words. SHA-1 and SHA-256 share templates for
 * collecting, padding and output, while MD5 gathers input in a 128-byte buffer of its own. The
 * Hash template combines the three steps of one function into its one-shot and HMAC forms, to
 * which the public HMAC functions forward.
 */
#include "qel/QelDigest.h"

#include <cstring>

#include "qel/QelEndian.h"

namespace {

// n must stay between 1 and 31, because a shift by 32 is undefined; the callers pass constants
// from 1 to 30.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

using qel_detail::LoadBe32;
using qel_detail::LoadLe32;
using qel_detail::StoreBe32;
using qel_detail::StoreLe32;

// ---- MD5 ----

constexpr uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// One row for each round of 16 steps; within a round the same four rotations repeat.
constexpr int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Folds one 64-byte block into st and touches nothing else, so QelMd5Final can run it over padding
// without changing the byte count.
void Md5Transform(uint32_t st[4], const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round reads the 16 words in another order. Step 16 gives 81 & 15 = 1, and the next
      // steps give 6, 11 and 0.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The old d has to be kept, since it becomes the new a after d has been overwritten.
    const uint32_t tmp = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kMd5T[i] + x[g], kMd5S[i]);
    a = tmp;
  }
  // Adding to the previous state, instead of replacing it, chains each block to those before it.
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

// Keeps a 64-bit byte count in two words. A sum below the old low word means it wrapped:
// 0xFFFFFFC0 + 0x80 gives 0x40, so one is carried into count[1].
void Md5AddCount(_QelMd5Context* ctx, uint32_t bytes) {
  const uint32_t old = ctx->count[0];
  ctx->count[0] += bytes;
  if (ctx->count[0] < old) ++ctx->count[1];
}

// ---- SHA-1 ----

void Sha1ProcessMessageBlock(_QelSha1Context* ctx) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe32(ctx->block + 4 * t);
  // Stretches the 16 message words to 80; each new word depends on four earlier ones, so t must
  // run upwards.
  for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3],
           e = ctx->state[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // Computed from all five old values before the shifts below overwrite them.
    const uint32_t tmp = Rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = tmp;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  // The next byte starts a new block. ShaPadMessage also relies on this when its padding runs into
  // a second block.
  ctx->blockIndex = 0;
}

// ---- SHA-256 ----

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void SHA224_256ProcessMessageBlock(_QelSha2Context* ctx) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe32(ctx->block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    // Sums wrap modulo 2^32 by design, as unsigned arithmetic guarantees.
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3],
           e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t S1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + S1 + ch + kSha256K[t] + w[t];
    const uint32_t S0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = S0 + maj;
    // The values move down from h to a, so that each one is read before it is overwritten; e must
    // take the old d before d takes c.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  ctx->state[5] += f;
  ctx->state[6] += g;
  ctx->state[7] += h;
  ctx->blockIndex = 0;
}

// The byte-at-a-time collection and the message end shared by SHA-1 and SHA-256.
// The message state of SHA-1 and SHA-256 before the first byte.
template <typename Ctx>
void ShaReset(Ctx* ctx) {
  ctx->lengthLow = 0;
  ctx->lengthHigh = 0;
  ctx->blockIndex = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
  // Clearing this flag reopens the context: after Final, ShaUpdate ignores input until Init has
  // run again.
  ctx->computed = 0;
  ctx->corrupted = 0;
}

// Process is the block transform, fixed at compile time. It runs as soon as a block is full, so
// blockIndex lies between 0 and 63 whenever a call returns. Null data or a length of zero or less
// changes nothing.
template <typename Ctx, void (*Process)(Ctx*)>
void ShaUpdate(Ctx* ctx, const void* data, int len) {
  if (!data || len <= 0) return;
  if (ctx->computed || ctx->corrupted) return;
  const auto* p = static_cast<const unsigned char*>(data);
  for (int i = 0; i < len && !ctx->corrupted; ++i) {
    ctx->block[ctx->blockIndex++] = p[i];
    ctx->lengthLow += 8;
    // The bit count grows by 8 and 2^32 is a multiple of 8, so the low word wraps to exactly 0,
    // first after 2^29 bytes. Testing for zero therefore catches every carry.
    if (ctx->lengthLow == 0) {
      ++ctx->lengthHigh;
      if (ctx->lengthHigh == 0) ctx->corrupted = 1;
    }
    if (ctx->blockIndex == 64) Process(ctx);
  }
}

template <typename Ctx, void (*Process)(Ctx*)>
void ShaPadMessage(Ctx* ctx) {
  // The 0x80 mark and the 8 length bytes need 9 free bytes, so 55 message bytes still fit one
  // block and 56 do not. With 60, the mark goes to byte 60, zeros fill 61 to 63, and the length
  // lands in a second block.
  if (ctx->blockIndex > 55) {
    ctx->block[ctx->blockIndex++] = 0x80;
    while (ctx->blockIndex < 64) ctx->block[ctx->blockIndex++] = 0;
    // Process sets blockIndex back to 0, so the loop after it fills the second block from its
    // start.
    Process(ctx);
    while (ctx->blockIndex < 56) ctx->block[ctx->blockIndex++] = 0;
  } else {
    ctx->block[ctx->blockIndex++] = 0x80;
    while (ctx->blockIndex < 56) ctx->block[ctx->blockIndex++] = 0;
  }
  // The length is big-endian with the high word first; a message of 3 bytes stores 24 in the last
  // word.
  StoreBe32(ctx->block + 56, ctx->lengthHigh);
  StoreBe32(ctx->block + 60, ctx->lengthLow);
  Process(ctx);
}

// Only the first call pads and transforms; computed makes later calls just write the finished
// state again. Words is the number of state words written: 5 give 20 bytes, 8 give 32.
template <typename Ctx, void (*Process)(Ctx*), int Words>
void ShaFinal(Ctx* ctx, unsigned char* out) {
  if (!ctx->computed) {
    ShaPadMessage<Ctx, Process>(ctx);
    // Removes the last message bytes and the length from the context; the state stays, as repeated
    // calls need it.
    std::memset(ctx->block, 0, sizeof ctx->block);
    ctx->lengthLow = 0;
    ctx->lengthHigh = 0;
    ctx->computed = 1;
  }
  for (int i = 0; i < Words; ++i) StoreBe32(out + 4 * i, ctx->state[i]);
}

// ---- one hash function: its context, digest length and steps; the one-shot form and HMAC ----

template <typename Ctx, int DigestLen, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, int),
          void (*Final)(Ctx*, unsigned char*)>
struct Hash {
  // Null or empty data gives the digest of the empty message, because Update ignores it. out is
  // written last, after data has been read.
  static void OneShot(const void* data, int len, unsigned char* out) {
    Ctx c;
    Init(&c);
    Update(&c, data, len);
    Final(&c, out);
  }

  // The 64-byte key block: the key (hashed first when longer than 64 bytes), then zeros; each byte
  // xor pad.
  static void KeyBlock(const void* key, int keyLen, unsigned char pad, unsigned char block[64]) {
    // Zeroing first supplies the padding after a short key or a digest; a 20-byte SHA-1 digest
    // leaves 44 zero bytes.
    std::memset(block, 0, 64);
    if (key && keyLen > 0) {
      if (keyLen > 64) {
        OneShot(key, keyLen, block);
      } else {
        std::memcpy(block, key, static_cast<size_t>(keyLen));
      }
    }
    // Covers the padding too, so bytes past the key end up equal to pad.
    for (int i = 0; i < 64; ++i) block[i] ^= pad;
  }

  // Leaves ctx with the inner key block already hashed, so the message can follow through the
  // plain Update.
  static void HmacInit(Ctx* ctx, const void* key, int keyLen) {
    unsigned char block[64];
    KeyBlock(key, keyLen, 0x36, block);
    Init(ctx);
    Update(ctx, block, 64);
  }

  // Ends the inner hash, then reuses ctx for the outer one over the second key block and the inner
  // digest. The key must be the one given to HmacInit, since the context does not keep it.
  static void HmacFinal(Ctx* ctx, const void* key, int keyLen, unsigned char* out) {
    unsigned char inner[DigestLen];
    Final(ctx, inner);
    unsigned char block[64];
    KeyBlock(key, keyLen, 0x5C, block);
    // Needed before more input: the SHA contexts refuse it once Final has run, and MD5 would carry
    // on from the finished state.
    Init(ctx);
    Update(ctx, block, 64);
    Update(ctx, inner, DigestLen);
    Final(ctx, out);
  }

  static void Hmac(const void* data, int len, const void* key, int keyLen, unsigned char* out) {
    Ctx c;
    HmacInit(&c, key, keyLen);
    Update(&c, data, len);
    HmacFinal(&c, key, keyLen, out);
  }
};

using Md5 = Hash<_QelMd5Context, 16, QelMd5Init, QelMd5Update, QelMd5Final>;
using Sha1 = Hash<_QelSha1Context, 20, QelSha1Init, QelSha1Update, QelSha1Final>;
using Sha2 = Hash<_QelSha2Context, 32, QelSha2Init, QelSha2Update, QelSha2Final>;

}  // namespace

// ---- MD5 ----

void QelMd5Init(_QelMd5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  // The buffer needs no clearing, since only its first bufferLength bytes are ever read.
  ctx->bufferLength = 0;
}

// Ignores the buffer, so bytes waiting there must be hashed first to keep the message order. Bytes
// are counted here when hashed; buffered ones are not yet in count.
void QelMd5HashBlock(_QelMd5Context* ctx, const unsigned char* data, int blocks) {
  for (int i = 0; i < blocks; ++i) Md5Transform(ctx->state, data + 64 * i);
  if (blocks > 0) Md5AddCount(ctx, static_cast<uint32_t>(blocks) * 64u);
}

void QelMd5Update(_QelMd5Context* ctx, const void* data, int len) {
  if (!data || len <= 0) return;
  const auto* p = static_cast<const unsigned char*>(data);
  // With nothing waiting, whole blocks need no copy.
  if (ctx->bufferLength == 0 && len % 64 == 0) {
    QelMd5HashBlock(ctx, p, len / 64);
    return;
  }
  // Top the buffer up to at most 128 bytes and hash its whole blocks once it holds more than 64.
  int take = 128 - static_cast<int>(ctx->bufferLength);
  if (take > len) take = len;
  std::memcpy(ctx->buffer + ctx->bufferLength, p, static_cast<size_t>(take));
  ctx->bufferLength += static_cast<uint32_t>(take);
  p += take;
  len -= take;
  // A buffer of exactly 64 bytes is left waiting, so between calls it holds 0 to 64. For 200 bytes
  // into an empty buffer, 128 are copied and hashed as two blocks, 64 are hashed directly and 8
  // stay buffered.
  if (ctx->bufferLength > 64) {
    const int blocks = static_cast<int>(ctx->bufferLength / 64);
    QelMd5HashBlock(ctx, ctx->buffer, blocks);
    const uint32_t rest = ctx->bufferLength - static_cast<uint32_t>(blocks) * 64u;
    std::memmove(ctx->buffer, ctx->buffer + blocks * 64, rest);
    ctx->bufferLength = rest;
  }
  // Whole blocks of the rest straight from the caller's memory.
  if (len > 64) {
    // Input is left over here only if the buffer was filled to 128 and hashed completely, so these
    // blocks cannot overtake buffered bytes.
    const int blocks = len / 64;
    QelMd5HashBlock(ctx, p, blocks);
    p += blocks * 64;
    len -= blocks * 64;
  }
  if (len > 0) {
    std::memcpy(ctx->buffer + ctx->bufferLength, p, static_cast<size_t>(len));
    ctx->bufferLength += static_cast<uint32_t>(len);
  }
}

void QelMd5Final(_QelMd5Context* ctx, unsigned char out[16]) {
  // Adds the bytes that QelMd5HashBlock has not counted, before any padding joins them.
  Md5AddCount(ctx, ctx->bufferLength);
  const uint32_t bitsLow = ctx->count[0] << 3;
  // Turns bytes into bits across both words: the top three bits of the low word move up, so
  // 0x20000000 bytes give low 0 and high 1.
  const uint32_t bitsHigh = (ctx->count[1] << 3) | (ctx->count[0] >> 29);
  uint32_t n = ctx->bufferLength;
  // end is where the 8 length bytes go. With 55 bytes waiting, the mark fills byte 55 and one
  // block is enough; with 56 to 64, the padding runs to 120 and makes two blocks.
  const uint32_t end = n < 56 ? 56 : 120;
  ctx->buffer[n++] = 0x80;
  while (n < end) ctx->buffer[n++] = 0;
  // Little-endian with the low word first, the reverse of the SHA padding.
  StoreLe32(ctx->buffer + end, bitsLow);
  StoreLe32(ctx->buffer + end + 4, bitsHigh);
  const int blocks = static_cast<int>((end + 8) / 64);
  for (int i = 0; i < blocks; ++i) Md5Transform(ctx->state, ctx->buffer + 64 * i);
  // State and count keep their final values, so a new message needs QelMd5Init.
  ctx->bufferLength = 0;
  for (int i = 0; i < 4; ++i) StoreLe32(out + 4 * i, ctx->state[i]);
}

void QelMd5(const void* data, int len, unsigned char out[16]) { Md5::OneShot(data, len, out); }

// ---- SHA-1 ----

void QelSha1Init(_QelSha1Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ShaReset(ctx);
}

void QelSha1Update(_QelSha1Context* ctx, const void* data, int len) {
  ShaUpdate<_QelSha1Context, Sha1ProcessMessageBlock>(ctx, data, len);
}

void QelSha1Final(_QelSha1Context* ctx, unsigned char out[20]) {
  ShaFinal<_QelSha1Context, Sha1ProcessMessageBlock, 5>(ctx, out);
}

void QelSha1(const void* data, int len, unsigned char out[20]) { Sha1::OneShot(data, len, out); }

// ---- SHA-256 ----

void QelSha2Init(_QelSha2Context* ctx) {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx->state, kInit, sizeof kInit);
  ShaReset(ctx);
}

void QelSha2Update(_QelSha2Context* ctx, const void* data, int len) {
  ShaUpdate<_QelSha2Context, SHA224_256ProcessMessageBlock>(ctx, data, len);
}

void QelSha2Final(_QelSha2Context* ctx, unsigned char out[32]) {
  ShaFinal<_QelSha2Context, SHA224_256ProcessMessageBlock, 8>(ctx, out);
}

// ---- HMAC ----

void QelHmacMd5Init(_QelMd5Context* ctx, const void* key, int keyLen) {
  Md5::HmacInit(ctx, key, keyLen);
}
// The inner hash was started by Init, so message bytes go in just as for a plain digest.
void QelHmacMd5Update(_QelMd5Context* ctx, const void* data, int len) {
  QelMd5Update(ctx, data, len);
}
void QelHmacMd5Final(_QelMd5Context* ctx, const void* key, int keyLen, unsigned char out[16]) {
  Md5::HmacFinal(ctx, key, keyLen, out);
}
// out is written only after data and key have been read for the last time, so it may overlap
// either.
void QelHmacMd5(const void* data, int len, const void* key, int keyLen, unsigned char out[16]) {
  Md5::Hmac(data, len, key, keyLen, out);
}

void QelHmacSha1Init(_QelSha1Context* ctx, const void* key, int keyLen) {
  Sha1::HmacInit(ctx, key, keyLen);
}
void QelHmacSha1Update(_QelSha1Context* ctx, const void* data, int len) {
  QelSha1Update(ctx, data, len);
}
void QelHmacSha1Final(_QelSha1Context* ctx, const void* key, int keyLen, unsigned char out[20]) {
  Sha1::HmacFinal(ctx, key, keyLen, out);
}
void QelHmacSha1(const void* data, int len, const void* key, int keyLen, unsigned char out[20]) {
  Sha1::Hmac(data, len, key, keyLen, out);
}

void QelHmacSha2Init(_QelSha2Context* ctx, const void* key, int keyLen) {
  Sha2::HmacInit(ctx, key, keyLen);
}
void QelHmacSha2Update(_QelSha2Context* ctx, const void* data, int len) {
  QelSha2Update(ctx, data, len);
}
void QelHmacSha2Final(_QelSha2Context* ctx, const void* key, int keyLen, unsigned char out[32]) {
  Sha2::HmacFinal(ctx, key, keyLen, out);
}
void QelHmacSha2(const void* data, int len, const void* key, int keyLen, unsigned char out[32]) {
  Sha2::Hmac(data, len, key, keyLen, out);
}

// ---- CRC-32 ----

namespace {
// Mirrors the low bits of v: with 8 bits, 1 becomes 0x80.
uint32_t Reflect(uint32_t v, int bits) {
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i) {
    if (v & (1u << i)) r |= 1u << (bits - 1 - i);
  }
  return r;
}
}  // namespace

// Works out each entry with the most significant bit first, then mirrors it for the right-shifting
// loop of QelCrc32. Entry 128 starts as 0x01000000, reaches 0x80000000 after seven shifts, takes
// the polynomial on the eighth and is mirrored to 0xEDB88320.
void QelCrc32Init(unsigned int table[256]) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = Reflect(i, 8) << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    table[i] = Reflect(c, 32);
  }
}

// The table must have been filled by QelCrc32Init. A length of zero or less returns 0, the inverse
// of the all-ones start value.
unsigned int QelCrc32(const void* data, int len, const unsigned int* table) {
  if (!data || !table) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  // The low byte of the register combined with the data byte picks the entry; the other 24 bits
  // move down.
  for (int i = 0; i < len; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
  return ~crc;
}
