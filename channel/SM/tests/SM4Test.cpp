#include "channel/SM/tests/SmTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace smtest;

namespace {

const Bytes kKey = fromHex("0123456789abcdeffedcba9876543210");

zul_sm4_key_t schedule(const Bytes& key) {
    zul_sm4_key_t ks;
    EXPECT_EQ(zul_sm4_set_key(key.data(), &ks), 0);
    return ks;
}

// OpenSSL's SM4 with its default PKCS#7 padding.
Bytes opensslSm4(bool encrypt, const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Encrypts whole blocks without padding, to build ciphertexts with chosen last blocks.
Bytes rawEcb(const Bytes& plain) {
    zul_sm4_key_t ks = schedule(kKey);
    Bytes out(plain.size());
    for (size_t i = 0; i < plain.size(); i += 16) SM4_one_encrypt(&ks, plain.data() + i, out.data() + i);
    return out;
}

Bytes fifteenThen(uint8_t last) {
    Bytes v(15, 0x41);
    v.push_back(last);
    return v;
}

}  // namespace

TEST(SM4, StandardBlockAndMillionIterations) {
    zul_sm4_key_t ks = schedule(kKey);
    Bytes block = kKey;
    SM4_one_encrypt(&ks, block.data(), block.data());
    EXPECT_EQ(toHex(block), "681edf34d206965e86b3e94f536e4246");
    SM4_one_decrypt(&ks, block.data(), block.data());
    EXPECT_EQ(block, kKey);

    Bytes x = kKey;
    for (int i = 0; i < 1000000; ++i) SM4_one_encrypt(&ks, x.data(), x.data());
    EXPECT_EQ(toHex(x), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(SM4, EcbCoderPadsAlways) {
    struct Case {
        Bytes plain;
        const char* cipher;
    } cases[] = {
        {kKey, "681edf34d206965e86b3e94f536e4246002a8a4efa863ccad024ac0300bb40d2"},
        {{}, "002a8a4efa863ccad024ac0300bb40d2"},
    };
    for (const auto& c : cases) {
        Bytes out, back;
        ASSERT_EQ(ZULSM4EncryptECB(c.plain, kKey, &out), 0);
        EXPECT_EQ(toHex(out), c.cipher);
        ASSERT_EQ(ZULSM4DecryptECB(out, kKey, &back), 0);
        EXPECT_EQ(back, c.plain);
    }
}

// Random keys, IVs and lengths across block boundaries, both directions against OpenSSL.
TEST(SM4, EcbAndCbcMatchOpenSSL) {
    std::mt19937 rng(56);
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 1000, 4096}) {
        Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 16), plain = randomBytes(rng, n);
        Bytes ecb, cbc, back;
        ASSERT_EQ(ZULSM4EncryptECB(plain, key, &ecb), 0);
        ASSERT_EQ(ZULSM4EncryptCBC(plain, key, iv, &cbc), 0);
        EXPECT_EQ(ecb.size(), 16 * (n / 16 + 1));
        EXPECT_EQ(toHex(ecb), toHex(opensslSm4(true, EVP_sm4_ecb(), key, {}, plain))) << n;
        EXPECT_EQ(toHex(cbc), toHex(opensslSm4(true, EVP_sm4_cbc(), key, iv, plain))) << n;
        Bytes theirEcb = opensslSm4(true, EVP_sm4_ecb(), key, {}, plain);
        Bytes theirCbc = opensslSm4(true, EVP_sm4_cbc(), key, iv, plain);
        ASSERT_EQ(ZULSM4DecryptECB(theirEcb, key, &back), 0);
        EXPECT_EQ(back, plain);
        ASSERT_EQ(ZULSM4DecryptCBC(theirCbc, key, iv, &back), 0);
        EXPECT_EQ(back, plain);
    }
}

