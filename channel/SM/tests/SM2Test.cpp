/*
 * Tests the SM2 routines against the published example, against OpenSSL's own SM2 and curve
 * arithmetic, and with damaged or out-of-range input that must give a particular error code.
 * Helpers turn the C interface into byte vectors: freshKeyPair splits a generated pair,
 * ciphertextOf and decrypt wrap one call each with a buffer of their own, and onCurve asks OpenSSL
 * about a point. Tests that need a fixed result inject a random source, because signing and
 * encryption otherwise draw a new k. The raw forms are C1||C3||C2 and r||s, which the OpenSSL
 * fixture's tests convert to and from DER.
 */
#include "channel/SM/tests/SmTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

using namespace smtest;

namespace {

// Signer and verifier must use the same identifier, since its hash with the public key goes ahead
// of the message.
const Bytes kId = bytesOf("1234567812345678");
// The published encryption example: "encryption standard" under the example key with the example k.
const Bytes kExampleC1 = fromHex(
    "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
    "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0");
const Bytes kExampleC3 = fromHex("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
const Bytes kExampleC2 = fromHex("21886CA989CA9C7D58087307CA93092D651EFA");

Bytes concat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

struct KeyPair {
    Bytes d, X, Y;
};

KeyPair freshKeyPair() {
    Bytes out(96);
    // The output holds d at 0-31, X at 32-63 and Y at 64-95. EXPECT is used because ASSERT returns
    // without a value and cannot stand in a function that returns one.
    EXPECT_EQ(zul_sm2_create_key_pair(out.data()), 0);
    return {Bytes(out.begin(), out.begin() + 32), Bytes(out.begin() + 32, out.begin() + 64),
            Bytes(out.begin() + 64, out.end())};
}

// Takes X||Y as 64 bytes. OpenSSL already refuses coordinates that are off the curve when they are
// set, so the second check is reached by accepted points only. The result is kept in ok so that
// both paths free everything.
bool onCurve(const Bytes& xy) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* p = EC_POINT_new(group);
    BIGNUM* x = BN_bin2bn(xy.data(), 32, nullptr);
    BIGNUM* y = BN_bin2bn(xy.data() + 32, 32, nullptr);
    bool ok = EC_POINT_set_affine_coordinates(group, p, x, y, nullptr) == 1 &&
              EC_POINT_is_on_curve(group, p, nullptr) == 1;
    BN_free(x);
    BN_free(y);
    EC_POINT_free(p);
    EC_GROUP_free(group);
    return ok;
}

Bytes ciphertextOf(const Bytes& plain, const KeyPair& key) {
    Buf out;
    EXPECT_EQ(ZulSm2Encrypt(plain.data(), plain.size(), key.X.data(), key.Y.data(), out.b), 0);
    return out.bytes();
}

// Returns the code for the caller to judge. On failure the fresh buffer still has length 0, so
// plain becomes empty rather than keeping its earlier content.
int decrypt(const Bytes& cipher, const Bytes& d, Bytes* plain = nullptr) {
    Buf out;
    int rc = ZulSm2Decrypt(cipher.data(), cipher.size(), d.data(), out.b);
    if (plain != nullptr) *plain = out.bytes();
    return rc;
}

// The SM2 example signing key as a fixture, with its OpenSSL counterpart.
class SM2Example : public ::testing::Test {
protected:
    KeyPair key{kExampleD, kExampleX, kExampleY};
    // Supplies the published k, which makes signing and encryption repeatable.
    FixedRandom k{kExampleK};
};

}  // namespace

TEST(SM2Curve, MatchesOpenSSLsBuiltInCurve) {
    EC_GROUP* ours = ZUL_EC_GROUP_New_SM2();
    ASSERT_NE(ours, nullptr);
    EC_GROUP* theirs = EC_GROUP_new_by_curve_name(NID_sm2);
    // EC_GROUP_cmp gives 0 for equal groups; the name checked next is the NID that the group
    // carries besides its parameters.
    EXPECT_EQ(EC_GROUP_cmp(ours, theirs, nullptr), 0);
    EXPECT_EQ(EC_GROUP_get_curve_name(ours), 1172);
    EC_GROUP_free(ours);
    EC_GROUP_free(theirs);
}

TEST_F(SM2Example, DecryptsThePublishedCiphertext) {
    Bytes cipher = concat({&kExampleC1, &kExampleC3, &kExampleC2});
    // 64 bytes of C1, 32 of C3 and 19 of text.
    ASSERT_EQ(cipher.size(), 115u);
    Bytes plain;
    ASSERT_EQ(decrypt(cipher, key.d, &plain), 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "encryption standard");
}

