// Feeds untrusted bytes to the SM routines that take data from outside: SM2 decryption and
// signature verification, and SM4 decryption. Two modes also build a genuine ciphertext or
// signature, tamper with it as the input says, and check that exactly the untouched one passes.
#include "channel/SM/ZULSSL.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The key pair of the published SM2 example.
const uint8_t kD[32] = {0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3, 0x8A, 0xC6, 0xD3, 0x9F, 0x95,
                        0x88, 0x93, 0x93, 0x69, 0x28, 0x60, 0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};
const uint8_t kX[32] = {0x09, 0xF9, 0xDF, 0x31, 0x1E, 0x54, 0x21, 0xA1, 0x50, 0xDD, 0x7D, 0x16, 0x1E, 0x4B, 0xC5, 0xC6,
                        0x72, 0x17, 0x9F, 0xAD, 0x18, 0x33, 0xFC, 0x07, 0x6B, 0xB0, 0x8F, 0xF3, 0x56, 0xF3, 0x50, 0x20};
const uint8_t kY[32] = {0xCC, 0xEA, 0x49, 0x0C, 0xE2, 0x67, 0x75, 0xA5, 0x2D, 0xC6, 0xEA, 0x71, 0x8C, 0xC1, 0xAA, 0x60,
                        0x0A, 0xED, 0x05, 0xFB, 0xF3, 0x5E, 0x08, 0x4A, 0x66, 0x32, 0xF6, 0x07, 0x2D, 0xA9, 0xAD, 0x13};
// The array is 17 bytes long with its terminating zero, so the calls below pass the length 16
// explicitly.
const uint8_t kId[] = "1234567812345678";

// Deterministic random bytes derived from the input, so a crash reproduces from its file.
struct SeededRandom {
    // Borrowed from the fuzz input, which must outlive the random source.
    const uint8_t* seed;
    size_t seedLength;
    uint32_t counter = 0;
};

// Hashes the seed and the little-endian counter through the SM3 key derivation, which returns 1 on
// success as a random generator does. The counter grows with each call, so a routine that rejects
// a value and draws again gets a different one.
int seededFill(void* context, unsigned char* out, size_t n) {
    auto* r = static_cast<SeededRandom*>(context);
    std::vector<uint8_t> z(r->seed, r->seed + r->seedLength);
    for (int i = 0; i < 4; ++i) z.push_back(static_cast<uint8_t>(r->counter >> (8 * i)));
    r->counter++;
    return ECDH_KDF_X9_62_With_SM3(out, n, z.data(), z.size(), nullptr, 0);
}

// Applies up to three (position, xor) edits from the input; returns whether any byte changed.
bool tamper(std::vector<uint8_t>& bytes, const uint8_t*& data, size_t& size) {
    if (size < 1) return false;
    // Gives 0-3 edits. Since data and size are references, the count byte and the edits used are
    // consumed from the caller's view.
    unsigned edits = data[0] % 4;
    data++;
    size--;
    const std::vector<uint8_t> original = bytes;
    for (unsigned i = 0; i < edits && size >= 3 && !bytes.empty(); ++i) {
        // The position is big-endian and wrapped to the length: bytes 01 02 give 258, which in 112
        // bytes is index 34.
        size_t pos = (size_t(data[0]) << 8 | data[1]) % bytes.size();
        bytes[pos] ^= data[2];
        data += 3;
        size -= 3;
    }
    // Compared by content, because a xor with 0, or two edits that cancel at one position, change
    // nothing.
    return bytes != original;
}

void decryptRaw(const uint8_t* data, size_t size) {
    t_buf* out = t_buf_new(16);
    if (out != nullptr) {
        out->len = 0;
        ZulSm2Decrypt(data, size, kD, out);
        t_buf_free(out);
    }
    ZULData plain;
    ZULSM2DecryptEx(ZULBytes(data, size), ZULBytes(kD, 32), &plain);
    // The parts are cut at 64 and 96; at exactly 96 bytes C2 is empty.
    if (size >= 96) ZULSM2Decrypt({data, 64}, {data + 64, 32}, {data + 96, size - 96}, {kD, 32}, &plain);
}

