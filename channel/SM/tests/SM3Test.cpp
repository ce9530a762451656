/*
 * Checks the SM3 digest and HMAC routines three ways: against fixed known answers, against OpenSSL
 * on pseudo-random input, and, for the block function, one variant against another. Digests go
 * through a context in the order init, update, final, with any number of updates between the other
 * two. The helpers wrap a whole digest in one call for each library, and results are mostly
 * compared as hex so that a mismatch prints readably. Generators have fixed seeds, so a failing
 * input comes back on the next run.
 */
#include "channel/SM/ZULSM3Variants.h"
#include "channel/SM/tests/SmTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <iterator>
#include <random>

using namespace smtest;

namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. A
// failed step is therefore recorded and the digest is still returned.
Bytes sm3(const Bytes& data) {
    zul_sm3_ctx_t ctx;
    Bytes out(32);
    EXPECT_EQ(zul_sm3_init(&ctx), 0);
    EXPECT_EQ(zul_sm3_update(&ctx, data.data(), data.size()), 0);
    EXPECT_EQ(zul_sm3_final(&ctx, out.data()), 0);
    return out;
}

Bytes opensslSm3(const Bytes& data) {
    Bytes out(32);
    unsigned int n = 0;
    // OpenSSL reports success as 1, while the zul_ calls report it as 0.
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr), 1);
    return out;
}

std::string repeat(std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

}  // namespace

TEST(SM3, StandardVectors) {
    // The 64-byte input fills exactly one block, so its padding has to go into a second one; the
    // empty input is padding alone.
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {repeat("abcd", 16), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(sm3(bytesOf(c.input))), c.digest) << "input length " << c.input.size();
    }
}

// Every length around the padding boundaries, and random lengths, fed in random pieces, against
// OpenSSL's SM3.
TEST(SM3, MatchesOpenSSLForAnyLengthAndSplit) {
    std::mt19937 rng(12);
    std::vector<size_t> lengths;
    // Padding adds at least 9 bytes, so 55 bytes still fit one block and 56 need two; the same
    // step comes again at 119 and 120.
    for (size_t n = 0; n <= 130; ++n) lengths.push_back(n);
    for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 5000);
    for (size_t n : lengths) {
        Bytes data = randomBytes(rng, n);
        zul_sm3_ctx_t ctx;
        zul_sm3_init(&ctx);
        size_t off = 0;
        while (off < n) {
            // A piece can be 0 bytes long, which must leave the digest unchanged; the loop then
            // just draws again. The minimum trims the last piece to what remains.
            size_t piece = std::min<size_t>(n - off, rng() % 100);
            ASSERT_EQ(zul_sm3_update(&ctx, data.data() + off, piece), 0);
            off += piece;
        }
        Bytes got(32);
        zul_sm3_final(&ctx, got.data());
        ASSERT_EQ(toHex(got), toHex(opensslSm3(data))) << "length " << n;
    }
}

// Long inputs in one piece (many blocks for each call of the block function) against OpenSSL, and
// each variant of the block function against the baseline on the same blocks and chaining words
// (the library uses one of them here: the one the inputs above went through).
TEST(SM3, LongInputsAndEveryVariantOfTheBlockFunctionAgree) {
    std::mt19937 rng(31);
    // 64000 bytes are exactly 1000 blocks, while the second length leaves 37 bytes after 16384
    // blocks.
    for (size_t n : {size_t(64) * 1000, (size_t(1) << 20) + 37}) {
        Bytes data = randomBytes(rng, n);
        EXPECT_EQ(toHex(sm3(data)), toHex(opensslSm3(data))) << "length " << n;
    }
    const size_t count = 257;
    Bytes blocks = randomBytes(rng, 64 * count);
    uint32_t baseline[8], variant[8];
    for (auto& w : baseline) w = rng();
    // The block function updates the chaining words in place, so both variants need equal copies
    // of the start state before either runs.
    std::copy(std::begin(baseline), std::end(baseline), std::begin(variant));
    zul::sm3CompressBaseline(baseline, blocks.data(), count);
    // Must come before the BMI2 call, which such a processor could not execute. The skip leaves
    // the test here, after the OpenSSL comparisons have run.
    if (!zul::sm3HasBmi2()) GTEST_SKIP() << "this processor has no BMI2";
    zul::sm3CompressBmi2(variant, blocks.data(), count);
    EXPECT_TRUE(std::equal(std::begin(baseline), std::end(baseline), std::begin(variant)));
}

