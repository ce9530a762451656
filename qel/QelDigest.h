// The library's own digests: MD5 (RFC 1321), SHA-1 (RFC 3174), SHA-256 (FIPS 180-4), their HMACs
// (RFC 2104) and CRC-32. Contexts are caller-allocated and serve one thread at a time.
#pragma once

#include <cstdint>

struct _QelMd5Context {
  uint32_t state[4];      // A, B, C, D
  uint32_t count[2];      // bytes hashed so far: low, high
  uint32_t bufferLength;  // bytes waiting in the buffer
  unsigned char buffer[128];
};

struct _QelSha1Context {
  uint32_t state[5];
  uint32_t lengthLow;   // message length in bits
  uint32_t lengthHigh;
  int32_t blockIndex;
  unsigned char block[64];
  int32_t computed;
  int32_t corrupted;  // the length overflowed 2^64 bits; further input is ignored
};

struct _QelSha2Context {
  uint32_t state[8];
  uint32_t lengthLow;
  uint32_t lengthHigh;
  int32_t blockIndex;
  unsigned char block[64];
  int32_t computed;
  int32_t corrupted;
};

// MD5
void QelMd5Init(_QelMd5Context* ctx);
void QelMd5Update(_QelMd5Context* ctx, const void* data, int len);
void QelMd5Final(_QelMd5Context* ctx, unsigned char out[16]);
void QelMd5(const void* data, int len, unsigned char out[16]);
// Hashes `blocks` whole 64-byte blocks and adds their bytes to the count.
void QelMd5HashBlock(_QelMd5Context* ctx, const unsigned char* data, int blocks);

// SHA-1. Final may be called again and writes the same digest.
void QelSha1Init(_QelSha1Context* ctx);
void QelSha1Update(_QelSha1Context* ctx, const void* data, int len);
void QelSha1Final(_QelSha1Context* ctx, unsigned char out[20]);
void QelSha1(const void* data, int len, unsigned char out[20]);

// SHA-256 (no one-shot form). Final may be called again and writes the same digest.
void QelSha2Init(_QelSha2Context* ctx);
void QelSha2Update(_QelSha2Context* ctx, const void* data, int len);
void QelSha2Final(_QelSha2Context* ctx, unsigned char out[32]);

// HMACs with a 64-byte block. The key is given to Init and again to Final; a key longer than 64
// bytes is hashed first, a key length of zero or less is an empty key. The one-shot forms take the
// data first and the key second.
void QelHmacMd5Init(_QelMd5Context* ctx, const void* key, int keyLen);
void QelHmacMd5Update(_QelMd5Context* ctx, const void* data, int len);
void QelHmacMd5Final(_QelMd5Context* ctx, const void* key, int keyLen, unsigned char out[16]);
void QelHmacMd5(const void* data, int len, const void* key, int keyLen, unsigned char out[16]);

void QelHmacSha1Init(_QelSha1Context* ctx, const void* key, int keyLen);
void QelHmacSha1Update(_QelSha1Context* ctx, const void* data, int len);
void QelHmacSha1Final(_QelSha1Context* ctx, const void* key, int keyLen, unsigned char out[20]);
void QelHmacSha1(const void* data, int len, const void* key, int keyLen, unsigned char out[20]);

void QelHmacSha2Init(_QelSha2Context* ctx, const void* key, int keyLen);
void QelHmacSha2Update(_QelSha2Context* ctx, const void* data, int len);
void QelHmacSha2Final(_QelSha2Context* ctx, const void* key, int keyLen, unsigned char out[32]);
void QelHmacSha2(const void* data, int len, const void* key, int keyLen, unsigned char out[32]);

// CRC-32 (reflected polynomial 0xEDB88320, the zlib CRC). The table belongs to the caller.
void QelCrc32Init(unsigned int table[256]);
// The CRC of len bytes, starting afresh; 0 for a null pointer.
unsigned int QelCrc32(const void* data, int len, const unsigned int* table);
