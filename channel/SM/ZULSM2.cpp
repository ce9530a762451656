/*
 * Carries out SM2 signing, verification, key generation, encryption and decryption on OpenSSL's
 * curve and big-number routines, with SM3 for digests and key streams. Each of these checks its
 * arguments, opens a Session for its context, group and points, and takes its numbers from that
 * session. Random scalars come through drawScalar under a budget per call, and the plain forms
 * pass a null source, which selects the system generator. The ZulSm2 encrypt and decrypt wrappers
 * join C1, C3 and C2 into one run of bytes in a t_buf. Only the public key check uses the Field256
 * arithmetic instead of OpenSSL.
 */
#include "channel/SM/ZULSM2.h"

#include "channel/SM/ZULBufferPrivate.h"
#include "channel/SM/ZULSM3.h"
#include "channel/SM/ZULSSLError.h"

#include <openssl/bn.h>

#include <cstdint>
#include <cstring>

namespace {

// sm2p256v1, GB/T 32918.5.
constexpr unsigned char kP[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The constants are big-endian byte strings because they serve twice: BN_bin2bn reads them in that
// order, and sm3_digest_z hashes kA, kB, kGx and kGy as they stand.
constexpr unsigned char kA[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
constexpr unsigned char kB[32] = {
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
constexpr unsigned char kN[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
// n - 1: a private key must stay below it, since signing inverts 1 + d.
constexpr unsigned char kNMinus1[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x22};
constexpr unsigned char kGx[32] = {
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr unsigned char kGy[32] = {
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// Numbers below 2^256 for the curve's equation (a public key's check): four 64-bit words, the least
// significant first. Public values only, so nothing here needs to run in constant time.
struct Field256 {
    uint64_t w[4] = {};

    static Field256 from(const unsigned char bytes[32]) {
        Field256 n;
        // Bytes 0 to 7 are shifted into w[3] and bytes 24 to 31 into w[0], so the last byte of the
        // big-endian input becomes the lowest byte of w[0].
        for (int i = 0; i < 32; ++i) n.w[3 - i / 8] = (n.w[3 - i / 8] << 8) | bytes[i];
        return n;
    }
    bool below(const Field256& o) const {
        // The most significant word that differs decides; equal numbers are not below each other.
        for (int i = 3; i >= 0; --i)
            if (w[i] != o.w[i]) return w[i] < o.w[i];
        return false;
    }
    bool bit(int i) const { return (w[i / 64] >> (i % 64)) & 1; }
    bool operator==(const Field256& o) const {
        return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
    }
};

// a - b modulo 2^256; true on a borrow.
bool subtractWords(const Field256& a, const Field256& b, Field256& out) {
    unsigned borrow = 0;
    for (int i = 0; i < 4; ++i) {
        // A negative difference wraps in 128 bits and sets bit 64, which is taken as the next
        // borrow. For 0 - 1 the word becomes all ones and the borrow 1.
        unsigned __int128 d = static_cast<unsigned __int128>(a.w[i]) - b.w[i] - borrow;
        out.w[i] = static_cast<uint64_t>(d);
        borrow = static_cast<unsigned>(d >> 64) & 1;
    }
    return borrow != 0;
}

// a + b modulo 2^256; true on a carry.
bool addWords(const Field256& a, const Field256& b, Field256& out) {
    unsigned carry = 0;
    for (int i = 0; i < 4; ++i) {
        // The largest possible sum is 2^65 - 1, so the carry is 0 or 1. Each word is read before
        // it is stored, which lets out be the same object as a or b, as addMod and subMod need.
        unsigned __int128 t = static_cast<unsigned __int128>(a.w[i]) + b.w[i] + carry;
        out.w[i] = static_cast<uint64_t>(t);
        carry = static_cast<unsigned>(t >> 64);
    }
    return carry != 0;
}

// a + b mod m, for a, b < m. Where the sum passed 2^256, taking m off modulo 2^256 still gives
// a + b - m.
Field256 addMod(const Field256& a, const Field256& b, const Field256& m) {
    Field256 sum;
    // One subtraction is enough because a + b < 2m. With m = 7, 5 + 4 = 9 gives 2, and a sum equal
    // to m gives 0.
    if (addWords(a, b, sum) || !sum.below(m)) subtractWords(sum, m, sum);
    return sum;
}

// a - b mod m, for a, b < m.
Field256 subMod(const Field256& a, const Field256& b, const Field256& m) {
    Field256 d;
    // A borrow means the result stands 2^256 too high, and adding m wraps it back into range. With
    // m = 7, 2 - 5 leaves 2^256 - 3, and adding 7 gives 4.
    if (subtractWords(a, b, d)) addWords(d, m, d);
    return d;
}

// a * b mod m, for a, b < m: doubling and adding over the bits of b.
Field256 mulMod(const Field256& a, const Field256& b, const Field256& m) {
    Field256 r;
    // Runs from the top bit down, doubling r each time and adding a where the bit is set. For b =
    // 5, binary 101, r goes a, 2a, then 4a + a = 5a. Each step reduces, so r stays below m as
    // addMod requires.
    for (int i = 255; i >= 0; --i) {
        r = addMod(r, r, m);
        if (b.bit(i)) r = addMod(r, a, m);
    }
    return r;
}

constexpr int kCurveName = 1172;
// At 32 bytes per block this allows at most 2^25 blocks, so the 32-bit counter of the key
// derivation cannot wrap.
constexpr size_t kKdfLimit = size_t{1} << 30;
// Upper bound on scalar draws in one operation. An honest generator needs more than one draw
// with a probability near 2^-32 (or 1/256 per draw for a one-byte message's key stream), so
// reaching the bound means the source is broken or fixed; the operation then fails instead of
// spinning.
constexpr int kMaxDraws = 64;

// One operation's big-number context (with an open frame), its group and up to four points,
// all released together.
class Session {
public:
    // A failure leaves the members null instead of throwing, so callers must test hasContext and
    // hasGroup before using the session. The secure form takes its numbers from OpenSSL's secure
    // heap where that has been set up; it is chosen by the operations that handle a private key or
    // a secret scalar.
    explicit Session(bool secure) {
        ctx_ = secure ? BN_CTX_secure_new() : BN_CTX_new();
        if (ctx_ == nullptr) return;
        // BN_CTX_get may only be used inside an open frame, so this has to come before the first
        // number().
        BN_CTX_start(ctx_);
        group_ = ZUL_EC_GROUP_New_SM2();
    }
    ~Session() {
        // Points, frame and context go before the group the points were made for. Pointers
        // obtained from number() and point() are owned here and must not be freed by callers or
        // used after the session ends.
        for (EC_POINT* p : points_) EC_POINT_free(p);
        if (ctx_ != nullptr) {
            BN_CTX_end(ctx_);
            BN_CTX_free(ctx_);
        }
        EC_GROUP_free(group_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool hasContext() const { return ctx_ != nullptr; }
    bool hasGroup() const { return group_ != nullptr; }
    BN_CTX* ctx() { return ctx_; }
    EC_GROUP* group() { return group_; }
    const BIGNUM* order() const { return EC_GROUP_get0_order(group_); }
    const BIGNUM* cofactor() const { return EC_GROUP_get0_cofactor(group_); }

    // A number from the frame; once one request fails every later one fails too, so checking
    // the last of a series is enough.
    BIGNUM* number() { return BN_CTX_get(ctx_); }

    // Hands out the first unused slot; the result is null when the allocation fails or the four
    // slots are taken, so a fifth point needs a larger array.
    EC_POINT* point() {
        for (EC_POINT*& p : points_) {
            if (p == nullptr) {
                p = EC_POINT_new(group_);
                return p;
            }
        }
        return nullptr;
    }

private:
    BN_CTX* ctx_ = nullptr;
    EC_GROUP* group_ = nullptr;
    EC_POINT* points_[4] = {};
};

// Reads x||y as a point of the group. False when a coordinate is not below p, when the point is
// not on the curve (OpenSSL refuses to set such a point) or on an arithmetic failure.
bool readPoint(Session& s, EC_POINT* point, const unsigned char* x32, const unsigned char* y32) {
    // These three numbers stay taken from the frame until the session ends.
    BIGNUM* p = s.number();
    BIGNUM* x = s.number();
    BIGNUM* y = s.number();
    if (y == nullptr) return false;
    if (BN_bin2bn(kP, 32, p) == nullptr || BN_bin2bn(x32, 32, x) == nullptr || BN_bin2bn(y32, 32, y) == nullptr) {
        return false;
    }
    // Values x and x + p stand for the same field element, so this test leaves each point just one
    // accepted encoding.
    if (BN_cmp(x, p) >= 0 || BN_cmp(y, p) >= 0) return false;
    if (EC_POINT_set_affine_coordinates(s.group(), point, x, y, s.ctx()) != 1) return false;
    return EC_POINT_is_on_curve(s.group(), point, s.ctx()) == 1;
}

// Writes the affine coordinates as 32 + 32 bytes, using x and y as scratch. False at infinity or
// on failure.
bool writePoint(Session& s, const EC_POINT* point, BIGNUM* x, BIGNUM* y, unsigned char* x32, unsigned char* y32) {
    // Both x and y are overwritten. Padding to 32 bytes keeps the leading zeros of a small
    // coordinate, which the fixed offsets and the hashes rely on.
    if (EC_POINT_get_affine_coordinates(s.group(), point, x, y, s.ctx()) != 1) return false;
    return BN_bn2binpad(x, x32, 32) == 32 && BN_bn2binpad(y, y32, 32) == 32;
}

// Draws a scalar in [1, upper - 1] from 32 bytes of the source. `budget` counts the draws left in
// this operation. False when the source fails or the budget is spent.
bool drawScalar(const ZULRandomSource* random, BIGNUM* k, const BIGNUM* upper, int& budget) {
    unsigned char bytes[32];
    bool ok = false;
    while (budget > 0) {
        --budget;
        if (random->fill(random->context, bytes, sizeof bytes) != 1) break;
        if (BN_bin2bn(bytes, sizeof bytes, k) == nullptr) break;
        // An unsuitable candidate is dropped, not reduced modulo upper, since reduction would make
        // the small values more likely. Thirty-two bytes of 0xFF, for example, exceed n and cost
        // one draw.
        if (!BN_is_zero(k) && BN_cmp(k, upper) < 0) {
            ok = true;
            break;
        }
    }
    // Writing through volatile keeps the compiler from dropping a wipe of an array that is not
    // read again. The failure paths leave the loop with break so that they pass here too.
    volatile unsigned char* wipe = bytes;
    for (size_t i = 0; i < sizeof bytes; ++i) wipe[i] = 0;
    return ok;
}

// A source without a fill function counts as no source.
const ZULRandomSource* sourceOrSystem(const ZULRandomSource* random) {
    return random != nullptr && random->fill != nullptr ? random : ZULSystemRandomSource();
}

bool allZero(const unsigned char* p, size_t n) {
    unsigned char acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

// SM3(x2 || middle || y2).
void digestAround(const unsigned char* x2, const unsigned char* middle, size_t length, const unsigned char* y2,
                  unsigned char out[32]) {
    // Encryption and decryption both build C3 here, so the two sides hash the same layout.
    zul_sm3_ctx_t ctx;
    zul_sm3_init(&ctx);
    zul_sm3_update(&ctx, x2, 32);
    zul_sm3_update(&ctx, middle, length);
    zul_sm3_update(&ctx, y2, 32);
    zul_sm3_final(&ctx, out);
}

}  // namespace

extern "C" EC_GROUP* ZUL_EC_GROUP_New_SM2(void) {
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) return nullptr;
    BN_CTX_start(ctx);
    EC_GROUP* group = nullptr;
    EC_POINT* generator = nullptr;
    bool ok = false;
    BIGNUM* p = BN_CTX_get(ctx);
    BIGNUM* a = BN_CTX_get(ctx);
    BIGNUM* b = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    BIGNUM* n = BN_CTX_get(ctx);
    BIGNUM* h = BN_CTX_get(ctx);
    // A null h stands for a failure of any of the requests above it. The cofactor is set to 1,
    // which the public key check at the end also relies on.
    if (h != nullptr && BN_bin2bn(kP, 32, p) && BN_bin2bn(kA, 32, a) && BN_bin2bn(kB, 32, b) &&
        BN_bin2bn(kGx, 32, x) && BN_bin2bn(kGy, 32, y) && BN_bin2bn(kN, 32, n) && BN_set_word(h, 1)) {
        group = EC_GROUP_new_curve_GFp(p, a, b, ctx);
        if (group != nullptr) {
            EC_GROUP_set_curve_name(group, kCurveName);
            generator = EC_POINT_new(group);
            ok = generator != nullptr && EC_POINT_set_affine_coordinates(group, generator, x, y, ctx) == 1 &&
                 EC_GROUP_set_generator(group, generator, n, h) == 1;
        }
    }
    // The group holds its own copy of the generator after EC_GROUP_set_generator, so this one is
    // released on success as well. Freeing a null point or group does nothing, which lets all
    // failures share this path.
    EC_POINT_free(generator);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    if (!ok) {
        EC_GROUP_free(group);
        return nullptr;
    }
    // The caller owns the group and must release it with EC_GROUP_free.
    return group;
}

// Fills out with SM3(Z || counter || info) for counter = 1, 2 and so on, and cuts the last block
// to fit: 70 bytes come from blocks of 32, 32 and 6. It returns 1 on success and 0 on refused
// arguments, unlike the ZUL_ codes used by its callers.
extern "C" int ECDH_KDF_X9_62_With_SM3(unsigned char* out, size_t outLength, const unsigned char* Z, size_t ZLength,
                                       const unsigned char* info, size_t infoLength) {
    if (outLength > kKdfLimit || ZLength > kKdfLimit || infoLength > kKdfLimit) return 0;
    if ((out == nullptr && outLength > 0) || (Z == nullptr && ZLength > 0) || (info == nullptr && infoLength > 0)) {
        return 0;
    }
    unsigned char block[32];
    unsigned char counter[4];
    uint32_t i = 1;
    while (outLength > 0) {
        // The counter enters the hash as four big-endian bytes and starts at 1; both sides must
        // agree on this to get the same stream.
        zul::storeBE32(counter, i++);
        zul_sm3_ctx_t ctx;
        zul_sm3_init(&ctx);
        zul_sm3_update(&ctx, Z, ZLength);
        zul_sm3_update(&ctx, counter, sizeof counter);
        zul_sm3_update(&ctx, info, infoLength);
        zul_sm3_final(&ctx, block);
        size_t take = outLength < sizeof block ? outLength : sizeof block;
        std::memcpy(out, block, take);
        out += take;
        outLength -= take;
    }
    // The last block still holds derived bytes, some of them possibly part of the key stream just
    // given out.
    volatile unsigned char* wipe = block;
    for (size_t k = 0; k < sizeof block; ++k) wipe[k] = 0;
    return 1;
}

extern "C" int ecdh_KDF_X9_63_SM3(unsigned char* out, size_t outLength, const unsigned char* Z, size_t ZLength,
                                  const unsigned char* info, size_t infoLength) {
    return ECDH_KDF_X9_62_With_SM3(out, outLength, Z, ZLength, info, infoLength);
}

extern "C" int sm3_digest_z(const unsigned char* id, size_t idLength, const unsigned char X[32],
                            const unsigned char Y[32], unsigned char digest[32]) {
    if (id == nullptr || X == nullptr || Y == nullptr || digest == nullptr) return ZUL_ERR_MISSING_INPUT;
    if (idLength < 1 || idLength > ZUL_SM2_MAX_ID_LENGTH) return ZUL_ERR_LENGTH;
    // The id length is hashed in bits as two big-endian bytes: 16 bytes give 128, stored as 00 80.
    // Two bytes reach 65535 bits, so ZUL_SM2_MAX_ID_LENGTH must not exceed 8191.
    unsigned char entl[2] = {static_cast<unsigned char>((idLength * 8) >> 8),
                             static_cast<unsigned char>(idLength * 8)};
    zul_sm3_ctx_t ctx;
    zul_sm3_init(&ctx);
    zul_sm3_update(&ctx, entl, sizeof entl);
    zul_sm3_update(&ctx, id, idLength);
    zul_sm3_update(&ctx, kA, 32);
    zul_sm3_update(&ctx, kB, 32);
    zul_sm3_update(&ctx, kGx, 32);
    zul_sm3_update(&ctx, kGy, 32);
    zul_sm3_update(&ctx, X, 32);
    zul_sm3_update(&ctx, Y, 32);
    zul_sm3_final(&ctx, digest);
    return ZUL_OK;
}

extern "C" int sm3_digest_with_preprocess(const unsigned char* message, size_t length, const unsigned char* id,
                                          size_t idLength, const unsigned char X[32], const unsigned char Y[32],
                                          unsigned char digest[32]) {
    if (digest == nullptr || (message == nullptr && length > 0)) return ZUL_ERR_MISSING_INPUT;
    unsigned char z[32];
    // Any failure here becomes ZUL_ERR_Z, so a missing X or an id of the wrong length shows up
    // under that code. Otherwise the result is SM3(z || message), which ties the message to the
    // signer's id and key.
    if (sm3_digest_z(id, idLength, X, Y, z) != 0) return ZUL_ERR_Z;
    zul_sm3_ctx_t ctx;
    zul_sm3_init(&ctx);
    zul_sm3_update(&ctx, z, sizeof z);
    zul_sm3_update(&ctx, message, length);
    zul_sm3_final(&ctx, digest);
    return ZUL_OK;
}

// X and Y must be the public key that belongs to d. They enter the digest only, and a verifier
// holding another key computes a different e.
extern "C" int sm2_sign_data_with_random(const unsigned char* message, size_t length, const unsigned char* id,
                                         size_t idLength, const unsigned char X[32], const unsigned char Y[32],
                                         const unsigned char d[32], unsigned char signature[64],
                                         const ZULRandomSource* random) {
    if (d == nullptr || signature == nullptr || (message == nullptr && length > 0)) return ZUL_ERR_MISSING_INPUT;
    unsigned char digest[32];
    if (sm3_digest_with_preprocess(message, length, id, idLength, X, Y, digest) != 0) return ZUL_ERR_Z;
    random = sourceOrSystem(random);

    Session s(true);
    if (!s.hasContext() || !s.hasGroup()) return ZUL_ERR_MEMORY;
    EC_POINT* kG = s.point();
    BIGNUM* e = s.number();
    BIGNUM* key = s.number();
    BIGNUM* k = s.number();
    BIGNUM* r = s.number();
    BIGNUM* sig = s.number();
    BIGNUM* inverse = s.number();
    BIGNUM* t1 = s.number();
    BIGNUM* t2 = s.number();
    BIGNUM* x1 = s.number();
    BIGNUM* y1 = s.number();
    if (kG == nullptr || y1 == nullptr) return ZUL_ERR_MEMORY;
    const BIGNUM* n = s.order();

    if (BN_bin2bn(digest, 32, e) == nullptr || BN_bin2bn(d, 32, key) == nullptr) return ZUL_ERR_SIGN;
    // (1 + d)^-1 mod n, the same for every k.
    if (!BN_set_word(t1, 1) || !BN_add(t2, key, t1) || BN_mod_inverse(inverse, t2, n, s.ctx()) == nullptr) {
        // The inverse does not exist when 1 + d is a multiple of n, as for d = n - 1, and signing
        // then fails before any scalar is drawn.
        return ZUL_ERR_SIGN;
    }
    int budget = kMaxDraws;
    // The retries below continue with a fresh k and spend the same budget, so the loop ends even
    // with a source that repeats itself.
    while (drawScalar(random, k, n, budget)) {
        if (EC_POINT_mul(s.group(), kG, k, nullptr, nullptr, s.ctx()) != 1 ||
            EC_POINT_get_affine_coordinates(s.group(), kG, x1, y1, s.ctx()) != 1 ||
            !BN_mod_add(r, e, x1, n, s.ctx())) {
            return ZUL_ERR_SIGN;
        }
        // Verification refuses r = 0, so such a signature would be useless.
        if (BN_is_zero(r)) continue;
        if (!BN_add(t1, r, k)) return ZUL_ERR_SIGN;
        // With r + k = n, s comes out as -r and verification rejects r + s = 0. For n = 7, d = 1,
        // r = 3, k = 4: the inverse of 2 is 4, s = 4 * (4 - 3) = 4, and r + s = 7. Both terms are
        // below n, so comparing with n itself covers the case.
        if (BN_cmp(t1, n) == 0) continue;
        // s = (1 + d)^-1 * (k - r * d) mod n
        if (!BN_mod_mul(t1, r, key, n, s.ctx()) || !BN_mod_sub(t2, k, t1, n, s.ctx()) ||
            !BN_mod_mul(sig, inverse, t2, n, s.ctx())) {
            return ZUL_ERR_SIGN;
        }
        if (BN_is_zero(sig)) continue;
        // The signature is r then s, each padded to 32 bytes, and the output is touched only once
        // both values have passed their tests.
        if (BN_bn2binpad(r, signature, 32) != 32 || BN_bn2binpad(sig, signature + 32, 32) != 32) return ZUL_ERR_SIGN;
        return ZUL_OK;
    }
    // Reached when the source fails or the budget is spent.
    return ZUL_ERR_SIGN;
}

extern "C" int sm2_sign_data(const unsigned char* message, size_t length, const unsigned char* id, size_t idLength,
                             const unsigned char X[32], const unsigned char Y[32], const unsigned char d[32],
                             unsigned char signature[64]) {
    return sm2_sign_data_with_random(message, length, id, idLength, X, Y, d, signature, nullptr);
}

extern "C" int sm2_verify_sig(const unsigned char* message, size_t length, const unsigned char* id, size_t idLength,
                              const unsigned char X[32], const unsigned char Y[32], const unsigned char signature[64]) {
    if (signature == nullptr || (message == nullptr && length > 0)) return ZUL_ERR_MISSING_INPUT;
    // The inputs here are public, so the ordinary context will do.
    Session s(false);
    if (!s.hasContext() || !s.hasGroup()) return ZUL_ERR_MEMORY;
    EC_POINT* publicKey = s.point();
    EC_POINT* sum = s.point();
    BIGNUM* e = s.number();
    BIGNUM* r = s.number();
    BIGNUM* sig = s.number();
    BIGNUM* t = s.number();
    BIGNUM* x1 = s.number();
    BIGNUM* y1 = s.number();
    BIGNUM* check = s.number();
    if (publicKey == nullptr || sum == nullptr || check == nullptr) return ZUL_ERR_MEMORY;
    const BIGNUM* n = s.order();

    if (BN_bin2bn(signature, 32, r) == nullptr || BN_bin2bn(signature + 32, 32, sig) == nullptr) {
        return ZUL_ERR_SIG_VERIFY;
    }
    // Both numbers must lie in 1 to n - 1. A value of n or more could otherwise be a second
    // spelling of a smaller one, since the arithmetic below works modulo n.
    if (BN_is_zero(r) || BN_cmp(r, n) >= 0 || BN_is_zero(sig) || BN_cmp(sig, n) >= 0) return ZUL_ERR_SIG_RANGE;

    unsigned char digest[32];
    if (sm3_digest_with_preprocess(message, length, id, idLength, X, Y, digest) != 0) return ZUL_ERR_Z;
    if (BN_bin2bn(digest, 32, e) == nullptr) return ZUL_ERR_SIG_VERIFY;

    // With t = 0 the public key would drop out of the sum below, and the result would say nothing
    // about the signer.
    if (!BN_mod_add(t, r, sig, n, s.ctx()) || BN_is_zero(t)) return ZUL_ERR_SIG_VERIFY;
    if (!readPoint(s, publicKey, X, Y)) return ZUL_ERR_SIG_VERIFY;
    // (x1, y1) = s*G + t*P
    if (EC_POINT_mul(s.group(), sum, sig, publicKey, t, s.ctx()) != 1 ||
        EC_POINT_get_affine_coordinates(s.group(), sum, x1, y1, s.ctx()) != 1 ||
        !BN_mod_add(check, e, x1, n, s.ctx())) {
        return ZUL_ERR_SIG_VERIFY;
    }
    // For a genuine signature s + t*d equals k modulo n, so the sum is k*G and e + x1 gives r
    // again. With n = 7, d = 2, k = 5, r = 1: the inverse of 3 is 5, s = 5 * (5 - 2) mod 7 = 1, t
    // = 2, and 1 + 2 * 2 = 5.
    return BN_cmp(check, r) == 0 ? ZUL_OK : ZUL_ERR_SIG_VERIFY;
}

// On success out holds d, X and Y, 32 bytes each in that order.
extern "C" int zul_sm2_create_key_pair_with_random(unsigned char out[96], const ZULRandomSource* random) {
    if (out == nullptr) return ZUL_ERR_KEYPAIR;
    random = sourceOrSystem(random);
    Session s(true);
    if (!s.hasContext() || !s.hasGroup()) return ZUL_ERR_MEMORY;
    EC_POINT* publicKey = s.point();
    BIGNUM* d = s.number();
    BIGNUM* upper = s.number();
    BIGNUM* x = s.number();
    BIGNUM* y = s.number();
    if (publicKey == nullptr || y == nullptr) return ZUL_ERR_MEMORY;
    // drawScalar excludes the upper bound, so d falls in 1 to n - 2 and 1 + d always has an
    // inverse for signing.
    if (BN_bin2bn(kNMinus1, 32, upper) == nullptr) return ZUL_ERR_KEYPAIR;
    int budget = kMaxDraws;
    if (!drawScalar(random, d, upper, budget)) return ZUL_ERR_KEYPAIR;
    unsigned char result[96];
    bool ok = EC_POINT_mul(s.group(), publicKey, d, nullptr, nullptr, s.ctx()) == 1 &&
              BN_bn2binpad(d, result, 32) == 32 && writePoint(s, publicKey, x, y, result + 32, result + 64);
    // The key pair is built aside and copied only when complete, so a failure leaves out as it
    // was. The local copy is wiped because it starts with d.
    if (ok) std::memcpy(out, result, sizeof result);
    volatile unsigned char* wipe = result;
    for (size_t i = 0; i < sizeof result; ++i) wipe[i] = 0;
    return ok ? ZUL_OK : ZUL_ERR_KEYPAIR;
}

extern "C" int zul_sm2_create_key_pair(unsigned char out[96]) {
    return zul_sm2_create_key_pair_with_random(out, nullptr);
}

extern "C" int zul_sm2_encrypt_with_random(const unsigned char* message, size_t length, const unsigned char X[32],
                                           const unsigned char Y[32], unsigned char C1out[64],
                                           unsigned char C3out[32], unsigned char* C2out,
                                           const ZULRandomSource* random) {
    if (X == nullptr || Y == nullptr || C1out == nullptr || C3out == nullptr || (message == nullptr && length > 0)) {
        return ZUL_ERR_MISSING_INPUT;
    }
    // An empty message has an empty key stream, which never holds a non-zero byte: there is
    // nothing to encrypt.
    if (length == 0) return ZUL_ERR_LENGTH;
    if (C2out == nullptr) return ZUL_ERR_MISSING_INPUT;
    if (length > kKdfLimit) return ZUL_ERR_KDF;
    random = sourceOrSystem(random);

    Session s(true);
    if (!s.hasContext()) return ZUL_ERR_MEMORY;
    if (!s.hasGroup()) return ZUL_ERR_ENCRYPT;
    EC_POINT* publicKey = s.point();
    EC_POINT* check = s.point();
    EC_POINT* c1 = s.point();
    EC_POINT* shared = s.point();
    BIGNUM* k = s.number();
    BIGNUM* x = s.number();
    BIGNUM* y = s.number();
    if (shared == nullptr || y == nullptr) return ZUL_ERR_ENCRYPT;
    const BIGNUM* n = s.order();

    // The key is checked before any scalar is drawn, so a coordinate out of range or a point off
    // the curve ends the call here.
    if (!readPoint(s, publicKey, X, Y)) return ZUL_ERR_ENCRYPT;
    if (EC_POINT_mul(s.group(), check, nullptr, publicKey, s.cofactor(), s.ctx()) != 1) return ZUL_ERR_ENCRYPT;
    if (EC_POINT_is_at_infinity(s.group(), check) == 1) return ZUL_ERR_PUBKEY_INFINITY;

    // Scratch wipes the key stream on every way out of the function.
    zul::Scratch keyStream(length);
    if (!keyStream.ok()) return ZUL_ERR_MEMORY;
    unsigned char c1Bytes[64];
    unsigned char xy2[64];
    int budget = kMaxDraws;
    int rc = ZUL_ERR_ENCRYPT;
    // Each pass computes C1 = k*G and the shared point k*P. The receiver reaches the same point as
    // d*C1 = d*k*G, so both sides derive one key stream from x2 || y2.
    while (drawScalar(random, k, n, budget)) {
        if (EC_POINT_mul(s.group(), c1, k, nullptr, nullptr, s.ctx()) != 1 ||
            !writePoint(s, c1, x, y, c1Bytes, c1Bytes + 32) ||
            EC_POINT_mul(s.group(), shared, nullptr, publicKey, k, s.ctx()) != 1 ||
            !writePoint(s, shared, x, y, xy2, xy2 + 32)) {
            rc = ZUL_ERR_ENCRYPT;
            break;
        }
        if (ECDH_KDF_X9_62_With_SM3(keyStream.data(), length, xy2, sizeof xy2, nullptr, 0) != 1) {
            rc = ZUL_ERR_KDF;
            break;
        }
        // XOR with an all-zero stream would copy the message out unchanged, so a new k is drawn.
        if (allZero(keyStream.data(), length)) continue;
        // C3 first: C2out may be the message itself.
        digestAround(xy2, message, length, xy2 + 32, C3out);
        std::memcpy(C1out, c1Bytes, sizeof c1Bytes);
        // XOR undoes itself: 0x41 with stream byte 0x5A gives 0x1B, and 0x1B with 0x5A gives 0x41
        // back. C1out and C3out must not overlap the message, since they are written before this
        // last read of it.
        for (size_t i = 0; i < length; ++i) C2out[i] = message[i] ^ keyStream.data()[i];
        rc = ZUL_OK;
        break;
    }
    // The key stream can be derived again from x2 and y2, so they are wiped as well.
    volatile unsigned char* wipe = xy2;
    for (size_t i = 0; i < sizeof xy2; ++i) wipe[i] = 0;
    return rc;
}

extern "C" int zul_sm2_encrypt(const unsigned char* message, size_t length, const unsigned char X[32],
                               const unsigned char Y[32], unsigned char C1out[64], unsigned char C3out[32],
                               unsigned char* C2out) {
    return zul_sm2_encrypt_with_random(message, length, X, Y, C1out, C3out, C2out, nullptr);
}

extern "C" int zul_sm2_decrypt(const unsigned char C1in[64], const unsigned char C3in[32], const unsigned char* C2,
                               size_t C2Length, const unsigned char d[32], unsigned char* plaintextOut) {
    if (C1in == nullptr || C3in == nullptr || d == nullptr || (C2 == nullptr && C2Length > 0) ||
        (plaintextOut == nullptr && C2Length > 0)) {
        return ZUL_ERR_MISSING_INPUT;
    }
    if (C2Length > kKdfLimit) return ZUL_ERR_KDF;
    Session s(true);
    if (!s.hasContext()) return ZUL_ERR_MEMORY;
    if (!s.hasGroup()) return ZUL_ERR_DECRYPT;
    EC_POINT* c1 = s.point();
    EC_POINT* check = s.point();
    EC_POINT* shared = s.point();
    BIGNUM* key = s.number();
    BIGNUM* x = s.number();
    BIGNUM* y = s.number();
    if (shared == nullptr || y == nullptr) return ZUL_ERR_DECRYPT;

    if (BN_bin2bn(d, 32, key) == nullptr) return ZUL_ERR_DECRYPT;
    // C1 must be a canonical encoding of a point on the curve.
    if (!readPoint(s, c1, C1in, C1in + 32)) return ZUL_ERR_CIPHERTEXT;
    if (EC_POINT_mul(s.group(), check, nullptr, c1, s.cofactor(), s.ctx()) != 1) return ZUL_ERR_DECRYPT;
    if (EC_POINT_is_at_infinity(s.group(), check) == 1) return ZUL_ERR_CIPHERTEXT;

    unsigned char xy2[64];
    // When d is a multiple of n the product is the point at infinity, which has no affine
    // coordinates; writePoint then fails and the call returns ZUL_ERR_DECRYPT.
    if (EC_POINT_mul(s.group(), shared, nullptr, c1, key, s.ctx()) != 1 || !writePoint(s, shared, x, y, xy2, xy2 + 32)) {
        return ZUL_ERR_DECRYPT;
    }
    zul::Scratch keyStream(C2Length);
    // The plaintext waits here until C3 has been checked, so a mismatch releases none of it to the
    // caller.
    zul::Scratch plain(C2Length);
    // From here on each failure sets rc and falls through instead of returning, so that xy2 is
    // wiped at the end.
    int rc = ZUL_OK;
    if (!keyStream.ok() || !plain.ok()) {
        rc = ZUL_ERR_MEMORY;
    } else if (ECDH_KDF_X9_62_With_SM3(keyStream.data(), C2Length, xy2, sizeof xy2, nullptr, 0) != 1) {
        rc = ZUL_ERR_KDF;
    } else if (C2Length == 0 || allZero(keyStream.data(), C2Length)) {
        // A sender using the encryption above never produces an empty C2 or an all-zero stream, so
        // either one marks the ciphertext as bad. An empty C2 gets this far because the key
        // derivation accepts a length of 0.
        rc = ZUL_ERR_CIPHERTEXT;
    } else {
        for (size_t i = 0; i < C2Length; ++i) plain.data()[i] = C2[i] ^ keyStream.data()[i];
        unsigned char u[32];
        digestAround(xy2, plain.data(), C2Length, xy2 + 32, u);
        // C3 is recomputed from the recovered plaintext, so a change in C2 or C3, or a wrong d,
        // shows up as a mismatch here.
        if (zul::equalConstTime(u, C3in, sizeof u)) {
            std::memcpy(plaintextOut, plain.data(), C2Length);
        } else {
            rc = ZUL_ERR_CIPHERTEXT;
        }
    }
    volatile unsigned char* wipe = xy2;
    for (size_t i = 0; i < sizeof xy2; ++i) wipe[i] = 0;
    return rc;
}

extern "C" int ZulSm2EncryptWithRandom(const unsigned char* message, size_t length, const unsigned char X[32],
                                       const unsigned char Y[32], t_buf* buffer, const ZULRandomSource* random) {
    if (buffer == nullptr) return ZUL_ERR_NO_OUTPUT;
    if (message == nullptr && length > 0) return ZUL_ERR_MISSING_INPUT;
    if (length == 0) return ZUL_ERR_LENGTH;
    // Keeps the sum below from wrapping and makes the later cast to int32_t exact.
    if (length > static_cast<size_t>(INT32_MAX) - ZUL_SM2_CIPHERTEXT_OVERHEAD) return ZUL_ERR_MEMORY;
    int rc = t_buf_resize(buffer, ZUL_SM2_CIPHERTEXT_OVERHEAD + length);
    if (rc != 0) return rc;
    // Taken after the resize, which may have replaced the storage. For the same reason the message
    // must not lie in this buffer. C1 takes 64 bytes and C3 32, so C2 starts at offset 96, which
    // ZUL_SM2_CIPHERTEXT_OVERHEAD has to match.
    unsigned char* out = buffer->data + buffer->len;
    // Nothing is written on failure, so the buffer keeps its length and its trailing zero byte.
    rc = zul_sm2_encrypt_with_random(message, length, X, Y, out, out + 64, out + 96, random);
    if (rc != 0) return rc;
    buffer->len += static_cast<int32_t>(ZUL_SM2_CIPHERTEXT_OVERHEAD + length);
    buffer->data[buffer->len] = 0;
    return ZUL_OK;
}

extern "C" int ZulSm2Encrypt(const unsigned char* message, size_t length, const unsigned char X[32],
                             const unsigned char Y[32], t_buf* buffer) {
    return ZulSm2EncryptWithRandom(message, length, X, Y, buffer, nullptr);
}

extern "C" int ZulSm2Decrypt(const unsigned char* ciphertext, size_t length, const unsigned char d[32],
                             t_buf* buffer) {
    if (ciphertext == nullptr) return ZUL_ERR_MISSING_INPUT;
    // A ciphertext of exactly the overhead passes this test with an empty C2 and is refused by
    // zul_sm2_decrypt.
    if (length < ZUL_SM2_CIPHERTEXT_OVERHEAD) return ZUL_ERR_LENGTH;
    if (buffer == nullptr) return ZUL_ERR_NO_OUTPUT;
    size_t plainLength = length - ZUL_SM2_CIPHERTEXT_OVERHEAD;
    int rc = t_buf_resize(buffer, plainLength);
    if (rc != 0) return rc;
    // The plaintext lands after the existing content, and len moves only once decryption has
    // succeeded, so a failure does not change what the buffer holds. The ciphertext must be stored
    // elsewhere, as the resize may free the old block.
    unsigned char* out = buffer->data + buffer->len;
    rc = zul_sm2_decrypt(ciphertext, ciphertext + 64, ciphertext + 96, plainLength, d, out);
    if (rc != 0) return rc;
    buffer->len += static_cast<int32_t>(plainLength);
    buffer->data[buffer->len] = 0;
    return ZUL_OK;
}

extern "C" int ZulSm2PublicKeyIsValid(const unsigned char X[32], const unsigned char Y[32]) {
    if (X == nullptr || Y == nullptr) return 0;
    // A point given by its affine coordinates is not at infinity, and the curve's cofactor is one,
    // so a point of the curve is a public key. The check is the curve's equation in the field,
    // without OpenSSL: the application checks its settings' key before its window shows, and
    // would otherwise load OpenSSL for it.
    const Field256 p = Field256::from(kP);
    const Field256 x = Field256::from(X), y = Field256::from(Y);
    // The modular helpers require operands below p, so this must come before the arithmetic; it
    // also refuses a second encoding of the same coordinate.
    if (!x.below(p) || !y.below(p)) return 0;
    // y^2 = x^3 + ax + b with a = p - 3.
    const Field256 lhs = mulMod(y, y, p);
    // As a = p - 3, the term ax is taken off as x + x + x. In a field of 7 with b = 2 and x = 2,
    // x^3 is 1, 3x is 6, 1 - 6 gives 2, and adding b gives 4, which y = 2 matches.
    const Field256 rhs = addMod(subMod(mulMod(mulMod(x, x, p), x, p), addMod(addMod(x, x, p), x, p), p),
                                Field256::from(kB), p);
    // All-zero coordinates are refused too: the left side is then 0 and the right side is b, which
    // is not zero.
    return lhs == rhs ? 1 : 0;
}