TEST_F(SM2Example, EncryptsToThePublishedCiphertextWithItsK) {
    Bytes plain = bytesOf("encryption standard");
    ZULRandomSource source = k.source();
    Buf out;
    ASSERT_EQ(ZulSm2EncryptWithRandom(plain.data(), plain.size(), key.X.data(), key.Y.data(), out.b, &source), 0);
    EXPECT_EQ(toHex(out.bytes()), toHex(concat({&kExampleC1, &kExampleC3, &kExampleC2})));
}

TEST_F(SM2Example, ZValueAndSignature) {
    Bytes z(32), sig(64);
    // Z is the hash over identifier, curve parameters and public key. Checking it first tells a
    // fault there from one in the signature arithmetic.
    ASSERT_EQ(sm3_digest_z(kId.data(), kId.size(), key.X.data(), key.Y.data(), z.data()), 0);
    EXPECT_EQ(toHex(z), "b2e14c5c79c6df5b85f4fe7ed8db7a262b9da7e07ccb0ea9f4747b8ccda8a4f3");
    Bytes msg = bytesOf("message digest");
    ZULRandomSource source = k.source();
    ASSERT_EQ(sm2_sign_data_with_random(msg.data(), msg.size(), kId.data(), kId.size(), key.X.data(), key.Y.data(),
                                        key.d.data(), sig.data(), &source),
              0);
    EXPECT_EQ(toHex(sig),
              "f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3"
              "b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa");
    EXPECT_EQ(sm2_verify_sig(msg.data(), msg.size(), kId.data(), kId.size(), key.X.data(), key.Y.data(), sig.data()), 0);
}

// A signature verifies only with the same identifier, message and public key.
TEST_F(SM2Example, VerificationRejectsAnyChange) {
    Bytes msg = bytesOf("message digest"), sig(64);
    ASSERT_EQ(sm2_sign_data(msg.data(), msg.size(), kId.data(), kId.size(), key.X.data(), key.Y.data(), key.d.data(),
                            sig.data()),
              0);
    KeyPair other = freshKeyPair();
    Bytes otherId = bytesOf("1234567812345679");
    Bytes flippedMsg = msg;
    flippedMsg[3] ^= 0x01;
    // Bytes 0-31 are r and 32-63 are s, so index 31 is the last byte of r and 40 lies in s.
    // Changes this small keep both numbers below n except with negligible chance, so the expected
    // code is a failed verification and not a range error.
    Bytes flippedR = sig, flippedS = sig;
    flippedR[31] ^= 0x80;
    flippedS[40] ^= 0x01;
    struct Case {
        const char* what;
        const Bytes& msg;
        const Bytes& id;
        const Bytes &X, &Y;
        const Bytes& sig;
    } cases[] = {
        {"other identifier", msg, otherId, key.X, key.Y, sig},
        {"flipped message bit", flippedMsg, kId, key.X, key.Y, sig},
        {"other public key", msg, kId, other.X, other.Y, sig},
        {"flipped bit of r", msg, kId, key.X, key.Y, flippedR},
        {"flipped bit of s", msg, kId, key.X, key.Y, flippedS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sm2_verify_sig(c.msg.data(), c.msg.size(), c.id.data(), c.id.size(), c.X.data(), c.Y.data(),
                                 c.sig.data()),
                  ZUL_ERR_SIG_VERIFY)
            << c.what;
    }
}

TEST_F(SM2Example, SignatureOutOfRange) {
    Bytes msg = bytesOf("m");
    Bytes one(32, 0);
    one[31] = 1;
    Bytes zero(32, 0);
    Bytes nMinus1 = kCurveN;
    // n is an odd prime, so its last byte is not zero and no borrow is needed.
    nMinus1[31] -= 1;
    Bytes r = fromHex("f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3");
    // s = n - r, so that r + s = n.
    BIGNUM* n = BN_bin2bn(kCurveN.data(), 32, nullptr);
    BIGNUM* rb = BN_bin2bn(r.data(), 32, nullptr);
    BIGNUM* sb = BN_new();
    BN_sub(sb, n, rb);
    Bytes complement(32);
    // Padded to 32 bytes, since a plain conversion drops leading zero bytes and would shift s
    // within the signature.
    BN_bn2binpad(sb, complement.data(), 32);
    BN_free(n);
    BN_free(rb);
    BN_free(sb);
    // 0 and n fail the range check. For r = s = n - 1 both values are in range and t = (r + s) mod
    // n = n - 2, so the signature fails as an ordinary mismatch. With r + s = n, t is 0, which SM2
    // verification has to reject.
    struct Case {
        const char* what;
        Bytes sig;
        int rc;
    } cases[] = {
        {"r = 0", concat({&zero, &one}), ZUL_ERR_SIG_RANGE},
        {"s = 0", concat({&one, &zero}), ZUL_ERR_SIG_RANGE},
        {"r = n", concat({&kCurveN, &one}), ZUL_ERR_SIG_RANGE},
        {"s = n", concat({&one, &kCurveN}), ZUL_ERR_SIG_RANGE},
        {"r = s = n - 1", concat({&nMinus1, &nMinus1}), ZUL_ERR_SIG_VERIFY},
        {"r + s = n", concat({&r, &complement}), ZUL_ERR_SIG_VERIFY},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sm2_verify_sig(msg.data(), msg.size(), kId.data(), kId.size(), key.X.data(), key.Y.data(),
                                 c.sig.data()),
                  c.rc)
            << c.what;
    }
}