// The library's own block code, at the schedule level, for what the coders compute.
static Bytes ownSm4(bool encrypt, bool cbc, const Bytes& key, const Bytes& iv, const Bytes& in) {
    zul_sm4_key_t ks = schedule(key);
    Buf out;
    int rc = encrypt ? (cbc ? zul_sm4_encrypt_cbc(&ks, iv.data(), in.data(), in.size(), out.b)
                            : zul_sm4_encrypt_ecb(&ks, in.data(), in.size(), out.b))
                     : (cbc ? zul_sm4_decrypt_cbc(&ks, iv.data(), in.data(), in.size(), out.b)
                            : zul_sm4_decrypt_ecb(&ks, in.data(), in.size(), out.b));
    EXPECT_EQ(rc, 0);
    return out.bytes();
}

// The coders (on the thread's kept key schedule, straight into their result) and the routines on a
// fresh schedule agree in every mode and direction: on the standard's vector, on random plaintexts
// across block boundaries, and on random ciphertexts, whose last block seldom holds a valid pad
// and must then be kept whole by both.
TEST(SM4, CodersAgreeWithOwnBlockCode) {
    std::mt19937 rng(4101);
    struct Case {
        Bytes key, iv, plain;
    };
    std::vector<Case> cases = {{kKey, Bytes(16, 0), kKey}, {kKey, fromHex("000102030405060708090a0b0c0d0e0f"), {}}};
    for (size_t n : {1, 15, 16, 17, 31, 32, 33, 98, 100, 1000, 4096})
        cases.push_back({randomBytes(rng, 16), randomBytes(rng, 16), randomBytes(rng, n)});
    for (const auto& c : cases) {
        const size_t n = c.plain.size();
        Bytes ecb, cbc, back;
        ASSERT_EQ(ZULSM4EncryptECB(c.plain, c.key, &ecb), 0);
        ASSERT_EQ(ZULSM4EncryptCBC(c.plain, c.key, c.iv, &cbc), 0);
        EXPECT_EQ(toHex(ecb), toHex(ownSm4(true, false, c.key, {}, c.plain))) << n;
        EXPECT_EQ(toHex(cbc), toHex(ownSm4(true, true, c.key, c.iv, c.plain))) << n;
        ASSERT_EQ(ZULSM4DecryptECB(ecb, c.key, &back), 0);
        EXPECT_EQ(back, c.plain) << n;
        ASSERT_EQ(ZULSM4DecryptCBC(cbc, c.key, c.iv, &back), 0);
        EXPECT_EQ(back, c.plain) << n;

        Bytes noise = randomBytes(rng, 16 * (n / 16 + 1));
        ASSERT_EQ(ZULSM4DecryptECB(noise, c.key, &back), 0);
        EXPECT_EQ(toHex(back), toHex(ownSm4(false, false, c.key, {}, noise))) << n;
        ASSERT_EQ(ZULSM4DecryptCBC(noise, c.key, c.iv, &back), 0);
        EXPECT_EQ(toHex(back), toHex(ownSm4(false, true, c.key, c.iv, noise))) << n;

        // Decrypting in place gives what the copying coder gives, pad kept or removed alike.
        for (const Bytes* sealed : {&ecb, &noise}) {
            Bytes inPlace = *sealed;
            ASSERT_EQ(ZULSM4DecryptECBInPlace(inPlace, c.key), 0) << n;
            EXPECT_EQ(toHex(inPlace), toHex(ownSm4(false, false, c.key, {}, *sealed))) << n;
        }
    }
    // The first case is the standard's block (its ciphertext, then the pad block).
    Bytes ecb;
    ASSERT_EQ(ZULSM4EncryptECB(kKey, kKey, &ecb), 0);
    EXPECT_EQ(toHex(ecb).substr(0, 32), "681edf34d206965e86b3e94f536e4246");
}