void verifyRaw(const uint8_t* data, size_t size) {
    if (size < 64) return;
    sm2_verify_sig(data + 64, size - 64, kId, 16, kX, kY, data);
    // The identifier and public key taken from the input as well.
    if (size >= 64 + 64 + 1) {
        // After the 64-byte signature come X at 64, Y at 96 and this length byte; the identifier
        // starts at 129 and the message follows it. A byte of 37 gives a length of 5, and a length
        // of 0 is possible too.
        size_t idLength = data[128] % 32;
        const uint8_t* rest = data + 129;
        size_t restLength = size - 129;
        // Keeps restLength - idLength from wrapping below zero.
        if (idLength <= restLength) {
            sm2_verify_sig(rest + idLength, restLength - idLength, rest, idLength, data + 64, data + 96, data);
        }
    }
}

void encryptTamperDecrypt(const uint8_t* data, size_t size) {
    SeededRandom seeded{data, size};
    ZULRandomSource source{seededFill, &seeded};
    const uint8_t* edits = data;
    // Ten bytes hold one count byte and three edits of three bytes; they remain part of the random
    // seed as well.
    size_t editLength = size < 10 ? size : 10;
    size_t messageLength = size - editLength;
    if (messageLength == 0) return;
    if (messageLength > 512) messageLength = 512;
    const uint8_t* message = data + editLength;
    t_buf* cipher = t_buf_new(0);
    if (cipher == nullptr) return;
    if (ZulSm2EncryptWithRandom(message, messageLength, kX, kY, cipher, &source) == 0) {
        std::vector<uint8_t> bytes(cipher->data, cipher->data + cipher->len);
        bool changed = tamper(bytes, edits, editLength);
        ZULData plain;
        int rc = ZULSM2DecryptEx(bytes, ZULBytes(kD, 32), &plain);
        // A genuine ciphertext must decrypt to its message, and a changed one must be refused,
        // because C3 is a hash over the message and the shared point. The trap turns either
        // violation into a crash the fuzzer records.
        if (!changed && (rc != 0 || plain != ZULData(message, message + messageLength))) __builtin_trap();
        if (changed && rc == 0) __builtin_trap();
    }
    t_buf_free(cipher);
}

void signTamperVerify(const uint8_t* data, size_t size) {
    SeededRandom seeded{data, size};
    ZULRandomSource source{seededFill, &seeded};
    const uint8_t* edits = data;
    size_t editLength = size < 10 ? size : 10;
    const uint8_t* message = data + editLength;
    size_t messageLength = size - editLength;
    uint8_t sig[64];
    if (sm2_sign_data_with_random(message, messageLength, kId, 16, kX, kY, kD, sig, &source) != 0) return;
    std::vector<uint8_t> bytes(sig, sig + 64);
    // Signature and message are joined so that an edit can land in either.
    bytes.insert(bytes.end(), message, message + messageLength);
    bool changed = tamper(bytes, edits, editLength);
    int rc = sm2_verify_sig(bytes.data() + 64, bytes.size() - 64, kId, 16, kX, kY, bytes.data());
    if (!changed && rc != 0) __builtin_trap();
    if (changed && rc == 0) __builtin_trap();
}

void sm4Raw(const uint8_t* data, size_t size) {
    static const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                     0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    ZULData plain;
    ZULSM4DecryptECB(ZULBytes(data, size), ZULBytes(kKey, 16), &plain);
    // The leading ciphertext bytes double as the IV. Results are ignored, since arbitrary bytes
    // have no expected plaintext.
    ZULSM4DecryptCBC(ZULBytes(data, size), ZULBytes(kKey, 16), ZULBytes(data, size < 16 ? size : 16), &plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the mode and is then dropped: 13 % 5 = 3 signs, tampers and verifies,
    // and 4 reaches the default case.
    uint8_t mode = data[0] % 5;
    data++;
    size--;
    switch (mode) {
        case 0: decryptRaw(data, size); break;
        case 1: verifyRaw(data, size); break;
        case 2: encryptTamperDecrypt(data, size); break;
        case 3: signTamperVerify(data, size); break;
        default: sm4Raw(data, size); break;
    }
    return 0;
}