TEST_F(SM2Example, IdentifierLengthLimits) {
    Bytes z(32), sig(64, 1), msg = bytesOf("m");
    // Z starts with the identifier's length in bits as a 16-bit number: 8191 * 8 = 65528 fits and
    // 8192 * 8 = 65536 does not.
    Bytes longest(8191, 'i'), tooLong(8192, 'i');
    EXPECT_EQ(sm3_digest_z(longest.data(), longest.size(), key.X.data(), key.Y.data(), z.data()), 0);
    EXPECT_EQ(sm3_digest_z(tooLong.data(), tooLong.size(), key.X.data(), key.Y.data(), z.data()), ZUL_ERR_LENGTH);
    EXPECT_EQ(sm3_digest_z(kId.data(), 0, key.X.data(), key.Y.data(), z.data()), ZUL_ERR_LENGTH);
    EXPECT_EQ(sm3_digest_z(nullptr, 16, key.X.data(), key.Y.data(), z.data()), ZUL_ERR_MISSING_INPUT);
    EXPECT_EQ(sm3_digest_z(kId.data(), 16, nullptr, key.Y.data(), z.data()), ZUL_ERR_MISSING_INPUT);
    // Seen through the functions built on Z, the same identifier faults appear as ZUL_ERR_Z
    // instead of the code that sm3_digest_z itself gives.
    EXPECT_EQ(sm3_digest_with_preprocess(msg.data(), 1, kId.data(), 0, key.X.data(), key.Y.data(), z.data()),
              ZUL_ERR_Z);
    EXPECT_EQ(sm2_sign_data(msg.data(), 1, tooLong.data(), tooLong.size(), key.X.data(), key.Y.data(), key.d.data(),
                            sig.data()),
              ZUL_ERR_Z);
    EXPECT_EQ(sm2_verify_sig(msg.data(), 1, nullptr, 0, key.X.data(), key.Y.data(), sig.data()), ZUL_ERR_Z);
}

// A broken or constant source ends the operation with an error instead of drawing for ever.
TEST_F(SM2Example, UnusableRandomSourceFailsInsteadOfLooping) {
    // A usable value lies in 1 to n - 1, so 0, n and 2^256 - 1 have to be rejected at each draw.
    // The empty value makes the generator itself fail.
    struct Case {
        const char* what;
        Bytes value;
    } cases[] = {
        {"failing generator", {}},
        {"always zero", Bytes(32, 0)},
        {"always n", kCurveN},
        {"always 2^256 - 1", Bytes(32, 0xFF)},
    };
    Bytes msg = bytesOf("m"), sig(64), pair(96), c1(64), c3(32), c2(1);
    for (const auto& c : cases) {
        FixedRandom bad{c.value};
        ZULRandomSource source = bad.source();
        EXPECT_EQ(sm2_sign_data_with_random(msg.data(), 1, kId.data(), 16, key.X.data(), key.Y.data(), key.d.data(),
                                            sig.data(), &source),
                  ZUL_ERR_SIGN)
            << c.what;
        EXPECT_EQ(zul_sm2_create_key_pair_with_random(pair.data(), &source), ZUL_ERR_KEYPAIR) << c.what;
        EXPECT_EQ(zul_sm2_encrypt_with_random(msg.data(), 1, key.X.data(), key.Y.data(), c1.data(), c3.data(),
                                              c2.data(), &source),
                  ZUL_ERR_ENCRYPT)
            << c.what;
        // The three operations together may draw at most 3 * 64 = 192 times, which bounds their
        // retries.
        EXPECT_LE(bad.calls, 3 * 64) << c.what;
    }
    // A private key of n - 1 cannot sign: 1 + d has no inverse.
    Bytes nMinus1 = kCurveN;
    nMinus1[31] -= 1;
    EXPECT_EQ(sm2_sign_data(msg.data(), 1, kId.data(), 16, key.X.data(), key.Y.data(), nMinus1.data(), sig.data()),
              ZUL_ERR_SIGN);
}

