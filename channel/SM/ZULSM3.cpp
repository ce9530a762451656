#include "channel/SM/ZULSM3.h"

#include "channel/SM/ZULBufferPrivate.h"
#include "channel/SM/ZULSSLError.h"
#include "channel/SM/ZULSM3Variants.h"

#include <array>
#include <cstring>

namespace {

constexpr uint32_t rotl(uint32_t x, unsigned n) {
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

constexpr uint32_t P0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
constexpr uint32_t P1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

// T_j rotated left by j, precomputed for the 64 rounds.
constexpr std::array<uint32_t, 64> kRoundConstants = [] {
    std::array<uint32_t, 64> t{};
    for (unsigned j = 0; j < 64; ++j) t[j] = rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j);
    return t;
}();

constexpr uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

}  // namespace

// One round, written so that the eight working words never move: the caller rotates the roles
// of the arguments from round to round instead. The sums are grouped so that E, the last word to
// be ready (it comes out of the previous round's P0), enters them last. Wj is the message word of
// the round, Wj4 the word four places on (the round uses both, and their xor).
// E is the end of the chain that bounds the rounds' speed (E, ss1, tt2, P0, the next E): the empty
// asm keeps rotl(A, 12) + T_j a value of its own, so that E joins it by one plain addition; left to
// itself the compiler sums the three in one three-operand lea, which takes two cycles instead of one.
#define ZUL_SM3_ROUND(A, B, C, D, E, F, G, H, FF, GG, Wj, Wj4, j)  \
    do {                                                           \
        uint32_t a12 = rotl(A, 12);                                \
        uint32_t a12k = a12 + kRoundConstants[j];                  \
        __asm__("" : "+r"(a12k));                                  \
        uint32_t ss1 = rotl(E + a12k, 7);                          \
        uint32_t ss2 = ss1 ^ a12;                                  \
        uint32_t tt1 = (FF(A, B, C) + (D + ((Wj) ^ (Wj4)))) + ss2; \
        uint32_t tt2 = (GG(E, F, G) + (H + (Wj))) + ss1;           \
        B = rotl(B, 9);                                            \
        D = tt1;                                                   \
        F = rotl(F, 19);                                           \
        H = P0(tt2);                                               \
    } while (0)

#define ZUL_SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define ZUL_SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
// The majority, as a sum of two halves that share no bit, so that it adds into tt1 in any order.
#define ZUL_SM3_FF1(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define ZUL_SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

