// Text codecs: UTF-8 / UTF-16 with the Windows-1252 fallback, Base64, URL and quoted-printable.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel/QelCodec.h"
#include "qel/QelStr8.h"
#include "qel/tests/QelTestSupport.h"

namespace {

using Bytes = std::string;

// Runs a byte codec twice: with no output to learn the length n, then into n + 1 bytes. The 0xEE
// fill proves that the zero at buf[n] was written by the codec.
template <class F>
Bytes Run8(F f) {
  int n = f(nullptr, 0);
  EXPECT_GE(n, 0);
  std::vector<unsigned char> buf(static_cast<size_t>(n) + 1, 0xEE);
  EXPECT_EQ(f(buf.data(), n + 1), n);  // a count-only call agrees with a call with ample room
  EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
  // Built with an explicit length, because decoded data may contain zero bytes.
  return Bytes(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
}

Bytes EncB64(const Bytes& s, int line = KQelNoLineBreak) {
  return Run8([&](void* d, int r) { return QelEncodeBase64(s.data(), static_cast<int>(s.size()), d, r, line); });
}
Bytes DecB64(const Bytes& s) {
  return Run8([&](void* d, int r) { return QelDecodeBase64(s.data(), static_cast<int>(s.size()), d, r); });
}
Bytes EncUrl(const Bytes& s) {
  return Run8([&](void* d, int r) { return QelEncodeUrlString(s.data(), static_cast<int>(s.size()), d, r); });
}
Bytes DecUrl(const Bytes& s) {
  return Run8([&](void* d, int r) { return QelDecodeUrlString(s.data(), static_cast<int>(s.size()), d, r); });
}
Bytes EncQp(const Bytes& s, int line = KQelNoLineBreak) {
  return Run8([&](void* d, int r) {
    return QelEncodeQuotedPrintable(s.data(), static_cast<int>(s.size()), d, r, line);
  });
}
Bytes DecQp(const Bytes& s) {
  return Run8([&](void* d, int r) { return QelDecodeQuotedPrintable(s.data(), static_cast<int>(s.size()), d, r); });
}
Bytes ToUtf8(const std::u16string& s) {
  return Run8([&](void* d, int r) {
    return QelUtf16ToUtf8(s.data(), static_cast<int>(s.size()), static_cast<unsigned char*>(d), r);
  });
}
// The 16-bit counterpart of Run8. Here n counts units, not characters, so a character beyond
// U+FFFF adds two.
std::u16string ToUtf16(const Bytes& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  int n = QelUtf8ToUtf16(p, static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n) + 1, u'#');
  EXPECT_EQ(QelUtf8ToUtf16(p, static_cast<int>(s.size()), out.data(), n + 1), n);
  EXPECT_EQ(out[static_cast<size_t>(n)], 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(QelCodecUtf8, DecodeOneCodePoint) {
  // Every refused sequence yields U+FFFD and uses one byte, so decoding resumes right behind the
  // lead. The bounds are tested by value: F0 8F BF BF would be 0xFFFF, too small for four bytes,
  // and F4 90 80 80 would be 0x110000, above the last code point.
  struct Case {
    Bytes in;
    unsigned int cp;
    int used;
  } cases[] = {
      {"A", 0x41, 1},
      {"\x80", 0x20AC, 1},        // stray bytes 0x80-0x9F read as Windows-1252
      {"\x9F", 0x0178, 1},
      {"\x81", 0x0081, 1},        // unassigned positions keep their C1 control
      {"\x8D", 0x008D, 1},
      {"\x95zz", 0x2022, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xC2\x80", 0x80, 2},
      {"\xC1\x80", 0xFFFD, 1},    // overlong lead
      {"\xA0\x80", 0xFFFD, 1},    // continuation byte as lead
      {"\xC3", 0xFFFD, 1},        // cut off
      {"\xC3\x41", 0xFFFD, 1},    // no continuation
      {"\xE0\x80\x80", 0xFFFD, 1},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x82", 0xFFFD, 1},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xED\xA0\x80", 0xD800, 3},  // surrogate code points are not refused here
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", 0xFFFD, 1},
      {"\xF0\x9F\x98", 0xFFFD, 1},
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    unsigned int cp = 0;
    int used = QelUtf8Decode(reinterpret_cast<const unsigned char*>(c.in.data()),
                             static_cast<int>(c.in.size()), &cp);
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(used, c.used) << testing::PrintToString(c.in);
  }
  unsigned int cp = 0;
  // With no input nothing is used, although a readable byte lies behind the pointer. A loop that
  // advances by the result must therefore stop on its own at the end.
  EXPECT_EQ(QelUtf8Decode(reinterpret_cast<const unsigned char*>("A"), 0, &cp), 0);
}

TEST(QelCodecUtf8, EncodeAndRoundTripEveryCodePoint) {
  // Surrogates are encoded like other three-byte values, while anything above 0x10FFFF is replaced
  // by U+FFFD, which is EF BF BD.
  struct Case {
    unsigned int cp;
    Bytes out;
  } cases[] = {
      {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0x110000, "\xEF\xBF\xBD"}, {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    unsigned char out[4];
    int n = QelUtf8Encode(out, c.cp);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.out) << std::hex << c.cp;
  }
  for (unsigned int cp = 0xA0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    unsigned char out[4];
    int n = QelUtf8Encode(out, cp);
    unsigned int back = 0;
    // ASSERT ends the test at the first mismatch; EXPECT could report over a million.
    ASSERT_EQ(QelUtf8Decode(out, n, &back), n) << cp;
    ASSERT_EQ(back, cp);
  }
}

TEST(QelCodecUtf16, DecodeAndStringConversions) {
  const char16_t pair[] = {0xD83D, 0xDE00};
  unsigned int cp = 0;
  // The halves combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(QelUtf16Decode(pair, 2, &cp), 2);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(QelUtf16Decode(pair, 1, &cp), 1);  // the low half lies beyond len
  EXPECT_EQ(cp, 0xD83Du);
  EXPECT_EQ(QelUtf16Decode(pair + 1, 1, &cp), 1);
  EXPECT_EQ(cp, 0xDE00u);

  // Lone surrogates pass into UTF-8 unchanged but are replaced on the way back, so only
  // well-formed UTF-16 survives a round trip.
  EXPECT_EQ(ToUtf8(u"\xD800"), "\xED\xA0\x80");
  EXPECT_EQ(ToUtf8(u"\xDC00x"), "\xED\xB0\x80x");
  EXPECT_EQ(ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(ToUtf8(u"a\u00e9\u4e2d"), "a\xC3\xA9\xE4\xB8\xAD");

  // One replacement and not three, because the decoder takes the surrogate's three bytes as a
  // single code point.
  EXPECT_EQ(ToUtf16("\xED\xA0\x80"), u"\uFFFD");  // surrogate code points become U+FFFD
  EXPECT_EQ(ToUtf16("a\x80\xFF"), u"a\u20AC\uFFFD");
  EXPECT_EQ(ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");

  // Round trip of valid text.
  std::u16string text = u"Aegiron \u4e2d\u6587 \U0001F600 \u00e9\u00e8 end";
  EXPECT_EQ(ToUtf16(ToUtf8(text)), text);
}

TEST(QelCodecUtf16, RoomLimitsTheOutputNotTheResult) {
  const unsigned char emoji[] = {0xF0, 0x9F, 0x98, 0x80};
  char16_t out[4] = {u'#', u'#', u'#', u'#'};
  // The result is the full length needed, whatever the room, so a caller detects a cut by
  // comparing the two.
  EXPECT_EQ(QelUtf8ToUtf16(emoji, 4, out, 2), 2);
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0xDE00);
  EXPECT_EQ(out[2], u'#');  // no terminator: the output filled the room
  EXPECT_EQ(QelUtf8ToUtf16(emoji, 4, out, 3), 2);
  EXPECT_EQ(out[2], 0);
  std::fill(out, out + 4, u'#');
  EXPECT_EQ(QelUtf8ToUtf16(emoji, 4, out, 1), 2);  // a pair is written only whole
  EXPECT_EQ(out[0], u'#');

  const char16_t src[] = {u'a', 0xD83D, 0xDE00, u'b', 0};
  unsigned char b[8];
  std::memset(b, '#', sizeof b);
  // The full text needs 1 + 4 + 1 = 6 bytes. After 'a' three bytes remain, too few for the
  // four-byte character, and output stops for good: 'b' would fit, but writing it would leave a
  // silent gap. No terminator follows either.
  EXPECT_EQ(QelUtf16ToUtf8(src, 4, b, 4), 6);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(b), 4), "a###");  // nothing after the piece that did not fit
  EXPECT_EQ(QelUtf16ToUtf8(src, -1, nullptr, 0), 6);     // -1: up to the terminator
  EXPECT_EQ(QelUtf8ToUtf16(reinterpret_cast<const unsigned char*>("abc"), -1, nullptr, 0), 3);
  EXPECT_EQ(QelUtf16ToUtf8(nullptr, 3, b, 8), 0);
  EXPECT_EQ(QelUtf8ToUtf16(nullptr, 3, out, 4), 0);
}

TEST(QelCodecBase64, EncodeDecode) {
  const char* rfc[][2] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
  for (const auto& v : rfc) {
    EXPECT_EQ(EncB64(v[0]), v[1]);
    EXPECT_EQ(DecB64(v[1]), v[0]);
  }
  EXPECT_EQ(EncB64("abcd"), "YWJjZA==");
  // The limit counts output characters, and the break includes a blank at the start of the next
  // line. Four characters hold three input bytes, so the break falls after "abc".
  EXPECT_EQ(EncB64("abcd", 4), "YWJj\r\n ZA==");
  EXPECT_EQ(EncB64("abcdef", 4), "YWJj\r\n ZGVm");  // no break when no input remains
  EXPECT_EQ(EncB64("abcdefghi", 8), "YWJjZGVm\r\n Z2hp");
  // Blanks and line breaks are skipped, whereas '=' and other foreign characters such as '*' end
  // the decoding and keep what came before.
  EXPECT_EQ(DecB64("YW Jj"), "abc");
  EXPECT_EQ(DecB64("YWJj\r\n ZA=="), "abcd");
  EXPECT_EQ(DecB64("YQ==Zm9v"), "a");   // decoding ends at '='
  EXPECT_EQ(DecB64("YWJj*ZGVm"), "abc");
  // Three symbols carry 18 bits, enough for two bytes; a single leftover symbol carries 6, too few
  // for one.
  EXPECT_EQ(DecB64("YWJ"), "ab");
  EXPECT_EQ(DecB64("YWJjZ"), "abc");    // one trailing symbol gives nothing
  EXPECT_EQ(QelEncodeBase64(nullptr, 5, nullptr, 0, 76), 0);
  // A length of -1 reads up to the terminator: two bytes give four characters.
  EXPECT_EQ(QelEncodeBase64("ab", -1, nullptr, 0, 76), 4);

  std::mt19937 rng(7);
  // Consecutive lengths cover all three padding cases, and the fixed seed makes a failure
  // repeatable. The second check also needs the decoder to skip the breaks inserted every 8
  // characters.
  for (int len = 0; len < 100; ++len) {
    Bytes s;
    for (int i = 0; i < len; ++i) s.push_back(static_cast<char>(rng()));
    EXPECT_EQ(DecB64(EncB64(s)), s);
    EXPECT_EQ(DecB64(EncB64(s, 8)), s);
  }
}

TEST(QelCodecBase64, ShortRoomWritesWholeCharactersOnly) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // Each character is a piece of its own, so all 5 places are filled, even in the middle of a
  // group of four. The result is still 8, and no terminator is written.
  EXPECT_EQ(QelEncodeBase64("abcd", 4, buf, 5, 76), 8);
  EXPECT_EQ(Bytes(buf, 6), "YWJjZ#");
}

TEST(QelCodecUrl, EncodeDecode) {
  EXPECT_EQ(EncUrl("a b-c"), "a%20b%2Dc");
  // A plus sign stays a plus sign; only the percent form stands for a blank.
  EXPECT_EQ(DecUrl("a+b%41"), "a+bA");
  EXPECT_EQ(DecUrl("%4a%4A"), "JJ");
  EXPECT_EQ(DecUrl("a%\r\n  b"), "ab");  // soft line break with the blanks after it
  EXPECT_EQ(DecUrl("a%\nb"), "ab");
  // Any two characters after the escape give a byte: digit value, else (c & ~0x20) - 55.
  EXPECT_EQ(DecUrl("100%zz"), "100S");             // 35 * 16 + 35 = 0x253
  // 'G' counts as 16, so "%G0" is 256 and keeps only its low byte, 0, while "%0G" is 16. The
  // explicit length keeps the leading zero in the expected string.
  EXPECT_EQ(DecUrl("%G0%0G"), Bytes("\x00\x10", 2));
  EXPECT_EQ(DecUrl("%g1"), "\x01");                 // 16 * 16 + 1
  // Cut off by the end of the input: kept as it stands, nothing read beyond.
  EXPECT_EQ(DecUrl("%4"), "%4");
  EXPECT_EQ(DecUrl("ab%"), "ab%");

  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(DecUrl(EncUrl(all)), all);
  // Only the 62 ASCII letters and digits stay as they are; each of the other 194 bytes takes three
  // characters.
  EXPECT_EQ(EncUrl(all).size(), 62u + 3u * 194u);
}

TEST(QelCodecQuotedPrintable, EncodeDecode) {
  EXPECT_EQ(EncQp("a=b c"), "a=3Db=20c");
  EXPECT_EQ(EncQp("/:;<=>\\!~"), "=2F=3A=3B=3C=3D=3E=5C!~");
  EXPECT_EQ(EncQp("\t\x7F\xC3\xA9"), "=09=7F=C3=A9");
  EXPECT_EQ(EncQp("abcdef", 3), "abc=\r\ndef=\r\n");  // a soft break also after the last byte
  // The count is compared after a whole piece: 'a' makes 1, "=20" makes 4, which passes 3 and
  // causes the break. Escapes are therefore never split.
  EXPECT_EQ(EncQp("a b", 3), "a=20=\r\nb");           // the count may pass the line length
  EXPECT_EQ(DecQp("abc=\r\ndef=\r\n"), "abcdef");
  EXPECT_EQ(DecQp("a=3Db=20c"), "a=b c");
  EXPECT_EQ(DecQp("x=\n \ty"), "xy");
  EXPECT_EQ(DecQp("=4"), "=4");
  EXPECT_EQ(DecQp("a=zz"), "aS");
  EXPECT_EQ(DecQp("=4g"), "P");  // 4 * 16 + 16

  std::mt19937 rng(11);
  for (int len = 0; len < 80; ++len) {
    Bytes s;
    for (int i = 0; i < len; ++i) s.push_back(static_cast<char>(rng()));
    EXPECT_EQ(DecQp(EncQp(s)), s);
    // Skipping blanks after a soft break loses no data, because the encoder writes real blanks and
    // tabs as =20 and =09.
    EXPECT_EQ(DecQp(EncQp(s, 10)), s);
  }
}

TEST(QelCodecGbk, NotAvailable) {
  char16_t out[4] = {u'#', u'#', u'#', u'#'};
  unsigned char b[4] = {'#', '#', '#', '#'};
  // The code -5 comes with the output untouched, not with an empty, terminated result.
  EXPECT_EQ(QelGbkToUcs(reinterpret_cast<const unsigned char*>("ab"), 2, out, 4), -5);
  EXPECT_EQ(QelUcsToGbk(u"ab", 2, b, 4), -5);
  EXPECT_EQ(out[0], u'#');
  EXPECT_EQ(b[0], '#');
}

// ---- the descriptor members ----

using qeltest::Content;

TEST(QelCodecDescriptors, GrowingMembers) {
  QelStr8 s;
  EXPECT_EQ(s.ToUtf8(u"h\u00e9llo", 5), 0);
  EXPECT_EQ(Content(s), "h\xC3\xA9llo");
  EXPECT_EQ(s.AppendToUtf8(u"\U0001F600", 2), 0);
  EXPECT_EQ(Content(s), "h\xC3\xA9llo\xF0\x9F\x98\x80");
  EXPECT_EQ(s.ToUtf8(u"abc", -1), 0);  // -1 is not "zero-terminated" here: the string stays empty
  EXPECT_EQ(s.Length(), 0);

  s.Copy("ab", 2);
  // The growing members report success although nothing can be converted: ToGbk leaves an empty
  // string and AppendToGbk keeps the old text. The fixed-buffer members return -5 instead.
  EXPECT_EQ(s.ToGbk(u"x", 1), 0);
  EXPECT_EQ(s.Length(), 0);
  s.Copy("ab", 2);
  EXPECT_EQ(s.AppendToGbk(u"x", 1), 0);
  EXPECT_EQ(Content(s), "ab");

  QelStr8 b;
  b.Copy("pre:", 4);
  EXPECT_EQ(b.AppendEncodeBase64("abcd", 4), 0);
  EXPECT_EQ(Content(b), "pre:YWJjZA==");
  // The leading 4 is the line length, counted from the start of the appended part, not from the
  // twelve characters already there.
  EXPECT_EQ(b.AppendEncodeBase64(4, "abcd", 4), 0);
  EXPECT_EQ(Content(b), "pre:YWJjZA==YWJj\r\n ZA==");
  QelStr8 d;
  EXPECT_EQ(d.AppendDecodeBase64("YWJjZA==", 8), 0);
  EXPECT_EQ(Content(d), "abcd");
  EXPECT_EQ(d.Capacity(), 8);  // grown once, exactly

  QelStr8 q;
  EXPECT_EQ(q.AppendEncodeQuotedPrintable("a=b c", 5), 0);
  EXPECT_EQ(Content(q), "a=3Db=20c");
  QelStr8 r;
  EXPECT_EQ(r.AppendDecodeQuotedPrintable(q.Ptr(), q.Length()), 0);
  EXPECT_EQ(Content(r), "a=b c");
}

TEST(QelCodecDescriptors, SourceInsideTheStringItself) {
  QelStr8 s;
  s.Copy("abc", 3);  // capacity 4: the append must grow, freeing the source buffer
  EXPECT_EQ(s.AppendEncodeBase64(s.Ptr(), s.Length()), 0);
  EXPECT_EQ(Content(s), "abcYWJj");
  // Here the source begins inside the buffer and not at its start, so the handling of a
  // self-append must recognise any position within the string.
  EXPECT_EQ(s.AppendDecodeBase64(s.Ptr() + 3, 4), 0);
  EXPECT_EQ(Content(s), "abcYWJjabc");
}

TEST(QelCodecDescriptors, FixedBufferMembersNeverOverrun) {
  unsigned char buf[12];
  std::memset(buf, '#', sizeof buf);
  // Starts with length 0 and a capacity of 8. These members never grow the buffer, and they may
  // fill it completely, leaving no terminator, so the content has to be read by length.
  QelPtr8 p(buf, 0, 8);  // the last four bytes are a guard
  EXPECT_EQ(p.EncodeBase64A("abcd", 4), 0);
  EXPECT_EQ(Content(p), "YWJjZA==");
  EXPECT_EQ(p.AppendEncodeBase64A("a", 1), KQelErrArgument);  // no room: length unchanged
  EXPECT_EQ(p.Length(), 8);
  EXPECT_EQ(p.DecodeBase64A("YWJjZA==", 8), 0);
  EXPECT_EQ(Content(p), "abcd");
  EXPECT_EQ(p.AppendDecodeBase64A("ZWY=", 4), 0);
  EXPECT_EQ(Content(p), "abcdef");
  EXPECT_EQ(p.ToUtf8A(u"\u4e2d\u6587", 2), 0);
  EXPECT_EQ(Content(p), "\xE4\xB8\xAD\xE6\x96\x87");
  // The append would need 6 + 3 = 9 bytes and is refused whole, while the two letters after it
  // reach exactly 8.
  EXPECT_EQ(p.AppendToUtf8A(u"\u4e2d", 1), KQelErrArgument);
  EXPECT_EQ(p.Length(), 6);
  EXPECT_EQ(p.AppendToUtf8A(u"ab", 2), 0);
  EXPECT_EQ(Content(p), "\xE4\xB8\xAD\xE6\x96\x87" "ab");
  EXPECT_EQ(p.ToUtf8A(u"\u4e2d\u4e2d\u4e2d", 3), KQelErrArgument);  // too long: nothing overwritten
  EXPECT_EQ(Content(p), "\xE4\xB8\xAD\xE6\x96\x87" "ab");
  EXPECT_EQ(p.ToGbkA(u"x", 1), -5);
  EXPECT_EQ(p.AppendToGbkA(u"x", 1), -5);
  EXPECT_EQ(p.Length(), 8);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(buf + 8), 4), "####");
}

}  // namespace
