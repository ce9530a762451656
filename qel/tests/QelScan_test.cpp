// The formatted-input engine: its dialect (stored widths, '%i' bases, scan sets, no EOF value) and
// its floating-point reading, which is not strtod's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "qel/QelScan.h"
#include "qel/QelStr16.h"
#include "qel/QelStr8.h"

namespace {

// The floating value the engine computes: digits accumulated into a double, then one factor of ten
// per unit of the exponent.
double EngineValue(double digits, int exponent) {
  for (int k = 0; k < exponent; ++k) digits *= 10.0;
  for (int k = 0; k > exponent; --k) digits *= 0.1;
  return digits;
}

TEST(QelScanInteger, Conversions) {
  struct Case {
    const char* in;
    const char* fmt;
    int count;
    int value;
  } cases[] = {
      {" 12", "%d", 1, 12},
      {"x", "%d", 0, -1},
      {"-12", "%d", 1, -12},
      {"+7", "%u", 1, 7},
      {"-1", "%u", 1, -1},
      {"0", "%i", 1, 0},
      {"017", "%i", 1, 15},
      {"0x1f", "%i", 1, 31},
      {"-0X1F", "%i", 1, -31},
      {"089", "%i", 1, 0},     // octal: the '8' ends the digits
      {"0x", "%i", 1, 0},      // no digit after the prefix: the '0' is an octal digit
      {"ff", "%x", 1, 255},
      {"0x1", "%x", 1, 1},
      {"0x", "%x", 1, 0},
      {"0x1", "%2x", 1, 0},    // the field ends before a digit follows the prefix
      {"17", "%o", 1, 15},
      {"17", "%O", 1, 15},
      {"99", "%D", 1, 99},
      {"12", "%I", 1, 12},
      {"123", "%2d", 1, 12},
      {"", "%d", 0, -1},
      {"   ", "%d", 0, -1},
      {"5", "%0d", 0, -1},      // a width of 0 ends the engine
      {"x=5", "x=%d", 1, 5},
      {"y=5", "x=%d", 0, -1},
      {"%5", "%%%d", 1, 5},
      {" %5", "%%%d", 1, 5},    // '%' skips white space like the other types
      {"a5", "%z%d", 0, -1},    // an unknown type must match itself
      {"z5", "%z%d", 1, 5},
  };
  for (const auto& c : cases) {
    int v = -1;
    EXPECT_EQ(QelSscanf(c.in, c.fmt, &v), c.count) << c.in << " / " << c.fmt;
    EXPECT_EQ(v, c.value) << c.in << " / " << c.fmt;
  }
}

TEST(QelScanInteger, StoredWidths) {
  int64_t l = 0, ll = 0, i64 = 0, i = 0, p = 0;
  short h = 0;
  signed char hh = 0;
  int i32 = 0;
  EXPECT_EQ(QelSscanf("-5000000000 5000000000 -1099511627776 7", "%ld %lld %I64d %Id", &l, &ll,
                      &i64, &i),
            4);
  EXPECT_EQ(l, -5000000000LL);
  EXPECT_EQ(ll, 5000000000LL);
  EXPECT_EQ(i64, -1099511627776LL);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(QelSscanf("70000 300 -9", "%hd %hhd %I32d", &h, &hh, &i32), 3);
  EXPECT_EQ(h, static_cast<short>(70000));
  EXPECT_EQ(hh, static_cast<signed char>(300));
  EXPECT_EQ(i32, -9);
  EXPECT_EQ(QelSscanf("0xDEADBEEFCAFE", "%p", &p), 1);
  EXPECT_EQ(p, 0xDEADBEEFCAFELL);
  // Overlong input wraps (accumulated unsigned) instead of overflowing.
  int64_t big = 0;
  EXPECT_EQ(QelSscanf("99999999999999999999999", "%lld", &big), 1);
  EXPECT_EQ(QelSscanf("-9223372036854775808", "%lld", &big), 1);
  EXPECT_EQ(big, INT64_MIN);
}

TEST(QelScanText, StringsSetsAndChars) {
  int n = 0;
  char s[32] = "", t[32] = "";
  EXPECT_EQ(QelSscanf(" 12 abc", "%d %s", &n, s), 2);
  EXPECT_EQ(n, 12);
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(QelSscanf("abcdef", "%3s%s", s, t), 2);
  EXPECT_STREQ(s, "abc");
  EXPECT_STREQ(t, "def");

  struct Case {
    const char* in;
    const char* fmt;
    int count;
    const char* want;
  } sets[] = {
      {"abc]def", "%[^]]", 1, "abc"},
      {"]a]b", "%[]a]", 1, "]a]"},
      {"abcd", "%[a-c]", 1, "abc"},
      {"abcd", "%[c-a]", 1, "abc"},      // ranges in either order
      {"-a-b", "%[-a]", 1, "-a-"},       // '-' first is a member
      {"a-b", "%[a-]", 1, "a-"},         // '-' last is a member
      {"ab-ecd", "%[a-c-e]", 1, "ab-ec"},  // '-' after a range is a member
      {"  x", "%[ ]", 1, "  "},          // no white-space skipping
      {"xyz", "%[a-c]", 0, ""},
      {"hello world", "%[^ ]", 1, "hello"},
      {"aaaa", "%2[a]", 1, "aa"},
      {"abc", "%[abc", 0, ""},           // no closing ']': the engine ends
  };
  for (const auto& c : sets) {
    char out[32] = "";
    EXPECT_EQ(QelSscanf(c.in, c.fmt, out), c.count) << c.fmt;
    EXPECT_STREQ(out, c.want) << c.fmt;
  }

  char c1 = 0, c2 = 0;
  EXPECT_EQ(QelSscanf(" x", "%c%c", &c1, &c2), 2);  // 'c' skips no white space
  EXPECT_EQ(c1, ' ');
  EXPECT_EQ(c2, 'x');
  EXPECT_EQ(QelSscanf("xy", "%5c", &c1), 1);  // the width is not used
  EXPECT_EQ(c1, 'x');

  char16_t u1 = 0, u2 = 0;
  EXPECT_EQ(QelSscanf("\xC3\xA9\xF0\x9F\x98\x80", "%C%lc", &u1, &u2), 2);
  EXPECT_EQ(u1, 0xE9);
  EXPECT_EQ(u2, 0xF600);  // the low 16 bits of U+1F600

  char16_t w[16] = {};
  EXPECT_EQ(QelSscanf("h\xC3\xA9 x", "%ls", w), 1);
  EXPECT_EQ(std::u16string(w), u"h\u00e9");
}

TEST(QelScanText, IntoStringObjects) {
  QelStr8 s8;
  QelStr16 s16;
  EXPECT_EQ(QelSscanf("token h\xC3\xA9llo", "%S %lS", &s8, &s16), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s8.Ptr()), static_cast<size_t>(s8.Length())), "token");
  EXPECT_EQ(std::u16string(s16.Ptr(), static_cast<size_t>(s16.Length())), u"h\u00e9llo");
}

