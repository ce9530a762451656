// SM4 block cipher (GB/T 32907) in ECB and CBC mode with PKCS#7 padding.
//
// Encryption always pads: the output is 16 * (length / 16 + 1) bytes. Decryption removes the pad
// when the last byte b is 1-16 and the last b bytes all equal b; otherwise it removes nothing and
// still succeeds, so a caller that must tell a wrong key from a right one checks what follows
// (the channel's inflate and decode do). Both directions append to the output buffer and end it
// with a zero byte; on failure the buffer's length is left as it was.
#pragma once

#include "channel/SM/ZULBuffer.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZUL_SM4_BLOCK_SIZE = 16, ZUL_SM4_KEY_LENGTH = 16 };

typedef struct zul_sm4_key_t {
    uint32_t rk[32];  // round keys
} zul_sm4_key_t;

// Builds the key schedule; always 0 (-5 for missing arguments).
int zul_sm4_set_key(const unsigned char key[16], zul_sm4_key_t* schedule);
// 32 hex digits -> key -> schedule; -19 when the text has fewer than 32 hex digits.
int zul_sm4_set_key_Hex(const char* hex32, zul_sm4_key_t* schedule);

void SM4_one_encrypt(const zul_sm4_key_t* schedule, const unsigned char in[16], unsigned char out[16]);
void SM4_one_decrypt(const zul_sm4_key_t* schedule, const unsigned char in[16], unsigned char out[16]);
// XORs `in` with `chain`, encrypts it into `out` and keeps the result in `chain` as the next
// chaining block.
void sm4_encrypt_cbc_one(const zul_sm4_key_t* schedule, unsigned char chain[16], const unsigned char in[16],
                         unsigned char out[16]);
// The final padded block: the `remainder` (0-15) bytes of `in`, then 16 - remainder bytes of
// value 16 - remainder.
void encode_sm4_pkcs5(const unsigned char* in, size_t remainder, unsigned char out[16]);

// The padded encryption and the whole-block decryption into caller memory, for callers that hold
// their own output: `iv` null means ECB. Encryption writes 16 * (length / 16 + 1) bytes; decryption
// writes `length` bytes (a multiple of 16; `out` may be `input` itself) and keeps the pad, of which
// zul_sm4_unpadded_length tells the plaintext's length by the rule above.
void zul_sm4_encrypt_into(const zul_sm4_key_t* schedule, const unsigned char iv[16], const unsigned char* input,
                          size_t length, unsigned char* out);
void zul_sm4_decrypt_into(const zul_sm4_key_t* schedule, const unsigned char iv[16], const unsigned char* input,
                          size_t length, unsigned char* out);
size_t zul_sm4_unpadded_length(const unsigned char* plain, size_t length);

// Encryption: -5 when input is missing but length is non-zero, -7 when the buffer is missing,
// -4 when memory is short.
int zul_sm4_encrypt_ecb(const zul_sm4_key_t* schedule, const unsigned char* input, size_t length, t_buf* buffer);
int zul_sm4_encrypt_cbc(const zul_sm4_key_t* schedule, const unsigned char iv[16], const unsigned char* input,
                        size_t length, t_buf* buffer);
// Decryption: -5 when the input (or key, or IV) is missing, -6 when its length is not a positive
// multiple of 16, -7 when the buffer is missing, -4 when memory is short.
int zul_sm4_decrypt_ecb(const zul_sm4_key_t* schedule, const unsigned char* input, size_t length, t_buf* buffer);
int zul_sm4_decrypt_cbc(const zul_sm4_key_t* schedule, const unsigned char iv[16], const unsigned char* input,
                        size_t length, t_buf* buffer);

#ifdef __cplusplus
}
#endif
