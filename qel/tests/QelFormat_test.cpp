// The formatted-output engine: its own dialect, rounding and exponent forms, room handling, and the
// places where the C library's printf would print something else.
#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "qel/QelFormat.h"
#include "qel/QelStr16.h"
#include "qel/QelStr8.h"

namespace {

// Formats with ample room and checks that the counting engine agrees with the writing one.
template <class... A>
std::string Fmt(const char* fmt, A... args) {
  char buf[1024];
  int n = QelSnprintf(buf, sizeof buf, fmt, args...);
  int counted = QelSnprintfCountLen(fmt, args...);
  EXPECT_EQ(n, counted) << fmt;
  if (n < 0) return "<invalid>";
  EXPECT_LT(n, static_cast<int>(sizeof buf)) << fmt;
  return std::string(buf, static_cast<size_t>(n));
}

template <class... A>
std::u16string WFmt(const char16_t* fmt, A... args) {
  char16_t buf[512];
  int n = QelSwnprintf(buf, 512, fmt, args...);
  EXPECT_EQ(n, QelSwnprintfCountLen(fmt, args...));
  if (n < 0) return u"<invalid>";
  return std::u16string(buf, static_cast<size_t>(n));
}

struct IntCase {
  const char* fmt;
  int value;
  const char* want;
};

TEST(QelFormatInteger, Conversions) {
  const IntCase cases[] = {
      {"%5d", 42, "   42"},
      {"%-5d|", 42, "42   |"},
      {"%05d", -42, "-0042"},
      {"%.3d", 7, "007"},
      {"%.0d", 0, ""},
      {"%+d", 5, "+5"},
      {"% d", 5, " 5"},
      {"%+u", 5, "5"},
      {"% u", 5, "5"},
      {"%i", -17, "-17"},
      {"%d", INT_MIN, "-2147483648"},
      {"%u", -1, "4294967295"},
      {"%x", 0xBEEF, "beef"},
      {"%X", 0xBEEF, "BEEF"},
      {"%#x", 255, "0xff"},
      {"%#X", 255, "0XFF"},
      {"%#x", 0, "0"},
      {"%#08x", 255, "0x0000ff"},
      {"%o", 8, "10"},
      {"%#o", 8, "010"},
      {"%#o", 0, "00"},
      {"%08.3d", 5, "     005"},  // a precision drops the '0' flag
      {"%-05d|", 5, "5    |"},    // '-' wins over '0'
      {"%.40d", 1, "00000000000000000000000000000001"},  // precision capped at 32
      {"%hd", 65537, "1"},
      {"%hu", -1, "65535"},
      {"%hhd", 255, "-1"},
      {"%hhu", 257, "1"},
      {"%I32d", -3, "-3"},
      {"%Fd", 3, "3"},
      {"%Ld", 3, "3"},
      {"%Nd", 3, "3"},
      {"%c", 'A', "A"},
      {"%3c|", 'A', "  A|"},
      {"%-3c|", 'A', "A  |"},
      {"%hc", 'A', "A"},
      {"%c", 0x141, "A"},  // the low byte
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt(c.fmt, c.value), c.want) << c.fmt;
}

// Where the dialects agree, the C library is an independent reference: integer conversions with
// random flags, widths and precisions ('#' with 'o' excepted: here it always adds a '0').
TEST(QelFormatInteger, AgreesWithTheCLibraryWhereTheDialectsMeet) {
  std::mt19937_64 rng(42);
  const char* types = "diuxXo";
  for (int i = 0; i < 20000; ++i) {
    std::string f = "%";
    for (const char* flag = " +-0#"; *flag; ++flag) {
      if (rng() % 3 == 0) f.push_back(*flag);
    }
    char type = types[rng() % 6];
    if (type == 'o') f.erase(std::remove(f.begin(), f.end(), '#'), f.end());
    if (rng() % 2) f += std::to_string(rng() % 24);
    if (rng() % 2) f += "." + std::to_string(rng() % 24);
    bool wide = rng() % 2;
    if (wide) f += "ll";
    f.push_back(type);
    long long v = static_cast<long long>(rng());
    if (rng() % 4 == 0) v %= 1000;
    char want[128];
    if (wide) {
      std::snprintf(want, sizeof want, f.c_str(), v);
      EXPECT_EQ(Fmt(f.c_str(), v), want) << f;
    } else {
      std::snprintf(want, sizeof want, f.c_str(), static_cast<int>(v));
      EXPECT_EQ(Fmt(f.c_str(), static_cast<int>(v)), want) << f;
    }
  }
}

TEST(QelFormatInteger, SizesReadTheirWidth) {
  const long long big = -(1LL << 40);
  EXPECT_EQ(Fmt("%I64d", big), "-1099511627776");
  EXPECT_EQ(Fmt("%lld", big), "-1099511627776");
  EXPECT_EQ(Fmt("%Id", big), "-1099511627776");
  EXPECT_EQ(Fmt("%Ix", 1ULL << 36), "1000000000");
  EXPECT_EQ(Fmt("%llu", ~0ULL), "18446744073709551615");
  EXPECT_EQ(Fmt("%ld", -5000000000L), "-5000000000");  // 'l' reads a long
  EXPECT_EQ(Fmt("%I64d|%d", 1LL << 33, 7), "8589934592|7");
}

TEST(QelFormatInteger, PointerIsSixteenUpperCaseDigits) {
  EXPECT_EQ(Fmt("%p", reinterpret_cast<void*>(255)), "00000000000000FF");
  EXPECT_EQ(Fmt("%#p", reinterpret_cast<void*>(255)), "0X00000000000000FF");
  EXPECT_EQ(Fmt("%#p", static_cast<void*>(nullptr)), "0000000000000000");
  EXPECT_EQ(Fmt("%20p", reinterpret_cast<void*>(0xABC)), "    0000000000000ABC");
}

TEST(QelFormatInteger, StarWidthAndPrecision) {
  EXPECT_EQ(Fmt("%*d|", 5, 42), "   42|");
  EXPECT_EQ(Fmt("%*d|", -5, 42), "42   |");
  EXPECT_EQ(Fmt("%.*d", 3, 7), "007");
  EXPECT_EQ(Fmt("%.*d", -5, 7), "7");  // below -1 means no precision
  EXPECT_EQ(Fmt("%*.*d", 6, 3, 7), "   007");
}

TEST(QelFormatGrammar, StateMachine) {
  EXPECT_EQ(Fmt("100%%"), "100%");
  EXPECT_EQ(Fmt("%%d"), "%d");
  EXPECT_EQ(Fmt("%Iz"), "Iz");    // 'I' before anything but 64/32/d/i/o/u/x/X is text
  EXPECT_EQ(Fmt("%5Iz"), "Iz");   // and drops the conversion so far
  EXPECT_EQ(Fmt("%Is", "x"), "Is");
  EXPECT_EQ(Fmt("abc%"), "abc");  // a conversion cut off by the end of the format
  EXPECT_EQ(Fmt("a\xC3\xA9z"), "a\xC3\xA9z");  // bytes above 0x7A are ordinary
  const char* invalid[] = {"%k", "%a", "%A", "%n", "%Z", "%5.3.2d", "%h5d", "%5*d",
                           "%5%",  "%-%", "%.-3d", "%l+d", "x%qy"};
  for (const char* f : invalid) {
    char buf[16] = "untouched";
    EXPECT_EQ(QelSnprintf(buf, sizeof buf, f, 1, 2), -1) << f;
    EXPECT_EQ(QelSnprintfCountLen(f, 1, 2), -1) << f;
  }
}

TEST(QelFormatGrammar, NullAndEmptyFormats) {
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(QelSnprintf(buf, 8, nullptr), 0);
  EXPECT_EQ(QelSnprintf(buf, 8, ""), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(QelSnprintfCountLen(""), 0);
}

struct FloatCase {
  const char* fmt;
  double value;
  const char* want;
};

TEST(QelFormatFloat, ConversionsAndRounding) {
  const FloatCase cases[] = {
      {"%e", 1.5, "1.500000e+000"},
      {"%E", 0.0, "0.000000E+000"},
      {"%.2f", 3.14159, "3.14"},
      {"%.0f", 2.5, "3"},      // half-up on the digits (the C library prints 2)
      {"%.0f", 0.5, "1"},      // (the C library prints 0)
      {"%.1f", 2.25, "2.3"},   // (the C library prints 2.2)
      {"%.0f", 0.4, "0"},
      {"%g", 0.0001, "0.0001"},
      {"%g", 0.00001, "1e-005"},
      {"%g", 100000.0, "100000"},
      {"%g", 1000000.0, "1e+006"},
      {"%#.0f", 3.0, "3."},
      {"%#.0e", 5.0, "5.e+000"},
      {"%.0e", 5.0, "5e+000"},
      {"%f", 0.0, "0.000000"},
      {"%f", -1.5, "-1.500000"},
      {"%+.1f", 2.0, "+2.0"},
      {"% .1f", 2.0, " 2.0"},
      {"%010.2f", -3.14159, "-000003.14"},  // floats keep zero padding
      {"%-8.1f|", 1.0, "1.0     |"},
      {"%.3e", 123456.0, "1.235e+005"},
      {"%.1e", 9.96, "1.0e+001"},      // carry out of the first digit
      {"%.1f", 9.96, "10.0"},
      {"%.1f", 0.96, "1.0"},
      {"%.3f", 0.05, "0.050"},
      {"%G", 1e-10, "1E-010"},
      {"%g", 0.0, "0"},
      {"%g", 123456789.0, "1.23457e+008"},
      {"%.3g", 3.14159, "3.14"},
      {"%.0g", 3.14159, "3"},          // precision 0 becomes 1
      {"%#g", 1.0, "1.00000"},
      {"%#g", 100000.0, "100000"},  // '#' forces a point only with a precision of 0
      {"%#.1g", 3.0, "3"},
      {"%#.0g", 3.0, "3"},          // precision 0 becomes 1 for g
      {"%g", 1.5e-5, "1.5e-005"},
      {"%e", 1e300, "1.000000e+300"},
      {"%e", -2.5e-300, "-2.500000e-300"},
      {"%.40f", 1.0, "1.00000000000000000000000000000000"},  // precision capped at 32
      {"%.32f", 1e-300, "0.00000000000000000000000000000000"},
      {"%Lf", 1.0, "1.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt(c.fmt, c.value), c.want) << c.fmt << " " << c.value;
}

// Values whose decimal expansion is exact within the precision need no rounding, so there the C
// library's digits are a reference for the digit generation.
TEST(QelFormatFloat, ExactValuesAgreeWithTheCLibrary) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    double v = static_cast<double>(rng() % 1000000000000ULL) + static_cast<double>(rng() % 64) / 64.0;
    if (rng() & 1) v = -v;
    char want[128];
    std::snprintf(want, sizeof want, "%.6f", v);
    ASSERT_EQ(Fmt("%.6f", v), want);
    double w = static_cast<double>(rng() % 100000 + 1) / 1024.0;
    std::snprintf(want, sizeof want, "%.14e", w);
    std::string c(want);
    c.insert(c.find('e') + 2, "0");  // three exponent digits here
    ASSERT_EQ(Fmt("%.14e", w), c);
  }
}

TEST(QelFormatFloat, InfinityAndNanNeitherHangNorOverflow) {
  const FloatCase cases[] = {
      {"%f", INFINITY, "inf"},
      {"%e", -INFINITY, "-inf"},
      {"%g", INFINITY, "inf"},
      {"%E", NAN, "NAN"},
      {"%G", -INFINITY, "-INF"},
      {"%+f", INFINITY, "+inf"},
      {"%08f|", INFINITY, "     inf|"},  // blank padding, never "00000inf"
      {"%-6f|", NAN, "nan   |"},
      {"%#.0f", INFINITY, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt(c.fmt, c.value), c.want) << c.fmt;
}

TEST(QelFormatFloat, LargeMagnitudesKeepAllIntegerDigits) {
  std::string s = Fmt("%f", 1e40);
  ASSERT_EQ(s.size(), 41u + 7u);
  EXPECT_EQ(s.substr(0, 5), "10000");
  EXPECT_EQ(s.substr(41), ".000000");

  s = Fmt("%.0f", DBL_MAX);
  ASSERT_EQ(s.size(), 309u);
  EXPECT_EQ(s.substr(0, 10), "1797693134");

  s = Fmt("%-.2f", -DBL_MAX);
  EXPECT_EQ(s.size(), 1u + 309u + 3u);
  EXPECT_EQ(Fmt("%e", DBL_MAX), "1.797693e+308");
  EXPECT_EQ(Fmt("%G", DBL_MAX), "1.79769E+308");
  EXPECT_EQ(Fmt("%e", 4.9406564584124654e-324), "4.940656e-324");
  EXPECT_EQ(Fmt("%g", 1e34), "1e+034");
}

TEST(QelFormatFloat, PrintfCvtDigitStrings) {
  struct Case {
    double v;
    int n;
    int eMode;
    const char* digits;
    int exp;
  } cases[] = {
      {2.5, 0, 0, "3", 1},
      {0.5, 2, 1, "50", 0},
      {0.05, 2, 1, "50", -1},
      {0.0, 3, 1, "000", 0},
      {9.96, 1, 0, "100", 2},
      {9.96, 2, 1, "10", 2},
      {0.4, 0, 0, "", 0},
      {0.001, 1, 0, "", -2},  // wanted digits below zero: empty
      {123.0, 2, 1, "12", 3},
      {-7.0, 1, 1, "7", 1},
  };
  for (const auto& c : cases) {
    char buf[KQelCvtBufSize];
    int exp = 99, sign = 0;
    int n = QelPrintfCvt(c.v, c.n, &exp, &sign, buf, c.eMode);
    EXPECT_STREQ(buf, c.digits) << c.v << " n=" << c.n;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.digits)));
    EXPECT_EQ(exp, c.exp) << c.v;
    EXPECT_EQ(sign, c.v < 0 ? 1 : 0);
  }
  // More positions than a value below 1e34 keeps: 33 digits, unrounded.
  char buf[KQelCvtBufSize];
  int exp, sign;
  EXPECT_EQ(QelPrintfCvt(12345.0, 32, &exp, &sign, buf, 0), 33);
  EXPECT_EQ(std::string(buf).substr(0, 6), "123450");
  EXPECT_EQ(QelPrintfCvt(INFINITY, 5, &exp, &sign, buf, 0), 0);
  EXPECT_EQ(QelPrintfCvt(NAN, 5, &exp, &sign, buf, 1), 0);
}