namespace {

// The message words live in a window of sixteen, W[k] at w[k % 16]: round j needs W[j] and
// W[j + 4], and W[j + 4] is expanded from W[j - 12 .. j + 1], which the window still holds, into
// the place of W[j - 12]. Expanding as the rounds go keeps the window in registers instead of a
// table of 68 words written and read back.
inline uint32_t expandInto(uint32_t* w, unsigned k) {
    uint32_t x = P1(w[k & 15] ^ w[(k + 7) & 15] ^ rotl(w[(k + 13) & 15], 15)) ^ rotl(w[(k + 3) & 15], 7) ^ w[(k + 10) & 15];
    w[k & 15] = x;
    return x;
}

// The block function's body, for each of blocks blocks. It is compiled twice (below): for the
// baseline instruction set, and with BMI2 for the processors that have it, whose rotations (rorx)
// leave their source in place and so save the register copy that nearly every rotation of the
// rounds and the expansion needs otherwise (a core that shares its front end with a busy sibling
// thread runs out of instruction slots before the chain above is the limit).
[[gnu::always_inline]] inline void compressBlocks(uint32_t digest[8], const unsigned char* block, size_t blocks) {
    for (; blocks > 0; --blocks, block += ZUL_SM3_BLOCK_SIZE) {
        uint32_t w[16];
        for (int j = 0; j < 16; ++j) w[j] = zul::loadBE32(block + 4 * j);
        uint32_t A = digest[0], B = digest[1], C = digest[2], D = digest[3];
        uint32_t E = digest[4], F = digest[5], G = digest[6], H = digest[7];
        // Rounds 0-11 find W[j + 4] in the block itself.
#pragma GCC unroll 3
        for (unsigned j = 0; j < 12; j += 4) {
            ZUL_SM3_ROUND(A, B, C, D, E, F, G, H, ZUL_SM3_FF0, ZUL_SM3_GG0, w[j], w[j + 4], j);
            ZUL_SM3_ROUND(D, A, B, C, H, E, F, G, ZUL_SM3_FF0, ZUL_SM3_GG0, w[j + 1], w[j + 5], j + 1);
            ZUL_SM3_ROUND(C, D, A, B, G, H, E, F, ZUL_SM3_FF0, ZUL_SM3_GG0, w[j + 2], w[j + 6], j + 2);
            ZUL_SM3_ROUND(B, C, D, A, F, G, H, E, ZUL_SM3_FF0, ZUL_SM3_GG0, w[j + 3], w[j + 7], j + 3);
        }
        {
            constexpr unsigned j = 12;
            uint32_t w0 = w[12];
            ZUL_SM3_ROUND(A, B, C, D, E, F, G, H, ZUL_SM3_FF0, ZUL_SM3_GG0, w0, expandInto(w, 16), j);
            uint32_t w1 = w[13];
            ZUL_SM3_ROUND(D, A, B, C, H, E, F, G, ZUL_SM3_FF0, ZUL_SM3_GG0, w1, expandInto(w, 17), j + 1);
            uint32_t w2 = w[14];
            ZUL_SM3_ROUND(C, D, A, B, G, H, E, F, ZUL_SM3_FF0, ZUL_SM3_GG0, w2, expandInto(w, 18), j + 2);
            uint32_t w3 = w[15];
            ZUL_SM3_ROUND(B, C, D, A, F, G, H, E, ZUL_SM3_FF0, ZUL_SM3_GG0, w3, expandInto(w, 19), j + 3);
        }
#pragma GCC unroll 12
        for (unsigned j = 16; j < 64; j += 4) {
            // W[j + 4] takes the place of W[j - 12], which no later round needs.
            uint32_t w0 = w[j & 15];
            ZUL_SM3_ROUND(A, B, C, D, E, F, G, H, ZUL_SM3_FF1, ZUL_SM3_GG1, w0, expandInto(w, j + 4), j);
            uint32_t w1 = w[(j + 1) & 15];
            ZUL_SM3_ROUND(D, A, B, C, H, E, F, G, ZUL_SM3_FF1, ZUL_SM3_GG1, w1, expandInto(w, j + 5), j + 1);
            uint32_t w2 = w[(j + 2) & 15];
            ZUL_SM3_ROUND(C, D, A, B, G, H, E, F, ZUL_SM3_FF1, ZUL_SM3_GG1, w2, expandInto(w, j + 6), j + 2);
            uint32_t w3 = w[(j + 3) & 15];
            ZUL_SM3_ROUND(B, C, D, A, F, G, H, E, ZUL_SM3_FF1, ZUL_SM3_GG1, w3, expandInto(w, j + 7), j + 3);
        }
        digest[0] ^= A; digest[1] ^= B; digest[2] ^= C; digest[3] ^= D;
        digest[4] ^= E; digest[5] ^= F; digest[6] ^= G; digest[7] ^= H;
    }
}

}  // namespace

void zul::sm3CompressBaseline(uint32_t digest[8], const unsigned char* blocks, size_t count) {
    compressBlocks(digest, blocks, count);
}

[[gnu::target("bmi2")]] void zul::sm3CompressBmi2(uint32_t digest[8], const unsigned char* blocks, size_t count) {
    compressBlocks(digest, blocks, count);
}

bool zul::sm3HasBmi2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2");
}

namespace {

using CompressFn = void (*)(uint32_t*, const unsigned char*, size_t);

// The variant for this processor, chosen on first use.
CompressFn compressor() {
    static const CompressFn chosen = zul::sm3HasBmi2() ? zul::sm3CompressBmi2 : zul::sm3CompressBaseline;
    return chosen;
}

}  // namespace

extern "C" void zul_sm3_compress(uint32_t digest[8], const unsigned char block[64]) {
    compressor()(digest, block, 1);
}

extern "C" int zul_sm3_init(zul_sm3_ctx_t* ctx) {
    if (ctx == nullptr) return ZUL_ERR_MISSING_INPUT;
    std::memcpy(ctx->digest, kIV, sizeof kIV);
    ctx->nblocks = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
    ctx->num = 0;
    return ZUL_OK;
}

extern "C" int zul_sm3_update(zul_sm3_ctx_t* ctx, const unsigned char* data, size_t length) {
    if (ctx == nullptr || (data == nullptr && length > 0)) return ZUL_ERR_MISSING_INPUT;
    if (ctx->num >= ZUL_SM3_BLOCK_SIZE) return ZUL_ERR_MISSING_INPUT;  // not an initialised context
    if (length == 0) return ZUL_OK;
    if (ctx->num > 0) {
        size_t take = ZUL_SM3_BLOCK_SIZE - ctx->num;
        if (length < take) {
            std::memcpy(ctx->block + ctx->num, data, length);
            ctx->num += length;
            return ZUL_OK;
        }
        std::memcpy(ctx->block + ctx->num, data, take);
        zul_sm3_compress(ctx->digest, ctx->block);
        ctx->nblocks++;
        data += take;
        length -= take;
        ctx->num = 0;
    }
    if (size_t blocks = length / ZUL_SM3_BLOCK_SIZE; blocks > 0) {
        compressor()(ctx->digest, data, blocks);
        ctx->nblocks += blocks;
        data += blocks * ZUL_SM3_BLOCK_SIZE;
        length -= blocks * ZUL_SM3_BLOCK_SIZE;
    }
    if (length > 0) std::memcpy(ctx->block, data, length);
    ctx->num = length;
    return ZUL_OK;
}

