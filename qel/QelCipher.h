// The library's own ciphers: XXTEA with a length trailer, and a chained 16-round TEA variant with a
// random prefix. Plain functions on caller-owned memory; lengths are signed 32-bit.
//
// These ciphers are unauthenticated: a tampered message deciphers to garbage that only the length
// trailer (XXTEA) or the trailing zeros (TEA) may catch.
#pragma once

// The 16-byte XXTEA key from a caller's key: all zero for a null key or keyLen <= 0; the key bytes
// followed by zeros for 1 to 16 bytes; the MD5 digest of the key for longer keys.
void MakeMd5HashSizePassword(const void* key, int keyLen, unsigned char out[16]);

// XXTEA over whole little-endian 32-bit words. Encrypt pads src with zero bytes to a multiple of 4
// (m bytes); dst may be src. Returns 0 for a null src or srcLen <= 0, m when dst is null (a size
// query), KQelErrEncryptRoom (-32226) when dstLen < m, else m.
int QelTagDataEncrypt(const unsigned char* src, int srcLen, const unsigned char* key, int keyLen,
                      unsigned char* dst, int dstLen);
// Returns 0 for a null src or srcLen <= 0, KQelErrDecrypt (-32227) when srcLen is not a multiple of
// 4, srcLen when dst is null, -32227 when dstLen < srcLen, else srcLen. dst may be src.
int QelTagDataDecrypt(const unsigned char* src, int srcLen, const unsigned char* key, int keyLen,
                      unsigned char* dst, int dstLen);

// The message: plaintext, zero bytes up to a multiple of 4, the plaintext length as a 32-bit
// little-endian word, enciphered with QelTagDataEncrypt. With m = (srcLen + 7) & ~3: returns m when
// dst is null, -1 when dstLen < m (or srcLen is negative, or src is null with srcLen > 0), else m.
int QelXxteaEncrypt(const unsigned char* src, int srcLen, const unsigned char* key, int keyLen,
                    unsigned char* dst, int dstLen);
// Deciphers and checks the trailer t: returns QelTagDataDecrypt's result when dst is null or that
// result is 0 or negative; -32227 when t is negative or above the deciphered length minus 4; else
// writes a zero at dst[t] and returns t.
int QelXxteaDecrypt(const unsigned char* src, int srcLen, const unsigned char* key, int keyLen,
                    unsigned char* dst, int dstLen);

// TEA with 16 rounds on one 8-byte block of two big-endian words; the key is 16 bytes (four
// big-endian words).
void QelTeaEncryptECB(const unsigned char in[8], const unsigned char key[16], unsigned char out[8]);
void QelTeaDecryptECB(const unsigned char in[8], const unsigned char key[16], unsigned char out[8]);

// The enciphered size of n plaintext bytes: (n + 17) & ~7.
int QelTeaFindEncryptSize(int n);
// Enciphers n bytes: a byte carrying the pad count p in its low three bits, p + 2 random bytes, the
// plaintext and seven zero bytes, chained in 8-byte blocks. The key is the first 16 bytes of key
// (shorter keys padded with zeros). Writes and returns QelTeaFindEncryptSize(n) bytes; dstLen is not
// consulted. Returns -1 for a negative n or a null src with n > 0.
int QelTeaEncrypt(const unsigned char* src, int n, const unsigned char* key, int keyLen,
                  unsigned char* dst, int dstLen);
// Returns -1 when len is below 16 or not a multiple of 8, or the plaintext would not fit dstLen;
// KQelErrDecrypt (-32227) when the seven trailing bytes are not zero (dst is left untouched); else
// writes the n plaintext bytes (no terminator) and returns n (0 for an empty plaintext).
int QelTeaDecrypt(const unsigned char* src, int len, const unsigned char* key, int keyLen,
                  unsigned char* dst, int dstLen);