TEST(QelFormatFloat, HelperRoutines) {
  struct Case {
    const char* in;
    const char* forced;
    const char* cropped;
  } cases[] = {
      {"3", "3.", "3"},
      {"5e+000", "5.e+000", "5e+000"},
      {"1.2300e+005", "1.2300e+005", "1.23e+005"},
      {"1.000", "1.000", "1"},
      {"100000", "100000.", "100000"},
      {"-0.0500", "-0.0500", "-0.05"},
      {"inf", "inf", "inf"},
  };
  for (const auto& c : cases) {
    char a[32], b[32];
    std::strcpy(a, c.in);
    std::strcpy(b, c.in);
    QelForcdecpt(a);
    QelCropzeros(b);
    EXPECT_STREQ(a, c.forced) << c.in;
    EXPECT_STREQ(b, c.cropped) << c.in;
  }
  char buf[KQelCfltBufSize];
  EXPECT_EQ(QelCfltcvt(1.0, buf, 'x', 3), 0);
  EXPECT_STREQ(buf, "");
}

TEST(QelFormatText, NarrowAndWideStrings) {
  EXPECT_EQ(Fmt("%s", "abc"), "abc");
  EXPECT_EQ(Fmt("%5s|", "abc"), "  abc|");
  EXPECT_EQ(Fmt("%-5s|", "abc"), "abc  |");
  EXPECT_EQ(Fmt("%.2s", "abc"), "ab");
  EXPECT_EQ(Fmt("%.5s|", "ab"), "ab|");  // stops at the terminator
  EXPECT_EQ(Fmt("[%s]", static_cast<const char*>(nullptr)), "[]");
  EXPECT_EQ(Fmt("%hs", "x"), "x");
  // 'l' and 'w' select 16-bit text, converted to UTF-8.
  EXPECT_EQ(Fmt("%ls", u"h\u00e9"), "h\xC3\xA9");
  EXPECT_EQ(Fmt("%ws", u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Fmt("%4ls|", u"\u00e9"), "  \xC3\xA9|");  // width in output bytes
  EXPECT_EQ(Fmt("%.1ls", u"\u00e9\u00e9"), "\xC3\xA9");
  EXPECT_EQ(Fmt("%U", u"\u20ac"), "\xE2\x82\xAC");     // 'U' is 16-bit by default
  EXPECT_EQ(Fmt("%hU", "ab"), "ab");
  EXPECT_EQ(Fmt("%C", 0x20AC), "\xE2\x82\xAC");       // 'C' is 16-bit by default
  EXPECT_EQ(Fmt("%hC", 'A'), "A");
  EXPECT_EQ(Fmt("%lc", 0xE9), "\xC3\xA9");
  EXPECT_EQ(Fmt("%ls", u"\xD800"), "\xED\xA0\x80");    // a lone surrogate keeps its value
  EXPECT_EQ(Fmt("[%ls]", static_cast<const char16_t*>(nullptr)), "[]");
}

TEST(QelFormatText, DescriptorArguments) {
  QelStr8 s8;
  s8.Copy("bytes", 5);
  QelPtrC8 view("viewed");
  QelStr16 s16;
  s16.Copy(u"w\u00e9", 2);
  EXPECT_EQ(Fmt("%S|%S", &s8, &view), "bytes|viewed");
  EXPECT_EQ(Fmt("%.2S", &s8), "bytes");  // the precision is ignored
  EXPECT_EQ(Fmt("%7S|", &s8), "  bytes|");
  EXPECT_EQ(Fmt("%lS", &s16), "w\xC3\xA9");
  EXPECT_EQ(Fmt("%wS", &s16), "w\xC3\xA9");
  EXPECT_EQ(Fmt("[%S]", static_cast<QelDesC8*>(nullptr)), "[]");
  QelStr8 empty;
  EXPECT_EQ(Fmt("[%S]", &empty), "[]");
}

TEST(QelFormatRoom, PiecesAreWrittenWholeAndTheFullLengthReported) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(QelSnprintf(buf, 4, "ab%d", 123456), 8);
  EXPECT_EQ(std::string(buf, 4), "ab##");  // the digits do not fit whole; no terminator

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(QelSnprintf(buf, 3, "abc"), 3);
  EXPECT_EQ(std::string(buf, 4), "abc#");  // full: no terminator
  EXPECT_EQ(QelSnprintf(buf, 4, "abc"), 3);
  EXPECT_EQ(buf[3], 0);

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(QelSnprintf(buf, 3, "%5d", 1), 5);
  EXPECT_EQ(std::string(buf, 4), "   #");  // fill characters go one by one

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(QelSnprintf(buf, 3, "%ls", u"\u00e9\u00e9"), 4);
  EXPECT_EQ(std::string(buf, 3), "\xC3\xA9#");  // converted text goes sequence by sequence

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(QelSnprintf(buf, 0, "abc"), 3);
  EXPECT_EQ(QelSnprintf(nullptr, 100, "abc%d", 12), 5);
  EXPECT_EQ(buf[0], '#');

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(QelSnprintf(buf, 2, "%-4s|x", "ab"), 6);  // after a piece that did not fit: nothing
  EXPECT_EQ(std::string(buf, 3), "ab#");
}

