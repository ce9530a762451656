/*
 * Pins down the capacity rule, growth and failure behaviour of t_buf, the hex converters that
 * write into it, and the random and memory hooks. The tests share no state, as each makes its own
 * buffers or arrays. Several read the buffer's fields directly, so they depend on the names and
 * meaning of cap, len and data.
 */
#include "channel/SM/tests/SmTestSupport.h"

#include <gtest/gtest.h>

using namespace smtest;

TEST(SmBuffer, NewCapacity) {
    // Capacity is the next multiple of 4 above the request, so 4 gives 8 and 16 gives 20; zero and
    // negative requests give a buffer without memory.
    struct Case {
        int32_t asked, cap;
    } cases[] = {{1, 4}, {3, 4}, {4, 8}, {5, 8}, {16, 20}, {0, 0}, {-3, 0}};
    for (const auto& c : cases) {
        Buf b(c.asked);
        ASSERT_NE(b.b, nullptr);
        EXPECT_EQ(b.b->cap, c.cap) << c.asked;
        EXPECT_EQ(b.b->len, 0);
        EXPECT_EQ(b.b->data == nullptr, c.cap == 0) << c.asked;
    }
    EXPECT_EQ(t_buf_new(INT32_MAX), nullptr);
    t_buf_free(nullptr);
}

TEST(SmBuffer, ResizeGrowsOnlyWhenNeededAndKeepsContent) {
    Buf b;
    ASSERT_EQ(t_buf_resize(b.b, 5), 0);
    EXPECT_EQ(b.b->cap, 8);
    std::memcpy(b.b->data, "hello", 5);
    b.b->len = 5;
    ASSERT_EQ(t_buf_resize(b.b, 2), 0);  // 5 + 2 + the zero byte fit in 8
    EXPECT_EQ(b.b->cap, 8);
    // 5 + 3 + 1 = 9 bytes exceed 8, so the capacity grows to 12.
    ASSERT_EQ(t_buf_resize(b.b, 3), 0);
    EXPECT_EQ(b.b->cap, 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.b->data), 5), "hello");
    unsigned char* before = b.b->data;
    // A refused growth must leave the old memory and capacity in place.
    EXPECT_EQ(t_buf_resize(b.b, size_t{INT32_MAX}), ZUL_ERR_MEMORY);
    EXPECT_EQ(b.b->data, before);
    EXPECT_EQ(b.b->cap, 12);
    EXPECT_EQ(t_buf_resize(nullptr, 10), 0);
}

TEST(SmHex, BufferConverters) {
    Buf b(1);
    const unsigned char bytes[] = {0x00, 0xAB};
    ASSERT_EQ(QelBufferByteToHexStr(b.b, bytes, 2), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(b.b->data), "00AB");
    EXPECT_EQ(b.b->len, 4);

    // Conversion stops at the first pair that is not two hex digits and drops a lone last digit.
    // The buffer is reused, so the cases also show that a result replaces the old content.
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"0aZZ11", {0x0A}}, {"abc", {0xAB}}, {"", {}}, {"Ff00", {0xFF, 0x00}}, {"z0", {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(QelBufferHexStrToByte(b.b, c.text, std::strlen(c.text)), 0) << c.text;
        EXPECT_EQ(b.bytes(), c.bytes) << c.text;
        EXPECT_EQ(b.b->data[b.b->len], 0) << c.text;
    }
    EXPECT_EQ(QelBufferHexStrToByte(nullptr, "00", 2), ZUL_ERR_NO_OUTPUT);
    EXPECT_EQ(QelBufferHexStrToByte(b.b, nullptr, 2), ZUL_ERR_MISSING_INPUT);
}

TEST(SmHex, Sm2KeyText) {
    std::string hex = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
    Bytes key(32);
    ASSERT_EQ(ZulHexToSm2Key(hex.c_str(), key.data()), 0);
    EXPECT_EQ(key, kExampleD);
    ASSERT_EQ(ZulHexToSm2Key((hex + "77").c_str(), key.data()), 0) << "only the first 64 digits count";
    EXPECT_EQ(key, kExampleD);
    EXPECT_EQ(ZulHexToSm2Key(hex.substr(0, 63).c_str(), key.data()), ZUL_ERR_HEX_KEY);
    EXPECT_EQ(ZulHexToSm2Key(("g" + hex.substr(1)).c_str(), key.data()), ZUL_ERR_HEX_KEY);
    EXPECT_EQ(ZulHexToSm2Key(nullptr, key.data()), ZUL_ERR_MISSING_INPUT);
}

TEST(SmRandom, HooksFillAndClear) {
    unsigned char a[32] = {}, b[32] = {};
    // A count of 0 succeeds and writes nothing.
    EXPECT_EQ(ZUL_RAND_bytes(a, 0), 1);
    EXPECT_EQ(Bytes(a, a + 32), Bytes(32, 0));
    EXPECT_EQ(ZUL_RAND_bytes(a, 32), 1);
    EXPECT_EQ(ZUL_RAND_priv_bytes(b, 32), 1);
    EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
    ZUL_RAND_seed(nullptr, 0);
    auto* z = static_cast<unsigned char*>(ZUL_zalloc(64));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(Bytes(z, z + 64), Bytes(64, 0));
    ZUL_clear_free(z, 64);
    ZUL_clear_free(nullptr, 8);
}
