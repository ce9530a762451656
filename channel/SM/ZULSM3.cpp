#include "channel/SM/ZULSM3.h"

#include "channel/SM/ZULBufferPrivate.h"
#include "channel/SM/ZULSSLError.h"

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
// of the arguments from round to round instead.
#define ZUL_SM3_ROUND(A, B, C, D, E, F, G, H, FF, GG, j)             \
    do {                                                             \
        uint32_t a12 = rotl(A, 12);                                  \
        uint32_t ss1 = rotl(a12 + E + kRoundConstants[j], 7);        \
        uint32_t ss2 = ss1 ^ a12;                                    \
        uint32_t tt1 = FF(A, B, C) + D + ss2 + (W[j] ^ W[(j) + 4]);  \
        uint32_t tt2 = GG(E, F, G) + H + ss1 + W[j];                 \
        B = rotl(B, 9);                                              \
        D = tt1;                                                     \
        F = rotl(F, 19);                                             \
        H = P0(tt2);                                                 \
    } while (0)

#define ZUL_SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define ZUL_SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define ZUL_SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define ZUL_SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

extern "C" void zul_sm3_compress(uint32_t digest[8], const unsigned char block[64]) {
    uint32_t W[68];
    for (int j = 0; j < 16; ++j) W[j] = zul::loadBE32(block + 4 * j);
#pragma GCC unroll 52
    for (int j = 16; j < 68; ++j) {
        W[j] = P1(W[j - 16] ^ W[j - 9] ^ rotl(W[j - 3], 15)) ^ rotl(W[j - 13], 7) ^ W[j - 6];
    }
    uint32_t A = digest[0], B = digest[1], C = digest[2], D = digest[3];
    uint32_t E = digest[4], F = digest[5], G = digest[6], H = digest[7];
#pragma GCC unroll 4
    for (int j = 0; j < 16; j += 4) {
        ZUL_SM3_ROUND(A, B, C, D, E, F, G, H, ZUL_SM3_FF0, ZUL_SM3_GG0, j);
        ZUL_SM3_ROUND(D, A, B, C, H, E, F, G, ZUL_SM3_FF0, ZUL_SM3_GG0, j + 1);
        ZUL_SM3_ROUND(C, D, A, B, G, H, E, F, ZUL_SM3_FF0, ZUL_SM3_GG0, j + 2);
        ZUL_SM3_ROUND(B, C, D, A, F, G, H, E, ZUL_SM3_FF0, ZUL_SM3_GG0, j + 3);
    }
#pragma GCC unroll 12
    for (int j = 16; j < 64; j += 4) {
        ZUL_SM3_ROUND(A, B, C, D, E, F, G, H, ZUL_SM3_FF1, ZUL_SM3_GG1, j);
        ZUL_SM3_ROUND(D, A, B, C, H, E, F, G, ZUL_SM3_FF1, ZUL_SM3_GG1, j + 1);
        ZUL_SM3_ROUND(C, D, A, B, G, H, E, F, ZUL_SM3_FF1, ZUL_SM3_GG1, j + 2);
        ZUL_SM3_ROUND(B, C, D, A, F, G, H, E, ZUL_SM3_FF1, ZUL_SM3_GG1, j + 3);
    }
    digest[0] ^= A; digest[1] ^= B; digest[2] ^= C; digest[3] ^= D;
    digest[4] ^= E; digest[5] ^= F; digest[6] ^= G; digest[7] ^= H;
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
    while (length >= ZUL_SM3_BLOCK_SIZE) {
        zul_sm3_compress(ctx->digest, data);
        ctx->nblocks++;
        data += ZUL_SM3_BLOCK_SIZE;
        length -= ZUL_SM3_BLOCK_SIZE;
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