TEST(SM2Kdf, BlocksAreConcatenatedAndTruncated) {
    // 33 bytes need two SM3 digests: 32 bytes come from counter 1 and a single byte from counter
    // 2.
    Bytes z = bytesOf("shared secret bytes"), out(33);
    ASSERT_EQ(ECDH_KDF_X9_62_With_SM3(out.data(), out.size(), z.data(), z.size(), nullptr, 0), 1);
    Bytes expected;
    for (uint8_t counter = 1; counter <= 2; ++counter) {
        Bytes block = z;
        // The counter is appended to the secret as a 32-bit big-endian number.
        block.insert(block.end(), {0, 0, 0, counter});
        Bytes digest(32);
        zul_sm3_ctx_t ctx;
        zul_sm3_init(&ctx);
        zul_sm3_update(&ctx, block.data(), block.size());
        zul_sm3_final(&ctx, digest.data());
        expected.insert(expected.end(), digest.begin(), digest.end());
    }
    expected.resize(33);
    EXPECT_EQ(out, expected);
    Bytes same(33);
    ASSERT_EQ(ecdh_KDF_X9_63_SM3(same.data(), same.size(), z.data(), z.size(), nullptr, 0), 1);
    EXPECT_EQ(same, out);
    // The derivation returns 1 on success and 0 on failure, unlike the library's result codes. The
    // huge length must be refused before anything is written, as out holds just 33 bytes.
    EXPECT_EQ(ECDH_KDF_X9_62_With_SM3(out.data(), (size_t{1} << 30) + 1, z.data(), z.size(), nullptr, 0), 0);
    EXPECT_EQ(ECDH_KDF_X9_62_With_SM3(out.data(), out.size(), nullptr, 5, nullptr, 0), 0);
}