extern "C" int zul_sm3_final(zul_sm3_ctx_t* ctx, unsigned char digest[32]) {
    if (ctx == nullptr || digest == nullptr || ctx->num >= ZUL_SM3_BLOCK_SIZE) return ZUL_ERR_MISSING_INPUT;
    uint64_t bits = (ctx->nblocks << 9) + (uint64_t(ctx->num) << 3);
    ctx->block[ctx->num] = 0x80;
    if (ctx->num + 1 <= 56) {
        std::memset(ctx->block + ctx->num + 1, 0, 56 - ctx->num - 1);
    } else {
        std::memset(ctx->block + ctx->num + 1, 0, ZUL_SM3_BLOCK_SIZE - ctx->num - 1);
        zul_sm3_compress(ctx->digest, ctx->block);
        std::memset(ctx->block, 0, 56);
    }
    zul::storeBE32(ctx->block + 56, static_cast<uint32_t>(bits >> 32));
    zul::storeBE32(ctx->block + 60, static_cast<uint32_t>(bits));
    zul_sm3_compress(ctx->digest, ctx->block);
    for (int i = 0; i < 8; ++i) zul::storeBE32(digest + 4 * i, ctx->digest[i]);
    return ZUL_OK;
}

extern "C" int zul_sm3_hmac_init(zul_sm3_hmac_ctx_t* ctx, const unsigned char* key, size_t keyLength) {
    if (ctx == nullptr || (key == nullptr && keyLength > 0)) return ZUL_ERR_MISSING_INPUT;
    std::memset(ctx->key, 0, sizeof ctx->key);
    if (keyLength > ZUL_SM3_BLOCK_SIZE) {
        zul_sm3_init(&ctx->sm3_ctx);
        zul_sm3_update(&ctx->sm3_ctx, key, keyLength);
        zul_sm3_final(&ctx->sm3_ctx, ctx->key);
    } else if (keyLength > 0) {
        std::memcpy(ctx->key, key, keyLength);
    }
    unsigned char pad[ZUL_SM3_BLOCK_SIZE];
    for (int i = 0; i < ZUL_SM3_BLOCK_SIZE; ++i) pad[i] = ctx->key[i] ^ 0x36;
    zul_sm3_init(&ctx->sm3_ctx);
    zul_sm3_update(&ctx->sm3_ctx, pad, sizeof pad);
    volatile unsigned char* wipe = pad;
    for (size_t i = 0; i < sizeof pad; ++i) wipe[i] = 0;
    return ZUL_OK;
}

extern "C" int zul_sm3_hmac_update(zul_sm3_hmac_ctx_t* ctx, const unsigned char* data, size_t length) {
    if (ctx == nullptr) return ZUL_ERR_MISSING_INPUT;
    return zul_sm3_update(&ctx->sm3_ctx, data, length);
}

extern "C" int zul_sm3_hmac_final(zul_sm3_hmac_ctx_t* ctx, unsigned char mac[32]) {
    if (ctx == nullptr || mac == nullptr) return ZUL_ERR_MISSING_INPUT;
    unsigned char inner[ZUL_SM3_DIGEST_LENGTH];
    int rc = zul_sm3_final(&ctx->sm3_ctx, inner);
    if (rc != 0) return rc;
    unsigned char pad[ZUL_SM3_BLOCK_SIZE];
    for (int i = 0; i < ZUL_SM3_BLOCK_SIZE; ++i) pad[i] = ctx->key[i] ^ 0x5C;
    zul_sm3_init(&ctx->sm3_ctx);
    zul_sm3_update(&ctx->sm3_ctx, pad, sizeof pad);
    zul_sm3_update(&ctx->sm3_ctx, inner, sizeof inner);
    zul_sm3_final(&ctx->sm3_ctx, mac);
    volatile unsigned char* wipe = pad;
    for (size_t i = 0; i < sizeof pad; ++i) wipe[i] = 0;
    return ZUL_OK;
}

extern "C" int zul_sm3_hmac(const unsigned char* data, size_t length, const unsigned char* key, size_t keyLength,
                            unsigned char mac[32]) {
    zul_sm3_hmac_ctx_t ctx;
    int rc = zul_sm3_hmac_init(&ctx, key, keyLength);
    if (rc == 0) rc = zul_sm3_hmac_update(&ctx, data, length);
    if (rc == 0) rc = zul_sm3_hmac_final(&ctx, mac);
    volatile unsigned char* wipe = reinterpret_cast<unsigned char*>(&ctx);
    for (size_t i = 0; i < sizeof ctx; ++i) wipe[i] = 0;
    return rc;
}
