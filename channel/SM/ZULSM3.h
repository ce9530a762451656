// SM3 digest (GB/T 32905) and HMAC-SM3 (RFC 2104 over SM3, 64-byte block, 32-byte MAC).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZUL_SM3_DIGEST_LENGTH = 32, ZUL_SM3_BLOCK_SIZE = 64 };

typedef struct zul_sm3_ctx_t {
    uint32_t digest[8];     // chaining words
    uint64_t nblocks;       // number of compressed blocks
    unsigned char block[64];// pending bytes
    size_t num;             // number of pending bytes (0-63)
} zul_sm3_ctx_t;

typedef struct zul_sm3_hmac_ctx_t {
    zul_sm3_ctx_t sm3_ctx;
    unsigned char key[64];  // the key block, kept for the outer pass
} zul_sm3_hmac_ctx_t;

// All return 0, or -5 when the context (or data of non-zero length, or the output) is missing.
int zul_sm3_init(zul_sm3_ctx_t* ctx);
int zul_sm3_update(zul_sm3_ctx_t* ctx, const unsigned char* data, size_t length);
int zul_sm3_final(zul_sm3_ctx_t* ctx, unsigned char digest[32]);
// The block function: compresses one 64-byte block into the eight chaining words.
void zul_sm3_compress(uint32_t digest[8], const unsigned char block[64]);

int zul_sm3_hmac_init(zul_sm3_hmac_ctx_t* ctx, const unsigned char* key, size_t keyLength);
int zul_sm3_hmac_update(zul_sm3_hmac_ctx_t* ctx, const unsigned char* data, size_t length);
int zul_sm3_hmac_final(zul_sm3_hmac_ctx_t* ctx, unsigned char mac[32]);
int zul_sm3_hmac(const unsigned char* data, size_t length, const unsigned char* key, size_t keyLength,
                 unsigned char mac[32]);

#ifdef __cplusplus
}
#endif