TEST(SM2KeyPair, PublicKeyIsDTimesG) {
    KeyPair a = freshKeyPair(), b = freshKeyPair();
    EXPECT_NE(a.d, b.d);
    for (const KeyPair* kp : {&a, &b}) {
        EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
        EC_POINT* p = EC_POINT_new(group);
        BIGNUM* d = BN_bin2bn(kp->d.data(), 32, nullptr);
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        // With only the first scalar given, EC_POINT_mul computes d times the generator, without
        // going through the key generation under test.
        ASSERT_EQ(EC_POINT_mul(group, p, d, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(EC_POINT_get_affine_coordinates(group, p, x, y, nullptr), 1);
        Bytes X(32), Y(32);
        BN_bn2binpad(x, X.data(), 32);
        BN_bn2binpad(y, Y.data(), 32);
        EXPECT_EQ(X, kp->X);
        EXPECT_EQ(Y, kp->Y);
        EXPECT_FALSE(BN_is_zero(d));
        // Big-endian byte strings of equal length compare like the numbers they hold, so this
        // checks d < n.
        EXPECT_LT(std::memcmp(kp->d.data(), kCurveN.data(), 32), 0);
        BN_free(d);
        BN_free(x);
        BN_free(y);
        EC_POINT_free(p);
        EC_GROUP_free(group);
    }
    // The generated key is usable for both operations.
    Bytes msg = bytesOf("round trip"), sig(64), back;
    ASSERT_EQ(sm2_sign_data(msg.data(), msg.size(), kId.data(), 16, a.X.data(), a.Y.data(), a.d.data(), sig.data()),
              0);
    EXPECT_EQ(sm2_verify_sig(msg.data(), msg.size(), kId.data(), 16, a.X.data(), a.Y.data(), sig.data()), 0);
    EXPECT_EQ(decrypt(ciphertextOf(msg, a), a.d, &back), 0);
    EXPECT_EQ(back, msg);
}

// The session-key case: 16 bytes, then every kind of damage to the ciphertext.
TEST(SM2Encryption, SessionKeyRoundTripAndTampering) {
    KeyPair key = freshKeyPair();
    // The fixed seed repeats the message; the key and k still differ from run to run.
    std::mt19937 rng(78);
    Bytes plain = randomBytes(rng, 16);
    Bytes cipher = ciphertextOf(plain, key);
    ASSERT_EQ(cipher.size(), 112u);
    EXPECT_TRUE(onCurve(Bytes(cipher.begin(), cipher.begin() + 64)));
    Bytes back;
    ASSERT_EQ(decrypt(cipher, key.d, &back), 0);
    EXPECT_EQ(back, plain);

    // Works on a copy, so the cases stay independent. C1 is 0-63, C3 64-95 and C2 96-111: index 69
    // lies in C3, and 111 is the last byte of C2.
    auto flipped = [&](size_t at) {
        Bytes c = cipher;
        c[at] ^= 0x01;
        return c;
    };
    Bytes offCurve = cipher;
    // This is the last byte of y. A given x has just the two values y and p - y, so a turned low
    // bit leaves the curve.
    offCurve[63] ^= 0x01;
    Bytes notCanonical = cipher;  // x1 + p does not fit 32 bytes, so put p itself: off the range
    std::copy(kCurveP.begin(), kCurveP.end(), notCanonical.begin());
    KeyPair other = freshKeyPair();
    // Damage to C1, C2 or C3 and a wrong private key give one and the same code, while a zero
    // private key and a short ciphertext have codes of their own. An empty C2 meets the 96-byte
    // minimum and is refused as a bad ciphertext, not for its length.
    struct Case {
        const char* what;
        Bytes cipher;
        // A reference may bind to the temporary Bytes(32, 0) below because brace initialisation
        // extends its lifetime to that of the array.
        const Bytes& d;
        int rc;
    } cases[] = {
        {"flipped C3 bit", flipped(64 + 5), key.d, ZUL_ERR_CIPHERTEXT},
        {"flipped C2 bit", flipped(96 + 15), key.d, ZUL_ERR_CIPHERTEXT},
        {"C1 off the curve", offCurve, key.d, ZUL_ERR_CIPHERTEXT},
        {"C1 x = p", notCanonical, key.d, ZUL_ERR_CIPHERTEXT},
        {"all-zero C1", Bytes(112, 0), key.d, ZUL_ERR_CIPHERTEXT},
        {"other private key", cipher, other.d, ZUL_ERR_CIPHERTEXT},
        {"private key 0", cipher, Bytes(32, 0), ZUL_ERR_DECRYPT},
        {"95 bytes", Bytes(cipher.begin(), cipher.begin() + 95), key.d, ZUL_ERR_LENGTH},
        {"96 bytes (empty C2)", Bytes(cipher.begin(), cipher.begin() + 96), key.d, ZUL_ERR_CIPHERTEXT},
        {"no ciphertext at all", Bytes{}, key.d, ZUL_ERR_MISSING_INPUT},
    };
    for (const auto& c : cases) {
        // A buffer with content of its own shows that a failure appends nothing: its one byte and
        // its length must survive.
        Buf out(4);
        out.b->data[0] = 'k';
        out.b->len = 1;
        EXPECT_EQ(ZulSm2Decrypt(c.cipher.data(), c.cipher.size(), c.d.data(), out.b), c.rc) << c.what;
        EXPECT_EQ(out.b->len, 1) << c.what << ": the buffer keeps its length";
        EXPECT_EQ(out.b->data[0], 'k') << c.what;
    }
    // Input and buffer are both missing here, which fixes the order of the checks: the input is
    // reported first.
    EXPECT_EQ(ZulSm2Decrypt(nullptr, 112, key.d.data(), nullptr), ZUL_ERR_MISSING_INPUT);
    EXPECT_EQ(ZulSm2Decrypt(cipher.data(), cipher.size(), key.d.data(), nullptr), ZUL_ERR_NO_OUTPUT);
}

TEST(SM2Encryption, RefusesEmptyMessagesAndBadPublicKeys) {
    KeyPair key = freshKeyPair();
    Bytes msg = bytesOf("x");
    Buf out;
    EXPECT_EQ(ZulSm2Encrypt(msg.data(), 0, key.X.data(), key.Y.data(), out.b), ZUL_ERR_LENGTH);
    Bytes c1(64), c3(32);
    // Without a message there is no C2 to write, so its pointer is null; the length is still what
    // gets reported.
    EXPECT_EQ(zul_sm2_encrypt(msg.data(), 0, key.X.data(), key.Y.data(), c1.data(), c3.data(), nullptr),
              ZUL_ERR_LENGTH);
    Bytes offY = key.Y;
    // Turning a bit of Y while X stays moves the point off the curve; the kCurveP case below fails
    // because x is not below p.
    offY[0] ^= 0x40;
    EXPECT_EQ(ZulSm2Encrypt(msg.data(), 1, key.X.data(), offY.data(), out.b), ZUL_ERR_ENCRYPT);
    EXPECT_EQ(ZulSm2Encrypt(msg.data(), 1, kCurveP.data(), key.Y.data(), out.b), ZUL_ERR_ENCRYPT);
    // The public-key check used by the configuration agrees with encryption.
    EXPECT_EQ(ZulSm2PublicKeyIsValid(key.X.data(), key.Y.data()), 1);
    EXPECT_EQ(ZulSm2PublicKeyIsValid(key.X.data(), offY.data()), 0);
    EXPECT_EQ(ZulSm2PublicKeyIsValid(kCurveP.data(), key.Y.data()), 0);
    EXPECT_EQ(ZulSm2PublicKeyIsValid(nullptr, key.Y.data()), 0);
    EXPECT_EQ(ZulSm2Encrypt(msg.data(), 1, key.X.data(), key.Y.data(), nullptr), ZUL_ERR_NO_OUTPUT);
    // None of the refused calls above may have appended to the shared buffer.
    EXPECT_EQ(out.b->len, 0);
    // One-byte messages are fine even though their key stream is zero now and then.
    for (int i = 0; i < 50; ++i) {
        // A zero byte of key stream turns up about once in 256 draws, so 50 rounds meet one in
        // roughly 18% of runs.
        Bytes c = ciphertextOf(msg, key), back;
        ASSERT_EQ(decrypt(c, key.d, &back), 0);
        ASSERT_EQ(back, msg);
    }
}

// The public-key check accepts exactly the points of the curve: every affine point of it (the
// generator, its negation, a fresh key, the example key) and nothing off it or out of range.
TEST(SM2PublicKey, ValidExactlyForPointsOfTheCurve) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* gx = BN_new();
    BIGNUM* gy = BN_new();
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr), 1);
    BIGNUM* p = BN_bin2bn(kCurveP.data(), 32, nullptr);
    // The negation of (x, y) is (x, p - y); it satisfies the same equation because y is squared
    // there.
    BIGNUM* minusGy = BN_new();
    ASSERT_EQ(BN_sub(minusGy, p, gy), 1);
    auto bytes32 = [](const BIGNUM* n) {
        Bytes out(32);
        EXPECT_EQ(BN_bn2binpad(n, out.data(), 32), 32);
        return out;
    };
    const Bytes x = bytes32(gx), y = bytes32(gy), negY = bytes32(minusGy);
    Bytes yOff = y;
    yOff[31] ^= 1;
    KeyPair fresh = freshKeyPair();
    BN_free(gx);
    BN_free(gy);
    BN_free(p);
    BN_free(minusGy);
    EC_GROUP_free(group);
    // (0, 0) is not on the curve, as the constant term of its equation is not zero.
    const Bytes zero(32, 0);
    struct Case {
        const char* what;
        Bytes X, Y;
        int valid;
    } cases[] = {
        {"the generator", x, y, 1},
        {"the generator's negation", x, negY, 1},
        {"a fresh key", fresh.X, fresh.Y, 1},
        {"the example key", kExampleX, kExampleY, 1},
        {"off the curve", x, yOff, 0},
        {"the origin", zero, zero, 0},
        {"x not below p", kCurveP, y, 0},
        {"y not below p", x, kCurveP, 0},
        {"all ones", Bytes(32, 0xFF), Bytes(32, 0xFF), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZulSm2PublicKeyIsValid(c.X.data(), c.Y.data()), c.valid) << c.what;
        // OpenSSL judges the same bytes, which checks the table's own expectation as well.
        EXPECT_EQ(onCurve(concat({&c.X, &c.Y})), c.valid == 1) << c.what << ": as OpenSSL sees it";
    }
}