// The thread's kept key schedule serves calls that alternate key, IV, mode and direction.
TEST(SM4, KeptScheduleFollowsTheKey) {
    std::mt19937 rng(7);
    Bytes k1 = randomBytes(rng, 16), k2 = randomBytes(rng, 16), iv = randomBytes(rng, 16), plain = randomBytes(rng, 40);
    Bytes first, again, other, cbc, back;
    ASSERT_EQ(ZULSM4EncryptECB(plain, k1, &first), 0);
    ASSERT_EQ(ZULSM4EncryptECB(plain, k2, &other), 0);
    ASSERT_EQ(ZULSM4EncryptCBC(plain, k1, iv, &cbc), 0);
    ASSERT_EQ(ZULSM4DecryptECB(first, k1, &back), 0);
    EXPECT_EQ(back, plain);
    ASSERT_EQ(ZULSM4EncryptECB(plain, k1, &again), 0);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(cbc, ownSm4(true, true, k1, iv, plain));
    // Under the same key, each call starts from its own IV.
    Bytes otherIv = randomBytes(rng, 16), cbc2;
    ASSERT_EQ(ZULSM4EncryptCBC(plain, k1, otherIv, &cbc2), 0);
    EXPECT_EQ(cbc2, ownSm4(true, true, k1, otherIv, plain));
    ASSERT_EQ(ZULSM4DecryptCBC(cbc, k1, iv, &back), 0);
    EXPECT_EQ(back, plain);
    ASSERT_EQ(ZULSM4DecryptCBC(cbc2, k1, otherIv, &back), 0);
    EXPECT_EQ(back, plain);
    // A thread of its own keeps a schedule of its own and gets the same results.
    Bytes fromThread;
    std::thread([&] { ZULSM4EncryptECB(plain, k1, &fromThread); }).join();
    EXPECT_EQ(fromThread, first);
}

TEST(SM4, DecryptionRefusesBadInput) {
    zul_sm4_key_t ks = schedule(kKey);
    Bytes in(32, 0x11);
    Buf out;
    struct Case {
        const char* what;
        const unsigned char* input;
        size_t length;
        t_buf* buffer;
        int rc;
    } cases[] = {
        {"missing input", nullptr, 16, out.b, ZUL_ERR_MISSING_INPUT},
        {"15 bytes", in.data(), 15, out.b, ZUL_ERR_LENGTH},
        {"17 bytes", in.data(), 17, out.b, ZUL_ERR_LENGTH},
        {"empty", in.data(), 0, out.b, ZUL_ERR_LENGTH},
        {"missing buffer", in.data(), 16, nullptr, ZUL_ERR_NO_OUTPUT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zul_sm4_decrypt_ecb(&ks, c.input, c.length, c.buffer), c.rc) << c.what;
        EXPECT_EQ(zul_sm4_decrypt_cbc(&ks, in.data(), c.input, c.length, c.buffer), c.rc) << c.what;
    }
    EXPECT_EQ(out.b->len, 0);
    EXPECT_EQ(zul_sm4_decrypt_cbc(&ks, nullptr, in.data(), 16, out.b), ZUL_ERR_MISSING_INPUT);
    Bytes coderOut = {1, 2, 3};
    EXPECT_EQ(ZULSM4DecryptECB(Bytes{}, kKey, &coderOut), ZUL_ERR_LENGTH);
    EXPECT_EQ(ZULSM4DecryptECB(Bytes(15), kKey, &coderOut), ZUL_ERR_LENGTH);
    EXPECT_EQ(coderOut, (Bytes{1, 2, 3})) << "no partial result on failure";
    for (Bytes bad : {Bytes{}, Bytes(15), Bytes(33)}) {
        Bytes kept = bad;
        EXPECT_EQ(ZULSM4DecryptECBInPlace(bad, kKey), ZUL_ERR_LENGTH) << kept.size();
        EXPECT_EQ(bad, kept) << "a refused length leaves the bytes alone";
    }
    Bytes block(16);
    EXPECT_EQ(ZULSM4DecryptECBInPlace(block, Bytes(15)), ZUL_ERR_LENGTH);
}

// A last block that does not hold a valid pad is kept whole and the call still succeeds.
TEST(SM4, InvalidPadIsLeftInPlace) {
    Bytes body(16, 0x41);
    struct Case {
        const char* what;
        Bytes last;
        size_t kept;
    } cases[] = {
        {"final byte 0", fifteenThen(0), 32},
        {"final byte 17", fifteenThen(17), 32},
        {"pad bytes differ", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 3, 4, 3}, 32},
        {"pad of 1", fifteenThen(1), 31},
        {"whole block of 16", Bytes(16, 16), 16},
    };
    for (const auto& c : cases) {
        Bytes plain = body;
        plain.insert(plain.end(), c.last.begin(), c.last.end());
        Bytes out;
        ASSERT_EQ(ZULSM4DecryptECB(rawEcb(plain), kKey, &out), 0) << c.what;
        EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + static_cast<long>(c.kept))) << c.what;
    }
}

