/*
 * Exercises the XXTEA and TEA routines through their buffer functions and the QelStr8 members,
 * covering sizes, round trips, wrong keys and damaged input. QelXxteaEncrypt pads to whole words
 * and adds one more, and QelXxteaDecrypt recovers the exact plaintext length; the QelTagData
 * functions work on the bare words and keep no length. For the XXTEA functions a null output asks
 * for the size, so a caller queries, allocates and calls again. A decryption result of 0 from the
 * message functions is a valid empty plaintext, distinct from the negative error codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel/QelCipher.h"
#include "qel/QelDefs.h"
#include "qel/QelDigest.h"
#include "qel/QelStr8.h"
#include "qel/tests/QelTestSupport.h"

namespace {

using qeltest::Sample;

// memcmp that accepts the null data of an empty vector.
bool Same(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

using qeltest::U;

// Encrypts in two calls: the first has no output and only yields the size m, the second must fill
// exactly m bytes and return the same number. Ciphertexts from here can be compared directly,
// because equal plaintext and equal derived keys give equal bytes.
std::vector<unsigned char> Xxtea(const std::vector<unsigned char>& plain, const unsigned char* key,
                                 int keyLen) {
  const int n = static_cast<int>(plain.size());
  const int m = QelXxteaEncrypt(plain.data(), n, key, keyLen, nullptr, 0);
  std::vector<unsigned char> out(static_cast<size_t>(m));
  EXPECT_EQ(m, QelXxteaEncrypt(plain.data(), n, key, keyLen, out.data(), m));
  return out;
}

}  // namespace

TEST(QelXxtea, SizesAndSizeQueries) {
  const unsigned char key[] = "k";
  EXPECT_EQ(4, QelXxteaEncrypt(U(""), 0, key, 1, nullptr, 0));
  EXPECT_EQ(12, QelXxteaEncrypt(U("hello"), 5, key, 1, nullptr, 0));
  EXPECT_EQ(8, QelXxteaEncrypt(U("abcd"), 4, key, 1, nullptr, 0));
  // Without the extra word, 5 bytes need only 8. An empty or null input gives 0 bytes here,
  // whereas QelXxteaEncrypt turns an empty plaintext into 4.
  EXPECT_EQ(8, QelTagDataEncrypt(U("hello"), 5, key, 1, nullptr, 0));
  EXPECT_EQ(0, QelTagDataEncrypt(U("hello"), 0, key, 1, nullptr, 0));
  EXPECT_EQ(0, QelTagDataEncrypt(nullptr, 5, key, 1, nullptr, 0));
  EXPECT_EQ(8, QelTagDataDecrypt(U("12345678"), 8, key, 1, nullptr, 0));
  // Ciphertext must be whole 4-byte words, and this is refused even when only the size is asked
  // for.
  EXPECT_EQ(KQelErrDecrypt, QelTagDataDecrypt(U("123456"), 6, key, 1, nullptr, 0));

  // Output too small: an error code and the output untouched.
  unsigned char small[16];
  std::memset(small, 0xAA, sizeof small);
  EXPECT_EQ(-1, QelXxteaEncrypt(U("hello"), 5, key, 1, small, 11));
  EXPECT_EQ(KQelErrEncryptRoom, QelTagDataEncrypt(U("hello"), 5, key, 1, small, 7));
  EXPECT_EQ(KQelErrDecrypt, QelTagDataDecrypt(U("12345678"), 8, key, 1, small, 7));
  for (unsigned char b : small) EXPECT_EQ(0xAA, b);
}

TEST(QelXxtea, PublishedVector) {
  // Two zero words under the all-zero key: 053704ab 575d8c80 (little-endian words).
  unsigned char block[8] = {};
  const unsigned char key[16] = {};
  // The bare-word function is needed for a known answer: QelXxteaEncrypt would append a third
  // word, and XXTEA mixes all words of a block, so the whole output would differ. Input and output
  // are the same buffer, which both directions must support.
  ASSERT_EQ(8, QelTagDataEncrypt(block, 8, key, 16, block, 8));
  const unsigned char expected[8] = {0xab, 0x04, 0x37, 0x05, 0x80, 0x8c, 0x5d, 0x57};
  EXPECT_EQ(0, std::memcmp(expected, block, 8));
  ASSERT_EQ(8, QelTagDataDecrypt(block, 8, key, 16, block, 8));
  EXPECT_TRUE(Same(block, "\0\0\0\0\0\0\0\0", 8));
}

TEST(QelXxtea, EmptyPlaintextIsOneEncipheredWord) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char out[4];
  ASSERT_EQ(4, QelXxteaEncrypt(U(""), 0, key, 16, out, 4));
  EXPECT_NE(0, std::memcmp(out, "\0\0\0\0", 4));
  unsigned char back[4];
  // XXTEA is defined for two words or more, so a 4-byte message depends on the separate one-word
  // path. The result 0 is the plaintext length, not a failure.
  EXPECT_EQ(0, QelXxteaDecrypt(out, 4, key, 16, back, 4));
  EXPECT_EQ(0, back[0]);
}

TEST(QelXxtea, RoundTrips) {
  const size_t keyLengths[] = {0, 3, 16, 17, 40};
  for (size_t kl : keyLengths) {
    const std::vector<unsigned char> key = Sample(kl, 3 + static_cast<uint32_t>(kl));
    // Takes every length from 0 to 12, which covers each padding amount several times, then 25,
    // 38, 51 and 64.
    for (size_t n = 0; n <= 70; n += (n < 12 ? 1 : 13)) {
      SCOPED_TRACE(::testing::Message() << "key " << kl << " n " << n);
      const std::vector<unsigned char> plain = Sample(n, static_cast<uint32_t>(n));
      const std::vector<unsigned char> enc = Xxtea(plain, key.data(), static_cast<int>(kl));
      // Rounds up to whole words and adds one: n = 5 gives 12 & ~3 = 12, n = 8 gives 15 & ~3 = 12.
      ASSERT_EQ(static_cast<size_t>((n + 7) & ~3u), enc.size());
      std::vector<unsigned char> dec(enc.size());
      ASSERT_EQ(static_cast<int>(n),
                QelXxteaDecrypt(enc.data(), static_cast<int>(enc.size()), key.data(),
                                static_cast<int>(kl), dec.data(), static_cast<int>(dec.size())));
      EXPECT_TRUE(Same(plain.data(), dec.data(), n));
      // The terminator always has a place, because the ciphertext is at least 4 bytes longer than
      // the plaintext. For n = 4 it lands on the first byte of the added word, so it must be
      // written after that word has been read.
      EXPECT_EQ(0, dec[n]);

      // In place.
      std::vector<unsigned char> buf = enc;
      ASSERT_EQ(static_cast<int>(n),
                QelXxteaDecrypt(buf.data(), static_cast<int>(buf.size()), key.data(),
                                static_cast<int>(kl), buf.data(), static_cast<int>(buf.size())));
      EXPECT_TRUE(Same(plain.data(), buf.data(), n));
    }
  }
}

TEST(QelXxtea, WrongKeyFailsTheTrailerCheck) {
  const std::vector<unsigned char> plain = Sample(37, 1);
  const std::vector<unsigned char> enc = Xxtea(plain, U("right key"), 9);
  // The wrong keys differ wholly, in the last letter, by being empty, and by being long enough to
  // be hashed first. Plaintext and keys are fixed, so the outcome cannot vary between runs.
  const char* wrong[] = {"wrong key", "right kez", "", "right key and more than sixteen"};
  for (const char* w : wrong) {
    std::vector<unsigned char> dec(enc.size());
    EXPECT_EQ(KQelErrDecrypt, QelXxteaDecrypt(enc.data(), static_cast<int>(enc.size()), U(w),
                                              static_cast<int>(std::strlen(w)), dec.data(),
                                              static_cast<int>(dec.size())))
        << w;
  }
}

TEST(QelXxtea, KeyDerivation) {
  const std::vector<unsigned char> plain = Sample(20, 9);
  // A key longer than 16 bytes is replaced by its MD5 digest.
  const unsigned char* longKey = U("0123456789abcdefg");
  unsigned char digest[16];
  // Seventeen bytes is the shortest key that gets hashed. Equal ciphertexts then show that both
  // keys lead to the same 16 bytes.
  QelMd5(longKey, 17, digest);
  EXPECT_EQ(Xxtea(plain, longKey, 17), Xxtea(plain, digest, 16));
  // A short key is padded with zeros.
  const unsigned char padded[16] = {'a', 'b', 'c'};
  EXPECT_EQ(Xxtea(plain, U("abc"), 3), Xxtea(plain, padded, 16));
  // A null key, an empty key and sixteen zero bytes are the same key.
  const unsigned char zeros[16] = {};
  EXPECT_EQ(Xxtea(plain, nullptr, 0), Xxtea(plain, zeros, 16));
  // A negative key length counts as zero, so the byte behind the pointer has no influence.
  EXPECT_EQ(Xxtea(plain, U("x"), -3), Xxtea(plain, zeros, 16));
  // Guards the equalities above, which would also hold if the key were ignored.
  EXPECT_NE(Xxtea(plain, U("abc"), 3), Xxtea(plain, U("abd"), 3));

  unsigned char out[16];
  // Looks at the derived key directly: despite the function's name, a short password is copied and
  // zero-padded, not hashed.
  MakeMd5HashSizePassword(U("abc"), 3, out);
  EXPECT_EQ(0, std::memcmp(out, padded, 16));
}

TEST(QelXxtea, OneWordPathInvertsAndDependsOnTheKey) {
  const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  unsigned char word[4] = {'a', 'b', 'c', 'd'};
  ASSERT_EQ(4, QelTagDataEncrypt(word, 4, key, 16, word, 4));
  EXPECT_NE(0, std::memcmp(word, "abcd", 4));
  ASSERT_EQ(4, QelTagDataDecrypt(word, 4, key, 16, word, 4));
  EXPECT_EQ(0, std::memcmp(word, "abcd", 4));
  // Padding to a word: 3 bytes become one enciphered word.
  unsigned char three[4] = {'x', 'y', 'z', 0x77};
  ASSERT_EQ(4, QelTagDataEncrypt(three, 3, key, 16, three, 4));
  // Returns 4 and not 3, because no length is stored with the bare words. The fourth byte comes
  // back as the zero padding, which shows that the 0x77 behind the input was never taken in.
  ASSERT_EQ(4, QelTagDataDecrypt(three, 4, key, 16, three, 4));
  EXPECT_EQ(0, std::memcmp(three, "xyz\0", 4));
}

TEST(QelXxtea, DescriptorMembers) {
  const char* key = "descriptor key";
  QelStr8 s;
  ASSERT_EQ(0, s.Copy("hello", 5));  // capacity 8: too small for the 12-byte message
  // The member enciphers inside the string's own buffer and does not grow it, so the caller must
  // first make room for the padded size, here (5 + 7) & ~3 = 12. On refusal both text and length
  // stay.
  EXPECT_EQ(-1, s.XXTeaEncryptA(key, 14));
  EXPECT_EQ(0, std::memcmp(s.Ptr(), "hello", 5));
  EXPECT_EQ(5, s.Length());

  ASSERT_EQ(0, s.Resize(12));
  ASSERT_EQ(0, s.XXTeaEncryptA(key, 14));
  EXPECT_EQ(12, s.Length());
  EXPECT_EQ(KQelErrDecrypt, s.XXTeaDecrypt("other", 5));
  EXPECT_EQ(12, s.Length());  // the length stays on failure
  // The failed attempt deciphered in place; encipher again with the wrong key to restore.
  QelStr8 t;
  // A fresh string is used for the successful case, because the failed attempt has already
  // overwritten the ciphertext in s.
  ASSERT_EQ(0, t.Copy("hello", 5));
  ASSERT_EQ(0, t.Resize(12));
  ASSERT_EQ(0, t.XXTeaEncryptA(key, 14));
  ASSERT_EQ(0, t.XXTeaDecrypt(key, 14));
  // Success shortens the length from 12 to 5 and puts a terminator behind the text, which the
  // string comparison below relies on.
  EXPECT_EQ(5, t.Length());
  EXPECT_STREQ("hello", reinterpret_cast<const char*>(t.Ptr()));

  QelStr8 empty;
  EXPECT_EQ(-1, empty.XXTeaEncryptA(key, 14));  // no buffer at all
  // Four bytes are exactly enough for an empty plaintext.
  ASSERT_EQ(0, empty.Resize(4));
  ASSERT_EQ(0, empty.XXTeaEncryptA(key, 14));
  EXPECT_EQ(4, empty.Length());
  ASSERT_EQ(0, empty.XXTeaDecrypt(key, 14));
  EXPECT_EQ(0, empty.Length());
}

TEST(QelTea, SizesAndLayout) {
  struct Case {
    int n;
    int size;
  };
  // The sizes are n + 10 rounded up to a multiple of 8: 6 gives 16, 7 gives 17 and so 24, 100
  // gives 110 and so 112. The pairs 6 and 7, 14 and 15 sit on either side of a step.
  const Case cases[] = {{0, 16}, {6, 16}, {7, 24}, {14, 24}, {15, 32}, {100, 112}};
  const unsigned char key[] = "0123456789abcdef";
  for (const Case& c : cases) {
    EXPECT_EQ(c.size, QelTeaFindEncryptSize(c.n));
    const std::vector<unsigned char> plain = Sample(static_cast<size_t>(c.n), 4);
    std::vector<unsigned char> out(static_cast<size_t>(c.size) + 8, 0xCC);
    EXPECT_EQ(c.size, QelTeaEncrypt(plain.data(), c.n, key, 16, out.data(), 0));
    // The eight spare 0xCC bytes act as a guard behind the output.
    for (size_t i = static_cast<size_t>(c.size); i < out.size(); ++i) EXPECT_EQ(0xCC, out[i]);
  }
}

TEST(QelTea, RoundTrips) {
  const size_t keyLengths[] = {0, 5, 16, 30};
  for (size_t kl : keyLengths) {
    const std::vector<unsigned char> key = Sample(kl, 11);
    for (int n = 0; n < 60; n += (n < 20 ? 1 : 7)) {
      SCOPED_TRACE(::testing::Message() << "key " << kl << " n " << n);
      const std::vector<unsigned char> plain = Sample(static_cast<size_t>(n), 21);
      const int size = QelTeaFindEncryptSize(n);
      std::vector<unsigned char> enc(static_cast<size_t>(size));
      ASSERT_EQ(size, QelTeaEncrypt(plain.data(), n, key.data(), static_cast<int>(kl), enc.data(),
                                    size));
      std::vector<unsigned char> dec(static_cast<size_t>(n) + 1, 0xEE);
      // The room is exactly n, so the routine must succeed without space for padding or a
      // terminator. The extra byte in dec only detects a write past that room.
      ASSERT_EQ(n, QelTeaDecrypt(enc.data(), size, key.data(), static_cast<int>(kl), dec.data(), n));
      EXPECT_TRUE(Same(plain.data(), dec.data(), static_cast<size_t>(n)));
      EXPECT_EQ(0xEE, dec[static_cast<size_t>(n)]);  // no terminator
    }
  }
  // The key is the first 16 bytes; a longer key's tail does not matter.
  const std::vector<unsigned char> plain = Sample(9, 1);
  std::vector<unsigned char> enc(24);
  const unsigned char* k = U("0123456789abcdefTAIL");
  // Encrypts with all 20 key bytes and decrypts with 16. This cut differs from XXTEA, where a key
  // over 16 bytes is hashed and its tail does matter.
  ASSERT_EQ(24, QelTeaEncrypt(plain.data(), 9, k, 20, enc.data(), 24));
  unsigned char dec[9];
  EXPECT_EQ(9, QelTeaDecrypt(enc.data(), 24, k, 16, dec, 9));
  EXPECT_EQ(0, std::memcmp(plain.data(), dec, 9));
}

TEST(QelTea, MalformedAndTamperedInput) {
  const unsigned char key[] = "tea key";
  const std::vector<unsigned char> plain = Sample(20, 3);
  std::vector<unsigned char> enc(static_cast<size_t>(QelTeaFindEncryptSize(20)));
  const int size = QelTeaEncrypt(plain.data(), 20, key, 7, enc.data(), 0);
  unsigned char dec[64];

  // These lengths fail before the content matters: 15 and 8 are below the minimum of 16, and 32 -
  // 4 = 28 is not a multiple of 8.
  EXPECT_EQ(-1, QelTeaDecrypt(enc.data(), 15, key, 7, dec, 64));
  EXPECT_EQ(-1, QelTeaDecrypt(enc.data(), 8, key, 7, dec, 64));
  EXPECT_EQ(-1, QelTeaDecrypt(enc.data(), size - 4, key, 7, dec, 64));
  EXPECT_EQ(-1, QelTeaDecrypt(enc.data(), size, key, 7, dec, 19));  // plaintext does not fit

  // A changed byte in the last block breaks the trailing zeros: a failure, never a success that
  // looks like an empty plaintext; the output is left untouched.
  for (int i = size - 8; i < size; ++i) {
    std::vector<unsigned char> bad = enc;
    bad[static_cast<size_t>(i)] ^= 0x01;
    // Refilled for every attempt, so that the check of dec[0] speaks for this call and not for an
    // earlier one.
    std::memset(dec, 0xDD, sizeof dec);
    EXPECT_EQ(KQelErrDecrypt, QelTeaDecrypt(bad.data(), size, key, 7, dec, 64)) << i;
    EXPECT_EQ(0xDD, dec[0]);
  }

  // An empty plaintext decrypts to 0 bytes, a success.
  unsigned char empty[16];
  ASSERT_EQ(16, QelTeaEncrypt(U(""), 0, key, 7, empty, 16));
  EXPECT_EQ(0, QelTeaDecrypt(empty, 16, key, 7, dec, 0));
}

TEST(QelTea, BlockFunctionsInvert) {
  const unsigned char key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  const unsigned char block[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  unsigned char enc[8], dec[8];
  // The block functions take no lengths: they rely on the caller for 8 bytes of input and output
  // and a full 16-byte key, with no padding or hashing of short or long keys.
  QelTeaEncryptECB(block, key, enc);
  EXPECT_NE(0, std::memcmp(block, enc, 8));
  QelTeaDecryptECB(enc, key, dec);
  EXPECT_EQ(0, std::memcmp(block, dec, 8));
}