// The check and OpenSSL agree on fresh keys, and on each of them with one bit of a coordinate
// turned (another number, most often off the curve, now and then not below p).
TEST(SM2PublicKey, AgreesWithOpenSslOnFreshKeysAndOnThemWithABitTurned) {
    int valid = 0, invalid = 0;
    for (int i = 0; i < 24; ++i) {
        const KeyPair key = freshKeyPair();
        // -1 leaves the key unchanged; then bits 4, 9 and so on up to 509 are turned one at a
        // time, 102 for each key. Numbers below 256 fall in X and the rest in Y: 259 is bit 3 of
        // Y's first byte.
        for (int bit = -1; bit < 512; bit += 5) {
            Bytes X = key.X, Y = key.Y;
            if (bit >= 0) (bit < 256 ? X : Y)[(bit % 256) / 8] ^= uint8_t(1u << (bit % 8));
            const bool openSsl = onCurve(concat({&X, &Y}));
            ASSERT_EQ(ZulSm2PublicKeyIsValid(X.data(), Y.data()) == 1, openSsl) << "key " << i << ", bit " << bit;
            ++(openSsl ? valid : invalid);
        }
    }
    // One valid result for each unchanged key. A turned bit could land on another point of the
    // curve, but the chance is negligible.
    EXPECT_EQ(valid, 24);
    EXPECT_GT(invalid, 0);
}

