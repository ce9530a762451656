/*
 * Encrypts and decrypts with the SM4 block cipher in ECB and CBC mode, padding the plaintext to
 * whole 16-byte blocks. A key is first expanded into 32 round keys, and that schedule must be
 * filled before a block or message call uses it. Message calls that take a t_buf check their
 * arguments, reserve room, let the `_into` routines write behind the existing content, and then
 * advance the length. Those routines go block by block through one shared round function, which
 * walks the round keys forwards to encrypt and backwards to decrypt. The lookup tables are
 * compile-time constants, so calls share no mutable state here.
 */
#include "channel/SM/ZULSM4.h"

#include "channel/SM/ZULBufferPrivate.h"
#include "channel/SM/ZULSSLError.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr uint32_t kFK[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

constexpr uint32_t sm4Rotl(uint32_t x, unsigned n) {
    n &= 31;
    // Shifting a 32-bit value by 32 is undefined, so a count that masks to 0 returns x unchanged.
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// CK[i] byte j = (4i + j) * 7 mod 256.
constexpr std::array<uint32_t, 32> kCK = [] {
    std::array<uint32_t, 32> ck{};
    for (unsigned i = 0; i < 32; ++i) {
        uint32_t v = 0;
        // Byte j = 0 ends up on top: for i = 1 the products 28, 35, 42 and 49 give 0x1C232A31.
        for (unsigned j = 0; j < 4; ++j) v = (v << 8) | (((4 * i + j) * 7) & 0xFF);
        ck[i] = v;
    }
    return ck;
}();

constexpr uint32_t linearRound(uint32_t b) { return b ^ sm4Rotl(b, 2) ^ sm4Rotl(b, 10) ^ sm4Rotl(b, 18) ^ sm4Rotl(b, 24); }
constexpr uint32_t linearKey(uint32_t b) { return b ^ sm4Rotl(b, 13) ^ sm4Rotl(b, 23); }

// The round transform T = L(tau(x)) as four tables: L is linear and commutes with rotation, so
// T(x) is the XOR of L applied to each S-box output in its byte position.
using Table = std::array<uint32_t, 256>;
constexpr std::array<Table, 4> kT = [] {
    std::array<Table, 4> t{};
    for (unsigned x = 0; x < 256; ++x) {
        uint32_t l = linearRound(uint32_t(kSbox[x]) << 24);
        t[0][x] = l;
        // A left rotation by 24 moves the S-box byte from the top position to the second one; 16
        // and 8 serve the third and fourth. For x = 0 the S-box gives 0xd6, l is 0x8ED55B5B and
        // t[1][0] is 0x5B8ED55B.
        t[1][x] = sm4Rotl(l, 24);
        t[2][x] = sm4Rotl(l, 16);
        t[3][x] = sm4Rotl(l, 8);
    }
    return t;
}();

inline uint32_t roundT(uint32_t x) {
    return kT[0][x >> 24] ^ kT[1][(x >> 16) & 0xFF] ^ kT[2][(x >> 8) & 0xFF] ^ kT[3][x & 0xFF];
}

// The S-box step alone, for the key schedule: it applies linearKey afterwards, whereas the kT
// tables already have linearRound built in.
inline uint32_t tau(uint32_t x) {
    return (uint32_t(kSbox[x >> 24]) << 24) | (uint32_t(kSbox[(x >> 16) & 0xFF]) << 16) |
           (uint32_t(kSbox[(x >> 8) & 0xFF]) << 8) | uint32_t(kSbox[x & 0xFF]);
}

// Step is 1 to encrypt and -1 to decrypt. The same rounds with the keys in opposite order,
// together with the reversed output words, undo each other. The input is loaded completely before
// anything is stored, so in and out may be the same block.
inline void cryptBlock(const uint32_t* rk, int step, const unsigned char in[16], unsigned char out[16]) {
    uint32_t x0 = zul::loadBE32(in), x1 = zul::loadBE32(in + 4), x2 = zul::loadBE32(in + 8),
             x3 = zul::loadBE32(in + 12);
    const uint32_t* k = step > 0 ? rk : rk + 31;
#pragma GCC unroll 8
    for (int i = 0; i < 32; i += 4) {
        // Each round overwrites the oldest word in place, so after four rounds the names line up
        // again without shifting words. With step -1 the first pass uses rk[31], rk[30], rk[29]
        // and rk[28].
        x0 ^= roundT(x1 ^ x2 ^ x3 ^ k[0]);
        x1 ^= roundT(x2 ^ x3 ^ x0 ^ k[step]);
        x2 ^= roundT(x3 ^ x0 ^ x1 ^ k[2 * step]);
        x3 ^= roundT(x0 ^ x1 ^ x2 ^ k[3 * step]);
        k += 4 * step;
    }
    // Reverse output order.
    zul::storeBE32(out, x3);
    zul::storeBE32(out + 4, x2);
    zul::storeBE32(out + 8, x1);
    zul::storeBE32(out + 12, x0);
}

inline void xorBlock(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
    for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

// Output size of a padded encryption, or 0 when it cannot fit a buffer.
size_t paddedLength(size_t length) {
    // Padding adds at least one byte, so 15 bytes become 16, but 16 become 32 and an empty message
    // becomes 16. A real result is therefore never 0, which leaves 0 free to mean failure. The
    // limit also keeps the later cast to int32_t in range.
    size_t blocks = length / 16 + 1;
    if (blocks > static_cast<size_t>(INT32_MAX) / 16) return 0;
    return blocks * 16;
}

// A null iv selects ECB here, so a CBC caller has to reject a missing one beforehand.
int encryptPadded(const zul_sm4_key_t* schedule, const unsigned char* iv, const unsigned char* input, size_t length,
                  t_buf* buffer) {
    if (schedule == nullptr || (input == nullptr && length > 0)) return ZUL_ERR_MISSING_INPUT;
    if (buffer == nullptr) return ZUL_ERR_NO_OUTPUT;
    size_t outLength = paddedLength(length);
    if (outLength == 0) return ZUL_ERR_MEMORY;
    int rc = t_buf_resize(buffer, outLength);
    if (rc != 0) return rc;
    // The write position is computed after the resize, because growing the buffer may move its
    // data.
    zul_sm4_encrypt_into(schedule, iv, input, length, buffer->data + buffer->len);
    buffer->len += static_cast<int32_t>(outLength);
    // The terminating zero lies just past the content and is not counted in len, so the reserved
    // space must cover one byte beyond the ciphertext.
    buffer->data[buffer->len] = 0;
    return ZUL_OK;
}

int decryptPadded(const zul_sm4_key_t* schedule, const unsigned char* iv, bool cbc, const unsigned char* input,
                  size_t length, t_buf* buffer) {
    // The separate cbc flag makes a missing iv an error in CBC instead of a silent switch to ECB.
    if (input == nullptr || schedule == nullptr || (cbc && iv == nullptr)) return ZUL_ERR_MISSING_INPUT;
    if (length == 0 || length % 16 != 0) return ZUL_ERR_LENGTH;
    if (buffer == nullptr) return ZUL_ERR_NO_OUTPUT;
    if (length > static_cast<size_t>(INT32_MAX)) return ZUL_ERR_MEMORY;
    int rc = t_buf_resize(buffer, length);
    if (rc != 0) return rc;
    unsigned char* out = buffer->data + buffer->len;
    zul_sm4_decrypt_into(schedule, cbc ? iv : nullptr, input, length, out);
    // Malformed padding is not reported as an error: keep then equals length and the whole
    // decrypted text is appended.
    size_t keep = zul_sm4_unpadded_length(out, length);
    // Clears the stripped padding bytes, which would otherwise remain in the buffer behind its new
    // end.
    std::memset(out + keep, 0, length - keep);
    buffer->len += static_cast<int32_t>(keep);
    buffer->data[buffer->len] = 0;
    return ZUL_OK;
}

}  // namespace

extern "C" int zul_sm4_set_key(const unsigned char key[16], zul_sm4_key_t* schedule) {
    if (key == nullptr || schedule == nullptr) return ZUL_ERR_MISSING_INPUT;
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = zul::loadBE32(key + 4 * i) ^ kFK[i];
    for (int i = 0; i < 32; ++i) {
        // k is a sliding window over the last four words. Each new word is both the round key and
        // an input to the next four steps, so the keys have to be produced in order.
        uint32_t next = k[0] ^ linearKey(tau(k[1] ^ k[2] ^ k[3] ^ kCK[i]));
        schedule->rk[i] = next;
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = next;
    }
    return ZUL_OK;
}

extern "C" int zul_sm4_set_key_Hex(const char* hex32, zul_sm4_key_t* schedule) {
    if (hex32 == nullptr || schedule == nullptr) return ZUL_ERR_MISSING_INPUT;
    // All 32 characters are checked before conversion, so a string that is too short is refused
    // without reading past its end.
    for (int i = 0; i < 32; ++i) {
        if (zul::hexValue(hex32[i]) < 0) return ZUL_ERR_HEX_KEY;  // also stops at the terminator
    }
    unsigned char key[16];
    hex_str_to_buf(hex32, key, sizeof key);
    int rc = zul_sm4_set_key(key, schedule);
    // Writing through a volatile pointer keeps the compiler from dropping the wipe of an array
    // that is not read again.
    volatile unsigned char* wipe = key;
    for (size_t i = 0; i < sizeof key; ++i) wipe[i] = 0;
    return rc;
}

extern "C" void SM4_one_encrypt(const zul_sm4_key_t* schedule, const unsigned char in[16], unsigned char out[16]) {
    cryptBlock(schedule->rk, 1, in, out);
}

extern "C" void SM4_one_decrypt(const zul_sm4_key_t* schedule, const unsigned char in[16], unsigned char out[16]) {
    cryptBlock(schedule->rk, -1, in, out);
}

// Chain holds the iv before the first block and the latest ciphertext block afterwards, so blocks
// must be passed in message order. The XOR goes to a local block, which lets in and out coincide.
extern "C" void sm4_encrypt_cbc_one(const zul_sm4_key_t* schedule, unsigned char chain[16],
                                    const unsigned char in[16], unsigned char out[16]) {
    unsigned char block[16];
    xorBlock(block, in, chain);
    SM4_one_encrypt(schedule, block, chain);
    std::memcpy(out, chain, 16);
}

extern "C" void encode_sm4_pkcs5(const unsigned char* in, size_t remainder, unsigned char out[16]) {
    // The cap leaves room for at least one padding byte. A remainder of 13 is filled with three
    // bytes of 0x03; a remainder of 0 gives sixteen of 0x10 and does not read in, which may then
    // be null.
    if (remainder > 15) remainder = 15;
    if (remainder > 0) std::memcpy(out, in, remainder);
    std::memset(out + remainder, static_cast<int>(16 - remainder), 16 - remainder);
}

extern "C" int zul_sm4_encrypt_ecb(const zul_sm4_key_t* schedule, const unsigned char* input, size_t length,
                                   t_buf* buffer) {
    return encryptPadded(schedule, nullptr, input, length, buffer);
}

extern "C" int zul_sm4_encrypt_cbc(const zul_sm4_key_t* schedule, const unsigned char iv[16],
                                   const unsigned char* input, size_t length, t_buf* buffer) {
    if (iv == nullptr) return ZUL_ERR_MISSING_INPUT;
    return encryptPadded(schedule, iv, input, length, buffer);
}

extern "C" int zul_sm4_decrypt_ecb(const zul_sm4_key_t* schedule, const unsigned char* input, size_t length,
                                   t_buf* buffer) {
    return decryptPadded(schedule, nullptr, false, input, length, buffer);
}

extern "C" int zul_sm4_decrypt_cbc(const zul_sm4_key_t* schedule, const unsigned char iv[16],
                                   const unsigned char* input, size_t length, t_buf* buffer) {
    return decryptPadded(schedule, iv, true, input, length, buffer);
}

// Writes (length / 16 + 1) * 16 bytes, which out must be able to hold; nothing is checked here. A
// null iv means ECB.
extern "C" void zul_sm4_encrypt_into(const zul_sm4_key_t* schedule, const unsigned char iv[16],
                                     const unsigned char* input, size_t length, unsigned char* out) {
    unsigned char chain[16];
    if (iv != nullptr) std::memcpy(chain, iv, 16);
    size_t whole = length / 16;
    for (size_t i = 0; i < whole; ++i) {
        if (iv != nullptr) {
            sm4_encrypt_cbc_one(schedule, chain, input + 16 * i, out + 16 * i);
        } else {
            SM4_one_encrypt(schedule, input + 16 * i, out + 16 * i);
        }
    }
    unsigned char last[16];
    // For 20 bytes, one whole block is already done and the last four are followed by twelve bytes
    // of 0x0C. A message of whole blocks still gets this extra block, so that decryption can tell
    // padding from data.
    encode_sm4_pkcs5(length > 16 * whole ? input + 16 * whole : nullptr, length - 16 * whole, last);
    if (iv != nullptr) {
        sm4_encrypt_cbc_one(schedule, chain, last, out + 16 * whole);
    } else {
        SM4_one_encrypt(schedule, last, out + 16 * whole);
    }
}

// Length must be a multiple of 16, since the loop handles a full block at each step. Padding stays
// in the output for zul_sm4_unpadded_length to measure.
extern "C" void zul_sm4_decrypt_into(const zul_sm4_key_t* schedule, const unsigned char iv[16],
                                     const unsigned char* input, size_t length, unsigned char* out) {
    unsigned char chain[16];
    if (iv != nullptr) std::memcpy(chain, iv, 16);
    for (size_t off = 0; off < length; off += 16) {
        if (iv != nullptr) {
            unsigned char block[16];
            std::memcpy(block, input + off, 16);  // input and output may overlap
            SM4_one_decrypt(schedule, block, out + off);
            xorBlock(out + off, out + off, chain);
            // The next block is XORed with this ciphertext, taken from the saved copy because an
            // in-place call has already overwritten the input.
            std::memcpy(chain, block, 16);
        } else {
            SM4_one_decrypt(schedule, input + off, out + off);
        }
    }
}

extern "C" size_t zul_sm4_unpadded_length(const unsigned char* plain, size_t length) {
    if (length == 0) return 0;
    unsigned char b = plain[length - 1];
    // A count outside 1-16 or above length cannot be padding; this also keeps length - b from
    // wrapping around.
    if (b < 1 || b > 16 || b > length) return length;
    // Every counted byte must hold the count: a 16-byte block ending in three 0x03 bytes yields
    // 13, while a lone 0x03 after other values leaves 16.
    for (size_t i = length - b; i < length; ++i)
        if (plain[i] != b) return length;
    return length - b;
}