TEST(SM4, BufferIsAppendedAndKeptOnFailure) {
    zul_sm4_key_t ks = schedule(kKey);
    Buf out(2);
    ASSERT_EQ(zul_sm4_encrypt_ecb(&ks, reinterpret_cast<const unsigned char*>("xy"), 2, out.b), 0);
    ASSERT_EQ(out.b->len, 16);
    Bytes first = out.bytes();
    ASSERT_EQ(zul_sm4_encrypt_ecb(&ks, kKey.data(), 16, out.b), 0);
    EXPECT_EQ(out.b->len, 48);
    EXPECT_EQ(Bytes(out.b->data, out.b->data + 16), first);
    EXPECT_EQ(out.b->data[out.b->len], 0);
    EXPECT_GT(out.b->cap, out.b->len);
    EXPECT_EQ(zul_sm4_decrypt_ecb(&ks, kKey.data(), 15, out.b), ZUL_ERR_LENGTH);
    EXPECT_EQ(out.b->len, 48);
    // Decrypt what is in the buffer after the first block, appending to a second buffer.
    Buf back;
    ASSERT_EQ(zul_sm4_decrypt_ecb(&ks, out.b->data + 16, 32, back.b), 0);
    EXPECT_EQ(back.bytes(), kKey);
    EXPECT_EQ(back.b->data[back.b->len], 0);
}

TEST(SM4, CoderKeysAndIv) {
    Bytes plain = bytesOf("session body");
    Bytes out;
    EXPECT_EQ(ZULSM4EncryptECB(plain, Bytes(15), &out), ZUL_ERR_LENGTH);
    EXPECT_EQ(ZULSM4DecryptECB(Bytes(16), Bytes(15), &out), ZUL_ERR_LENGTH);
    EXPECT_EQ(ZULSM4EncryptCBC(plain, Bytes(8), Bytes(16), &out), ZUL_ERR_LENGTH);
    // Only the first 16 key bytes count.
    Bytes longKey = kKey;
    longKey.push_back(0x99);
    Bytes a, b;
    ZULSM4EncryptECB(plain, kKey, &a);
    ZULSM4EncryptECB(plain, longKey, &b);
    EXPECT_EQ(a, b);
    // A short IV is zero-filled; a long one is cut to 16 bytes.
    Bytes iv = fromHex("0102030405");
    Bytes fullIv = iv;
    fullIv.resize(16, 0);
    ZULSM4EncryptCBC(plain, kKey, iv, &a);
    ZULSM4EncryptCBC(plain, kKey, fullIv, &b);
    EXPECT_EQ(a, b);
    Bytes longIv = fullIv;
    longIv.push_back(7);
    ZULSM4EncryptCBC(plain, kKey, longIv, &b);
    EXPECT_EQ(a, b);
    ZULSM4EncryptCBC(plain, kKey, {}, &a);
    ZULSM4EncryptCBC(plain, kKey, Bytes(16, 0), &b);
    EXPECT_EQ(a, b);
    // A null out-parameter discards the result without failing.
    EXPECT_EQ(ZULSM4EncryptECB(plain, kKey, nullptr), 0);
}

TEST(SM4, HexKey) {
    zul_sm4_key_t a, b;
    ASSERT_EQ(zul_sm4_set_key_Hex("0123456789ABCDEFfedcba9876543210", &a), 0);
    b = schedule(kKey);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    EXPECT_EQ(zul_sm4_set_key_Hex("0123456789abcdeffedcba987654321", &a), ZUL_ERR_HEX_KEY);
    EXPECT_EQ(zul_sm4_set_key_Hex("0123456789abcdeffedcba98765432x0", &a), ZUL_ERR_HEX_KEY);
    EXPECT_EQ(zul_sm4_set_key_Hex(nullptr, &a), ZUL_ERR_MISSING_INPUT);
}