TEST(SM3, MissingArgumentsAreRefused) {
    zul_sm3_ctx_t ctx;
    unsigned char out[32];
    EXPECT_EQ(zul_sm3_init(nullptr), ZUL_ERR_MISSING_INPUT);
    zul_sm3_init(&ctx);
    // A null pointer is refused only when the length says there are bytes to read; with length 0
    // it is a valid empty update.
    EXPECT_EQ(zul_sm3_update(&ctx, nullptr, 3), ZUL_ERR_MISSING_INPUT);
    EXPECT_EQ(zul_sm3_update(&ctx, nullptr, 0), 0);
    EXPECT_EQ(zul_sm3_final(&ctx, nullptr), ZUL_ERR_MISSING_INPUT);
    EXPECT_EQ(zul_sm3_final(nullptr, out), ZUL_ERR_MISSING_INPUT);
}

TEST(HmacSM3, KnownValues) {
    struct Case {
        std::string key, data;
        const char* mac;
    } cases[] = {
        {"key", "The quick brown fox jumps over the lazy dog",
         "bd4a34077888162b210645b8ebf74b9af357303789357a27c7fc457244ebd398"},
        // A key over 64 bytes is replaced by its digest.
        {std::string(100, 'k'), "abc", "2d87dd3ffa1452e8e40d9123a02824fb7dd98ae4a52683287245f1736dc610ef"},
    };
    for (const auto& c : cases) {
        Bytes key = bytesOf(c.key), data = bytesOf(c.data), mac(32);
        ASSERT_EQ(zul_sm3_hmac(data.data(), data.size(), key.data(), key.size(), mac.data()), 0);
        EXPECT_EQ(toHex(mac), c.mac);
        Bytes hashedKey = sm3(key);
        // For the 100-byte key, passing its 32-byte digest as the key must give the same MAC. The
        // 3-byte key is used as it is and skips this.
        if (key.size() > 64) {
            Bytes again(32);
            zul_sm3_hmac(data.data(), data.size(), hashedKey.data(), hashedKey.size(), again.data());
            EXPECT_EQ(again, mac);
        }
    }
}

TEST(HmacSM3, MatchesOpenSSLOnRandomKeysAndData) {
    std::mt19937 rng(34);
    // 64 is the longest key used directly and 65 the shortest that is hashed first.
    for (size_t keyLength : {0, 1, 32, 63, 64, 65, 150}) {
        for (int i = 0; i < 5; ++i) {
            Bytes key = randomBytes(rng, keyLength), data = randomBytes(rng, rng() % 300);
            Bytes ours(32), theirs(32);
            unsigned int n = 0;
            // Streamed in two pieces through the context form.
            zul_sm3_hmac_ctx_t ctx;
            ASSERT_EQ(zul_sm3_hmac_init(&ctx, key.data(), key.size()), 0);
            // With 0 or 1 bytes of data the first piece is empty; with 299 the pieces are 149 and
            // 150.
            size_t half = data.size() / 2;
            zul_sm3_hmac_update(&ctx, data.data(), half);
            zul_sm3_hmac_update(&ctx, data.data() + half, data.size() - half);
            ASSERT_EQ(zul_sm3_hmac_final(&ctx, ours.data()), 0);
            ASSERT_NE(HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                           theirs.data(), &n),
                      nullptr);
            EXPECT_EQ(toHex(ours), toHex(theirs)) << "key length " << keyLength;
        }
    }
}
