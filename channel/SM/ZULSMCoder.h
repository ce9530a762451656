// Data-object coders over the SM routines, for the application code.
//
// Inputs are byte views; results are new byte vectors handed out through optional out-parameters
// (a null out-parameter discards that result). An out-parameter is assigned only on success, so
// no partial result is ever handed out. Keys are read at fixed sizes from the start of the key
// data (32 bytes per SM2 coordinate and for the private key, 16 for SM4); key data shorter than
// that gives -6 rather than a read past its end. Codes are those of ZULSSLError.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

using ZULData = std::vector<uint8_t>;
using ZULBytes = std::span<const uint8_t>;

// plaintext under (X, Y) -> C1 (64 bytes), C3 (32 bytes), C2 (as long as the plaintext).
int ZULSM2Encrypt(ZULBytes plaintext, ZULBytes X, ZULBytes Y, ZULData* C1, ZULData* C3, ZULData* C2);
// C1 (first 64 bytes), C3 (first 32 bytes), C2 under the private key (bytes 0-31) -> plaintext.
int ZULSM2Decrypt(ZULBytes C1, ZULBytes C3, ZULBytes C2, ZULBytes privateKey, ZULData* plaintext);
// plaintext under the public key X||Y (bytes 0-31, 32-63) -> C1||C3||C2.
int ZULSM2EncryptEx(ZULBytes plaintext, ZULBytes publicKey, ZULData* ciphertext);
// C1||C3||C2 under the private key (bytes 0-31) -> plaintext.
int ZULSM2DecryptEx(ZULBytes ciphertext, ZULBytes privateKey, ZULData* plaintext);

// SM4 with PKCS#7 padding under the first 16 bytes of the key. For CBC the IV is the first 16
// bytes of the IV data, zero-filled when shorter. The thread keeps the key schedule of its last
// key, so a run of bodies under one session key builds it once.
int ZULSM4EncryptECB(ZULBytes plaintext, ZULBytes key, ZULData* ciphertext);
int ZULSM4DecryptECB(ZULBytes ciphertext, ZULBytes key, ZULData* plaintext);
// ZULSM4DecryptECB over the bytes themselves: on success they become the plaintext; a failure
// (bad key or data length) leaves them untouched.
int ZULSM4DecryptECBInPlace(ZULData& data, ZULBytes key);
int ZULSM4EncryptCBC(ZULBytes plaintext, ZULBytes key, ZULBytes iv, ZULData* ciphertext);
int ZULSM4DecryptCBC(ZULBytes ciphertext, ZULBytes key, ZULBytes iv, ZULData* plaintext);
