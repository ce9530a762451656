/*
 * Checks the length, copy, search and comparison helpers against literal cases, chosen around
 * empty strings, ends, limits and letter case. Comparison results are checked as exact numbers,
 * not just by sign, so a rewrite that returned only -1, 0 or 1 would fail here.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qel/QelCString.h"
#include "qel/tests/QelTestSupport.h"

using qeltest::U;

TEST(QelCString, LengthCopyAndSearch) {
  EXPECT_EQ(0, _QelStrlen(nullptr));
  EXPECT_EQ(0, _QelStrlen(""));
  EXPECT_EQ(5, _QelStrlen("hello"));

  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(buf, _QelStrcpy(buf, "abc"));
  EXPECT_STREQ("abc", buf);
  std::memset(buf, 'x', sizeof buf);
  // Unlike the standard strncpy, a source longer than the limit still gets a terminator: three
  // characters and a zero fill buf[0] to buf[3], and buf[4] keeps its 'x'.
  EXPECT_EQ(buf, _QelStrncpy(buf, "abcdef", 3));
  EXPECT_EQ(0, std::memcmp(buf, "abc\0", 4));
  EXPECT_EQ('x', buf[4]);

  const char* s = "hello world";
  EXPECT_EQ(s, _QelStrstr(s, ""));
  EXPECT_EQ(s + 6, _QelStrstr(s, "wor"));
  EXPECT_EQ(s + 2, _QelStrstr(s, "l"));
  EXPECT_EQ(nullptr, _QelStrstr(s, "worlds"));
  EXPECT_EQ(nullptr, _QelStrstr("", "a"));
}

TEST(QelCString, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    int strcmp;
    int stricmp;
  };
  const Case cases[] = {
      {"abc", "abc", 0, 0},
      {"abc", "abd", -1, -1},
      {"abc", "ab", 'c', 'c'},
      {"ABC", "abc", 'A' - 'a', 0},
      // Bytes from 0x80 are sign-extended to 16 bits by _QelStrcmp: 0x80 becomes 0xFF80.
      {"\x80", "a", 0xFF80 - 'a', 0x80 - 'a'},
      {"a", "\xff", 'a' - 0xFFFF, 'a' - 0xff},
      {"", "a", -'a', -'a'},
  };
  // A string that ends first counts as zero at that place: "abc" against "ab" gives 'c' - 0 = 99.
  for (const Case& c : cases) {
    EXPECT_EQ(c.strcmp, _QelStrcmp(c.a, c.b)) << c.a << " / " << c.b;
    EXPECT_EQ(c.stricmp, _QelStricmp(U(c.a), U(c.b))) << c.a << " / " << c.b;
  }
  const char* same = "Same";
  EXPECT_EQ(0, _QelStricmp(U(same), U(same)));

  EXPECT_EQ(0, _QelStrncmp(U("abcX"), "abcY", 3));
  EXPECT_EQ('X' - 'Y', _QelStrncmp(U("abcX"), "abcY", 4));
  EXPECT_EQ(0, _QelStrncmp(U("ab"), "ab", 10));  // stops at the zero
  EXPECT_EQ(0xe9 - 'a', _QelStrncmp(U("\xe9"), "a", 1));  // unsigned difference

  EXPECT_EQ(0, _QelStrnicmp(U("ABCx"), U("abcy"), 3));
  EXPECT_EQ('x' - 'y', _QelStrnicmp(U("ABCx"), U("abcY"), 4));
  EXPECT_EQ(0, _QelStrnicmp(U("a"), U("b"), 0));
}

TEST(QelCString, CStrincmp) {
  struct Case {
    const char* s;
    const char* t;
    int len;
    int expected;
  };
  const Case cases[] = {
      {"abc", "ABC", 3, 0},
      {"abcd", "ABC", 3, 1},     // s continues beyond the compared bytes
      {"ab", "AB", 5, 0},        // both end before len
      {"abc", "ABD", 3, 'C' - 'D'},
      {"ab", "ABC", -1, -'C'},   // len -1: the length of t
      {"abc", "xyz", 0, 0},
      {"a", "ABC", 3, -'B'},
  };
  // For "ab" against "ABC" with len -1 the third place gives 0 - 'C' = -67. A difference in lower
  // case, which _QelStricmp returns for "" against "a", would be -99.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, QelCStrincmp(c.s, U(c.t), c.len)) << c.s << " / " << c.t;
  }
  const char* same = "x";
  EXPECT_EQ(0, QelCStrincmp(same, U(same), 1));
}