TEST(QelFormatRoom, HugeWidthIsCountedNotWritten) {
  char buf[8];
  EXPECT_EQ(QelSnprintf(buf, 8, "%100000000d", 1), 100000000);
  EXPECT_EQ(std::string(buf, 7), "       ");
  EXPECT_EQ(QelSnprintfCountLen("%2147483647d%d", 1, 2), -1);  // beyond an int
  EXPECT_EQ(QelSnprintfCountLen("%99999999999999d", 1), -1);
}

TEST(QelFormatWide, UnitsEverywhere) {
  EXPECT_EQ(WFmt(u"%d|%5.1f|%x", -12, 2.25, 255), u"-12|  2.3|ff");
  EXPECT_EQ(WFmt(u"%s|%ls|%ws", u"\u4e2d", u"a", u"b"), u"\u4e2d|a|b");
  EXPECT_EQ(WFmt(u"%hs", "\xC3\xA9\xF0\x9F\x98\x80"), u"\u00e9\U0001F600");  // UTF-8 to units
  EXPECT_EQ(WFmt(u"%hs", "\x80"), u"\u20ac");  // a stray byte read as Windows-1252
  EXPECT_EQ(WFmt(u"%c%C%hc", 0x4E2D, 0x6587, 0x41), u"\u4e2d\u6587A");
  EXPECT_EQ(WFmt(u"%U|%hU", u"x", "y"), u"x|y");
  EXPECT_EQ(WFmt(u"%e", 1.5), u"1.500000e+000");
  EXPECT_EQ(WFmt(u"%k"), u"<invalid>");
  EXPECT_EQ(WFmt(u"%\u4e2d"), u"<invalid>");  // units above 0x7A are class "other"
  EXPECT_EQ(WFmt(u"\u4e2d%%"), u"\u4e2d%");

  QelStr16 s16;
  s16.Copy(u"sixteen", 7);
  QelStr8 s8;
  s8.Copy("\xC3\xA9", 2);
  EXPECT_EQ(WFmt(u"%S|%hS", &s16, &s8), u"sixteen|\u00e9");

  char16_t buf[8];
  std::fill(buf, buf + 8, u'#');
  EXPECT_EQ(QelSwnprintf(buf, 4, u"ab%d", 123456), 8);
  EXPECT_EQ(std::u16string(buf, 4), u"ab##");
  std::fill(buf, buf + 8, u'#');
  EXPECT_EQ(QelSwnprintf(buf, 2, u"a%hs", "\xF0\x9F\x98\x80"), 3);
  EXPECT_EQ(std::u16string(buf, 2), u"a#");  // a surrogate pair is written only whole
  EXPECT_EQ(QelSwnprintf(buf, 3, u"a%hs", "\xF0\x9F\x98\x80"), 3);
  EXPECT_EQ(std::u16string(buf, 3), u"a\U0001F600");
}

}  // namespace
