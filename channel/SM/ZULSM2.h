// SM2 over the recommended 256-bit curve sm2p256v1 (GB/T 32918): key derivation, Z value,
// signing and verification, key pairs, and encryption and decryption in the C1||C3||C2 layout.
//
// Keys and values are fixed-size big-endian byte strings without a point-format prefix:
// private key d (32 bytes), public key X||Y (2 x 32 bytes), key pair d||X||Y (96 bytes),
// signature r||s (64 bytes), ciphertext C1 (x1||y1, 64 bytes) || C3 (SM3, 32 bytes) || C2 (as
// long as the plaintext), 96 bytes more than the plaintext.
//
// Only OpenSSL's big-number and prime-field curve arithmetic is used underneath. Every call
// builds and frees its own group, points and contexts, so the routines may run on any thread.
//
// Routines that draw a random scalar come in two forms: the plain one draws from the operating
// system's generator, the `_with_random` one from the given source (each scalar is built from 32
// bytes; a candidate of 0 or >= n is drawn again, at most a bounded number of times).
#pragma once

#include "channel/SM/ZULBuffer.h"
#include "channel/SM/ZULRand.h"

#include <openssl/ec.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZUL_SM2_CIPHERTEXT_OVERHEAD = 96, ZUL_SM2_SIGNATURE_LENGTH = 64, ZUL_SM2_MAX_ID_LENGTH = 8191 };

// A new group for sm2p256v1 (curve name 1172, generator G, order n, cofactor 1), or none.
EC_GROUP* ZUL_EC_GROUP_New_SM2(void);

// The KDF of GB/T 32918.4 over SM3: block i = SM3(Z || counter_i || info), counter from 1,
// 32-bit big-endian; the last block truncated. 1 on success, 0 on failure (Z, output or info
// longer than 2^30 bytes, or a missing pointer).
int ECDH_KDF_X9_62_With_SM3(unsigned char* out, size_t outLength, const unsigned char* Z, size_t ZLength,
                            const unsigned char* info, size_t infoLength);
int ecdh_KDF_X9_63_SM3(unsigned char* out, size_t outLength, const unsigned char* Z, size_t ZLength,
                       const unsigned char* info, size_t infoLength);

// Z = SM3(ENTL || ID || a || b || Gx || Gy || X || Y). The identifier is 1-8191 bytes (-6
// otherwise) and always comes from the caller; -5 when any argument is missing.
int sm3_digest_z(const unsigned char* id, size_t idLength, const unsigned char X[32], const unsigned char Y[32],
                 unsigned char digest[32]);
// e = SM3(Z || message); -9 when Z fails.
int sm3_digest_with_preprocess(const unsigned char* message, size_t length, const unsigned char* id,
                               size_t idLength, const unsigned char X[32], const unsigned char Y[32],
                               unsigned char digest[32]);

// Signature r||s of the message under d (GB/T 32918.2). -9 Z failed, -11 signing failed, -4 memory.
int sm2_sign_data(const unsigned char* message, size_t length, const unsigned char* id, size_t idLength,
                  const unsigned char X[32], const unsigned char Y[32], const unsigned char d[32],
                  unsigned char signature[64]);
int sm2_sign_data_with_random(const unsigned char* message, size_t length, const unsigned char* id,
                              size_t idLength, const unsigned char X[32], const unsigned char Y[32],
                              const unsigned char d[32], unsigned char signature[64],
                              const ZULRandomSource* random);
// 0 when the signature verifies; -12 r or s outside [1, n-1], -13 does not verify, -9 Z failed.
int sm2_verify_sig(const unsigned char* message, size_t length, const unsigned char* id, size_t idLength,
                   const unsigned char X[32], const unsigned char Y[32], const unsigned char signature[64]);

// A new key pair d||X||Y with d in [1, n-2]; -8 on failure.
int zul_sm2_create_key_pair(unsigned char out[96]);
int zul_sm2_create_key_pair_with_random(unsigned char out[96], const ZULRandomSource* random);

// Encrypts `length` bytes (1 or more: an empty message has no key stream and gives -6). C2out
// receives `length` bytes and may be the message itself. -15 set-up or arithmetic failed, -14
// public key at infinity, -16 KDF failed.
int zul_sm2_encrypt(const unsigned char* message, size_t length, const unsigned char X[32],
                    const unsigned char Y[32], unsigned char C1out[64], unsigned char C3out[32],
                    unsigned char* C2out);
int zul_sm2_encrypt_with_random(const unsigned char* message, size_t length, const unsigned char X[32],
                                const unsigned char Y[32], unsigned char C1out[64], unsigned char C3out[32],
                                unsigned char* C2out, const ZULRandomSource* random);
// Decrypts C2 (C2Length bytes) into plaintextOut (as many bytes), written only when C3 matches.
// -17 ciphertext rejected, -18 set-up or arithmetic failed, -16 KDF failed.
int zul_sm2_decrypt(const unsigned char C1in[64], const unsigned char C3in[32], const unsigned char* C2,
                    size_t C2Length, const unsigned char d[32], unsigned char* plaintextOut);

// Append C1||C3||C2 to the buffer / take C1, C3 and C2 from bytes 0-63, 64-95 and the rest and
// append the plaintext. -7 when the buffer is missing; -6 when the ciphertext is under 96 bytes.
int ZulSm2Encrypt(const unsigned char* message, size_t length, const unsigned char X[32],
                  const unsigned char Y[32], t_buf* buffer);
int ZulSm2EncryptWithRandom(const unsigned char* message, size_t length, const unsigned char X[32],
                            const unsigned char Y[32], t_buf* buffer, const ZULRandomSource* random);
int ZulSm2Decrypt(const unsigned char* ciphertext, size_t length, const unsigned char d[32], t_buf* buffer);

// 1 when X||Y is a point of the curve (coordinates below p, on the curve, not at infinity once
// multiplied by the cofactor): a public key that encryption accepts. 0 otherwise.
int ZulSm2PublicKeyIsValid(const unsigned char X[32], const unsigned char Y[32]);

#ifdef __cplusplus
}
#endif