TEST(SM2Coders, SplitAndJoinedForms) {
    KeyPair key = freshKeyPair();
    Bytes publicKey = concat({&key.X, &key.Y});
    Bytes plain = bytesOf("0123456789abcdef");
    Bytes joined, back;
    ASSERT_EQ(ZULSM2EncryptEx(plain, publicKey, &joined), 0);
    ASSERT_EQ(joined.size(), 112u);
    ASSERT_EQ(ZULSM2DecryptEx(joined, key.d, &back), 0);
    EXPECT_EQ(back, plain);

    Bytes c1, c3, c2;
    ASSERT_EQ(ZULSM2Encrypt(plain, key.X, key.Y, &c1, &c3, &c2), 0);
    EXPECT_EQ(c1.size(), 64u);
    EXPECT_EQ(c3.size(), 32u);
    EXPECT_EQ(c2.size(), plain.size());
    // Cleared so that the comparison below cannot pass on the earlier result.
    back.clear();
    ASSERT_EQ(ZULSM2Decrypt(c1, c3, c2, key.d, &back), 0);
    EXPECT_EQ(back, plain);
    // The joined form of the split parts decrypts too; extra key bytes are ignored.
    Bytes longD = key.d;
    // At 33 bytes the key passes the minimum of 32, and the coder reads from its start.
    longD.push_back(0xEE);
    ASSERT_EQ(ZULSM2DecryptEx(concat({&c1, &c3, &c2}), longD, &back), 0);
    EXPECT_EQ(back, plain);
    // The result is discarded, but the encryption still runs and reports its code.
    EXPECT_EQ(ZULSM2EncryptEx(plain, publicKey, nullptr), 0);
}

TEST(SM2Coders, ShortKeysAndCiphertextsAreRefused) {
    KeyPair key = freshKeyPair();
    Bytes publicKey = concat({&key.X, &key.Y});
    // The 9 is a marker: the calls in the table share out as their target, and it must still be
    // there after they fail.
    Bytes plain = bytesOf("k"), out = {9};
    Bytes cipher;
    ASSERT_EQ(ZULSM2EncryptEx(plain, publicKey, &cipher), 0);
    // The calls run in order while the table is built, and the loop just compares their codes. The
    // coder itself checks the sizes of keys, C1, C3 and the joined ciphertext; the empty plaintext
    // and the empty C2 pass those checks and are refused by the routines beneath.
    struct Case {
        const char* what;
        int rc;
        int expected;
    } cases[] = {
        {"public key of 63 bytes", ZULSM2EncryptEx(plain, Bytes(publicKey.begin(), publicKey.end() - 1), &out),
         ZUL_ERR_LENGTH},
        {"empty public key", ZULSM2EncryptEx(plain, Bytes{}, &out), ZUL_ERR_LENGTH},
        {"empty plaintext", ZULSM2EncryptEx(Bytes{}, publicKey, &out), ZUL_ERR_LENGTH},
        {"X of 31 bytes", ZULSM2Encrypt(plain, Bytes(31), key.Y, &out, &out, &out), ZUL_ERR_LENGTH},
        {"private key of 31 bytes", ZULSM2DecryptEx(cipher, Bytes(31), &out), ZUL_ERR_LENGTH},
        {"ciphertext of 95 bytes", ZULSM2DecryptEx(Bytes(cipher.begin(), cipher.begin() + 95), key.d, &out),
         ZUL_ERR_LENGTH},
        {"C1 of 63 bytes", ZULSM2Decrypt(Bytes(63), Bytes(32), Bytes(1), key.d, &out), ZUL_ERR_LENGTH},
        {"C3 of 31 bytes", ZULSM2Decrypt(Bytes(64), Bytes(31), Bytes(1), key.d, &out), ZUL_ERR_LENGTH},
        {"empty C2", ZULSM2Decrypt(Bytes(cipher.begin(), cipher.begin() + 64),
                                   Bytes(cipher.begin() + 64, cipher.begin() + 96), Bytes{}, key.d, &out),
         ZUL_ERR_CIPHERTEXT},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    EXPECT_EQ(out, Bytes{9}) << "no partial result on failure";
}

// OpenSSL's own SM2 as the reference, with the identifier set explicitly and its DER undone.
class SM2AgainstOpenSSL : public ::testing::Test {
protected:
    // Each test gets a new key. The private part goes into the OpenSSL key too, since that key has
    // to decrypt and sign as well as encrypt and verify.
    void SetUp() override {
        key = freshKeyPair();
        pkey = opensslKey(key.X, key.Y, &key.d);
    }

    Bytes opensslEncrypt(const Bytes& plain) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr);
        size_t n = 0;
        Bytes out;
        // The call with a null output gives an upper bound for the DER size; the second call sets
        // n to the real size, hence the second resize. A failure gives an empty vector, which no
        // ciphertext can be.
        if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()) == 1) {
            out.resize(n);
            if (EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) == 1) out.resize(n);
            else out.clear();
        }
        EVP_PKEY_CTX_free(ctx);
        return out;
    }

    // The optional tells a failure from an empty plaintext. As in encryption, the first call gives
    // a bound and the vector is cut to n afterwards.
    std::optional<Bytes> opensslDecrypt(const Bytes& der) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr);
        size_t n = 0;
        std::optional<Bytes> out;
        if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &n, der.data(), der.size()) == 1) {
            Bytes plain(n);
            if (EVP_PKEY_decrypt(ctx, plain.data(), &n, der.data(), der.size()) == 1) {
                plain.resize(n);
                out = plain;
            }
        }
        EVP_PKEY_CTX_free(ctx);
        return out;
    }

    // Signs (sig empty) or verifies (returns 1 when it verifies) through OpenSSL's digest-sign API.
    int opensslSignOrVerify(const Bytes& msg, Bytes& sig, bool sign) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr);
        int rc = 0;
        // The identifier must be in the key context before the init call, because its hash with
        // the public key precedes the message in the digest.
        if (EVP_PKEY_CTX_set1_id(pctx, kId.data(), kId.size()) == 1) {
            // Attaching leaves pctx owned by this function, which is why it is freed separately,
            // after md.
            EVP_MD_CTX_set_pkey_ctx(md, pctx);
            if (sign) {
                size_t n = 0;
                if (EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, pkey.get()) == 1 &&
                    EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size()) == 1) {
                    sig.resize(n);
                    rc = EVP_DigestSign(md, sig.data(), &n, msg.data(), msg.size());
                    // The DER size varies with leading zero bytes and sign bytes in r and s, so
                    // the vector is cut from the bound to the size written.
                    sig.resize(n);
                }
            } else if (EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pkey.get()) == 1) {
                // 1 means verified and other values mean failure, so callers compare with 1 rather
                // than testing for non-zero.
                rc = EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size());
            }
        }
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        return rc;
    }

    KeyPair key;
    Pkey pkey;
    std::mt19937 rng{90};
};