TEST(QelScanCount, SuppressionAndConsumedCount) {
  int n = -1, m = -1, v = 0;
  EXPECT_EQ(QelSscanf("7", "%*d%n", &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(QelSscanf("  42 rest", "%d%n %*s%n", &v, &n, &m), 1);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(m, 9);
  int64_t big = -1;
  EXPECT_EQ(QelSscanf("", "%ln", &big), 0);  // 'n' is served on empty input, never counted
  EXPECT_EQ(big, 0);
  EXPECT_EQ(QelSscanf("1 2", "%d %d ", &v, &n), 2);  // format ends in white space
  EXPECT_EQ(QelSscanf("1", "", &v), 0);
}

TEST(QelScanFloat, FifteenDigitsAndStepwiseExponent) {
  double d = 0;
  float f = 0;
  EXPECT_EQ(QelSscanf("1.5e2", "%lf", &d), 1);
  EXPECT_EQ(d, 150.0);
  EXPECT_EQ(QelSscanf("123.456", "%lf", &d), 1);
  EXPECT_EQ(d, EngineValue(123456, -3));
  EXPECT_EQ(QelSscanf("-0.05", "%le", &d), 1);
  EXPECT_EQ(d, -EngineValue(5, -2));
  EXPECT_EQ(QelSscanf("00012.5", "%lg", &d), 1);
  EXPECT_EQ(d, EngineValue(125, -1));
  EXPECT_EQ(QelSscanf("2.5", "%f", &f), 1);  // no size: a float
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(QelSscanf("3.25", "%LG", &d), 1);
  EXPECT_EQ(d, EngineValue(325, -2));
  // Beyond 15 significant digits: integer digits raise the exponent, fraction digits are dropped.
  EXPECT_EQ(QelSscanf("12345678901234567890", "%lf", &d), 1);
  EXPECT_EQ(d, EngineValue(123456789012345.0, 5));
  EXPECT_EQ(QelSscanf("1.23456789012345678", "%lf", &d), 1);
  EXPECT_EQ(d, EngineValue(123456789012345.0, -14));
  EXPECT_EQ(QelSscanf("0.000123", "%lf", &d), 1);  // leading fraction zeros are not significant
  EXPECT_EQ(d, EngineValue(123, -6));

  char c = 0;
  EXPECT_EQ(QelSscanf("1e", "%lf%c", &d, &c), 2);  // an 'e' without digits is left in the input
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(c, 'e');
  EXPECT_EQ(QelSscanf(".", "%lf", &d), 0);
  EXPECT_EQ(QelSscanf("-", "%lf", &d), 0);
  double d2 = 0;
  EXPECT_EQ(QelSscanf("12345", "%3lf%lf", &d, &d2), 2);  // the width bounds the field
  EXPECT_EQ(d, 123.0);
  EXPECT_EQ(d2, 45.0);
}

TEST(QelScanFloat, HugeExponentsEndQuickly) {
  double d = 0;
  EXPECT_EQ(QelSscanf("1e2000000000", "%lf", &d), 1);
  EXPECT_TRUE(std::isinf(d));
  EXPECT_EQ(QelSscanf("1e-2000000000", "%lf", &d), 1);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(QelSscanf("1e99999999999999999999", "%lf", &d), 1);
  EXPECT_TRUE(std::isinf(d));
  EXPECT_EQ(QelSscanf("0e999999", "%lf", &d), 1);
  EXPECT_EQ(d, 0.0);
  float f = 0;
  EXPECT_EQ(QelSscanf("-1e300", "%f", &f), 1);  // beyond a float: an infinity
  EXPECT_TRUE(std::isinf(f) && f < 0);
}

TEST(QelScanWide, UnitsAndNarrowStores) {
  int n = 0;
  char16_t s[16] = {};
  EXPECT_EQ(QelSwcanf(u"12 ab", u"%d %s", &n, s), 2);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(std::u16string(s), u"ab");

  unsigned char b[16] = {};
  EXPECT_EQ(QelSwcanf(u"\u00e9\u4e2d rest", u"%hs", b), 1);  // 'h': stored as UTF-8
  EXPECT_STREQ(reinterpret_cast<char*>(b), "\xC3\xA9\xE4\xB8\xAD");

  char16_t set[16] = {};
  EXPECT_EQ(QelSwcanf(u"\u4e2d\u6587x", u"%[\u4e00-\u9fff]", set), 1);  // units above 255
  EXPECT_EQ(std::u16string(set), u"\u4e2d\u6587");

  char16_t c = 0;
  EXPECT_EQ(QelSwcanf(u"\xD83D", u"%c", &c), 1);
  EXPECT_EQ(c, 0xD83D);

  QelStr16 s16;
  QelStr8 s8;
  EXPECT_EQ(QelSwcanf(u"one \u00e9", u"%S %hS", &s16, &s8), 2);
  EXPECT_EQ(std::u16string(s16.Ptr(), static_cast<size_t>(s16.Length())), u"one");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s8.Ptr()), static_cast<size_t>(s8.Length())), "\xC3\xA9");

  double d = 0;
  EXPECT_EQ(QelSwcanf(u"-2.5", u"%lf", &d), 1);
  EXPECT_EQ(d, -EngineValue(25, -1));
}

TEST(QelScanBounds, InputIsReadOnlyWithinItsLength) {
  // A non-terminated input: the engine must stop at inLen.
  const unsigned char in[] = {'1', '2', '3'};
  int v = 0;
  auto scan = [&](const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = QelVScanfA(in, 2, reinterpret_cast<const unsigned char*>(fmt), static_cast<int>(std::strlen(fmt)), ap);
    va_end(ap);
    return r;
  };
  EXPECT_EQ(scan("%d", &v), 1);
  EXPECT_EQ(v, 12);
  char tail[4] = "###";
  EXPECT_EQ(scan("%s", tail), 1);
  EXPECT_STREQ(tail, "12");
}

}  // namespace