TEST_F(SM2AgainstOpenSSL, EncryptionBothWays) {
    // 32 and 33 lie on either side of one digest of key stream, and 1000 bytes need 32 digests
    // (31.25 rounded up).
    for (size_t n : {1, 16, 19, 32, 33, 100, 1000}) {
        Bytes plain = randomBytes(rng, n);
        // Ours -> OpenSSL.
        auto theirs = opensslDecrypt(wrapCiphertext(ciphertextOf(plain, key)));
        ASSERT_TRUE(theirs.has_value()) << n;
        EXPECT_EQ(*theirs, plain) << n;
        // OpenSSL -> ours.
        Bytes der = opensslEncrypt(plain);
        ASSERT_FALSE(der.empty()) << n;
        Bytes raw = unwrapCiphertext(der), back;
        ASSERT_EQ(raw.size(), 96 + n);
        ASSERT_EQ(decrypt(raw, key.d, &back), 0) << n;
        EXPECT_EQ(back, plain) << n;
    }
}

TEST_F(SM2AgainstOpenSSL, SignaturesBothWays) {
    // Unlike encryption, signing takes an empty message. 64 and 65 lie around SM3's block size of
    // 64 bytes.
    for (size_t n : {0, 1, 14, 64, 65, 500}) {
        Bytes msg = randomBytes(rng, n), sig(64);
        ASSERT_EQ(sm2_sign_data(msg.data(), msg.size(), kId.data(), kId.size(), key.X.data(), key.Y.data(),
                                key.d.data(), sig.data()),
                  0);
        // OpenSSL exchanges r and s as a DER sequence, the library as 64 plain bytes, so each
        // direction needs a conversion.
        Bytes der = wrapSignature(sig);
        EXPECT_EQ(opensslSignOrVerify(msg, der, false), 1) << n;

        Bytes theirs;
        ASSERT_EQ(opensslSignOrVerify(msg, theirs, true), 1) << n;
        Bytes raw = unwrapSignature(theirs);
        EXPECT_EQ(sm2_verify_sig(msg.data(), msg.size(), kId.data(), kId.size(), key.X.data(), key.Y.data(),
                                 raw.data()),
                  0)
            << n;
    }
}
