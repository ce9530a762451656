// The 16-bit descriptor family: kinds and growth in units, the members that differ from the 8-bit
// twins, UTF-8 conversion, the W formatting and scanning members, and the 16-bit C string functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qel/QelStr16.h"
#include "qel/QelStr8.h"
#include "qel/QelWString.h"
#include "qel/tests/QelTestSupport.h"

namespace {

using U16 = std::u16string;

using qeltest::Content;

int Len(const char16_t* s) { return static_cast<int>(std::char_traits<char16_t>::length(s)); }

void Set(QelStr16& s, const char16_t* text) { ASSERT_EQ(0, s.Copy(text, Len(text))); }

// A descriptor of a kind no class of the library creates, with room for inline units after the
// object's own words.
struct RawDes16 : QelDes16 {
  char16_t more[24];
  RawDes16(uint32_t kind, int len, int second) : QelDes16(kind, len, second, nullptr) {
    for (auto& u : more) u = u'Q';
  }
  unsigned char* Self() { return reinterpret_cast<unsigned char*>(this); }
};

TEST(QelStr16Layout, GrowthCountsUnits) {
  static_assert(sizeof(QelStr16) == 16 && sizeof(QelPtrC16) == 16 && sizeof(QelPtr16) == 16);
  QelStr16 s;
  EXPECT_EQ(0x20000000u, s.Header());
  Set(s, u"abc");
  EXPECT_EQ(0x50000003u, s.Header());
  EXPECT_EQ(4, s.Capacity());  // (3 + 2) & ~1 units, 8 bytes
  EXPECT_EQ(0, s.Ptr()[3]);
  const char16_t* before = s.Ptr();
  EXPECT_EQ(0, s.Resize(3));
  EXPECT_EQ(before, s.Ptr());
  EXPECT_EQ(0, s.Resize(4));
  EXPECT_EQ(6, s.Capacity());
  EXPECT_EQ(U16(u"abc"), Content(s));

  struct Case {
    int n;
    int capacity;
  } growth[] = {{0, 2}, {1, 2}, {2, 4}, {5, 6}, {6, 8}};
  for (const auto& c : growth) {
    QelStr16 g;
    EXPECT_EQ(0, g.Resize(c.n));
    EXPECT_EQ(c.capacity, g.Capacity()) << c.n;
  }
  QelStr16 huge;
  EXPECT_EQ(KQelErrArgument, huge.Resize(KQelMaxLength + 1));
  EXPECT_EQ(0, huge.Capacity());

  s.Clear();
  EXPECT_EQ(0x20000000u, s.Header());
  EXPECT_EQ(nullptr, s.Ptr());
}

TEST(QelStr16Layout, ForcePtrZByKind) {
  // A view of a zero-terminated string costs nothing.
  const char16_t* text = u"abcdef";
  QelPtrC16 whole(text);
  EXPECT_EQ(text, whole.ForcePtrZ());
  EXPECT_EQ(1, whole.Kind());
  // A view of the first three units is copied once (kind 4) and owns the copy.
  QelPtrC16 part(text, 3);
  const char16_t* z = part.ForcePtrZ();
  EXPECT_NE(text, z);
  EXPECT_EQ(4, part.Kind());
  EXPECT_EQ(U16(u"abc"), U16(z));
  part.MemoryClear();
  EXPECT_EQ(1, part.Kind());
  EXPECT_EQ(0, part.Length());

  // A full modifiable view reallocates to (length + 2) & ~1 units and owns the result.
  char16_t buf[3] = {u'x', u'y', u'z'};
  QelPtr16 p(buf, 3, 3);
  const char16_t* pz = p.ForcePtrZ();
  EXPECT_NE(buf, pz);
  EXPECT_EQ(5, p.Kind());
  EXPECT_EQ(4, p.Capacity());
  EXPECT_EQ(U16(u"xyz"), U16(pz));
  EXPECT_EQ(u'x', buf[0]);

  RawDes16 bad(7, 3, 0);
  EXPECT_EQ(nullptr, bad.Ptr());
  EXPECT_EQ(KQelNullString16, bad.PtrZ());
  EXPECT_FALSE(bad.IsNullTerminate());

  // Kind 3: inline units after the capacity word; CopyEx refuses more than the capacity.
  RawDes16 inl(3, 0, 8);
  EXPECT_EQ(0, inl.CopyEx(u"hi", 2));
  EXPECT_EQ(U16(u"hi"), Content(inl));
  EXPECT_EQ(reinterpret_cast<char16_t*>(inl.Self() + 8), inl.Ptr());
  EXPECT_EQ(KQelErrArgument, inl.CopyEx(u"012345678", 9));
  EXPECT_EQ(U16(u"hi"), Content(inl));
  // Kind 0: inline units after the header word.
  RawDes16 c(0, 2, 0);
  std::memcpy(c.Self() + 4, u"AB", 4);
  EXPECT_EQ(U16(u"AB"), Content(c));
}

TEST(QelStr16Edit, TwinMembers) {
  char16_t buf[12] = {u'a', u'b', u'c'};
  QelPtr16 p(buf, 3, 12);
  p.InsertA(1, u"XY", 2);
  EXPECT_EQ(U16(u"aXYbc"), Content(p));
  EXPECT_EQ(0, buf[5]);
  p.Erase(1, 2);
  EXPECT_EQ(U16(u"abc"), Content(p));
  p.ReplaceA(1, 1, u"XYZ", 3);
  EXPECT_EQ(U16(u"aXYZc"), Content(p));
  p.ReplaceA(0, 2, u"", 0);  // a replacement by nothing changes nothing
  EXPECT_EQ(U16(u"aXYZc"), Content(p));
  p.AppendCharA(u'!');
  EXPECT_EQ(U16(u"aXYZc!"), Content(p));
  p.AppendFillA(u'-', 2);
  EXPECT_EQ(U16(u"aXYZc!--"), Content(p));
  p.AppendFillA(u'-', -3);  // a negative count shortens
  EXPECT_EQ(U16(u"aXYZc"), Content(p));
  p.LowerCase();
  EXPECT_EQ(U16(u"axyzc"), Content(p));
  p.CopyA(u"a\u00c0Z", 3);
  p.UpperCase();  // ASCII letters only
  EXPECT_EQ(U16(u"A\u00c0Z"), Content(p));
  p.FillA(u'k', 3);
  EXPECT_EQ(U16(u"kkk"), Content(p));
  p.Fill(u'm');  // every capacity unit
  for (char16_t u : buf) EXPECT_EQ(u'm', u);
  p.FillZeroA(2);
  EXPECT_EQ(2, p.Length());
  EXPECT_EQ(0, buf[1]);

  p.CopyA(u" \t ab c \n", 9);
  p.TrimRight();  // returns nothing in the 16-bit twin
  EXPECT_EQ(U16(u" \t ab c"), Content(p));
  EXPECT_EQ(0, buf[7]);
  EXPECT_EQ(0, buf[8]);
  p.TrimLeft();
  EXPECT_EQ(U16(u"ab c"), Content(p));
  p.TrimAll();
  EXPECT_EQ(U16(u"abc"), Content(p));

  QelStr16 s;
  Set(s, u"abc");
  EXPECT_EQ(0, s.Replace(1, 1, u"XYZ", 3));
  EXPECT_EQ(U16(u"aXYZc"), Content(s));
  EXPECT_EQ(0, s.Insert(0, s.Ptr() + 1, 3));  // a source inside the string itself
  EXPECT_EQ(U16(u"XYZaXYZc"), Content(s));
  EXPECT_EQ(0, s.Append(s.Ptr(), s.Length()));
  EXPECT_EQ(U16(u"XYZaXYZcXYZaXYZc"), Content(s));
  EXPECT_EQ(0, s.AppendChar(u'\u4e2d'));
  EXPECT_EQ(17, s.Length());
}

TEST(QelStr16Compare, ComparisonsAndSearches) {
  QelStr16 s;
  Set(s, u"Hello");
  struct Case {
    const char16_t* other;
    int sign;
    int signF;
  } cases[] = {
      {u"Hello", 0, 0}, {u"Hellp", -1, -1}, {u"Hell", 1, 1}, {u"Hello!", -1, -1},
      {u"HELLO", 1, 0},  {u"hello", -1, 0},  {u"\u4e2d", -1, -1},
  };
  auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sign, sign(s.Compare(c.other, Len(c.other)))) << Len(c.other);
    EXPECT_EQ(c.signF, sign(s.CompareF(c.other, Len(c.other))));
  }
  EXPECT_EQ(-1, s.Compare(u"Hello!", 6));  // the length difference
  EXPECT_EQ(static_cast<int>(u'H') - 0x4e2d, s.Compare(u"\u4e2d", 1));  // unsigned 16-bit units
  EXPECT_EQ(0, s.CompareN(u"Help", 4, 3));
  EXPECT_EQ(0, s.CompareNF(u"hEL", 3, 3));
  EXPECT_EQ(0, s.Compare(3, u"lo", 2));
  EXPECT_TRUE(s.IsEndWith(u"llo", 3));
  EXPECT_FALSE(s.IsEndWith(u"Hello", 5));
  EXPECT_TRUE(s.IsEndWith(u"", 0));
  const char16_t l = u'l';
  EXPECT_EQ(2, s.Find(l, 0));
  EXPECT_EQ(3, s.Find(l, 3));
  EXPECT_EQ(-1, s.Find(l, 5));
  EXPECT_EQ(3, s.Find(u"lo", 2, 0));
  EXPECT_EQ(1, s.FindF(u"ELL", 3, 0));
  EXPECT_EQ(2, s.Find(u"", 0, 2));
  EXPECT_EQ(U16(u"llo"), Content(s.SubStr(2, -1)));
  EXPECT_EQ(U16(u"He"), Content(s.Left(2)));
  EXPECT_EQ(U16(u"Hello"), Content(s.Right(10)));

  char16_t* m = s.Malloc();  // 2 * 5 + 2 bytes, ending in a zero unit
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(U16(u"Hello"), U16(m));
  std::free(m);
  QelStr16 two;
  Set(two, u"ab");
  m = two.Malloc();
  EXPECT_EQ(0, m[2]);
  std::free(m);
  QelStr16 empty;
  EXPECT_EQ(nullptr, empty.Malloc());
}

TEST(QelStr16Convert, FromUtf8AndGbk) {
  QelStr16 s;
  EXPECT_EQ(0, s.FromUtf8("\xF0\x9F\x98\x80", 4));
  EXPECT_EQ(U16(u"\xD83D\xDE00"), Content(s));
  EXPECT_EQ(0, s.AppendFromUtf8("a\xC3\xA9", 3));
  EXPECT_EQ(U16(u"\U0001F600a\u00e9"), Content(s));
  EXPECT_EQ(0, s.FromUtf8("abc", -1));  // len <= 0: stays empty
  EXPECT_EQ(0, s.Length());
  Set(s, u"keep");
  EXPECT_EQ(0, s.AppendFromGbk("\xD6\xD0", 2));
  EXPECT_EQ(U16(u"keep"), Content(s));
  EXPECT_EQ(0, s.FromGbk("\xD6\xD0", 2));
  EXPECT_EQ(0, s.Length());

  char16_t buf[6];
  for (auto& u : buf) u = u'#';
  QelPtr16 p(buf, 0, 4);
  EXPECT_EQ(0, p.FromUtf8A("ab", 2));
  EXPECT_EQ(0, p.AppendFromUtf8A("\xF0\x9F\x98\x80", 4));
  EXPECT_EQ(U16(u"ab\U0001F600"), Content(p));
  EXPECT_EQ(KQelErrArgument, p.AppendFromUtf8A("c", 1));  // no room: length unchanged
  EXPECT_EQ(4, p.Length());
  EXPECT_EQ(KQelErrArgument, p.FromUtf8A("vwxyz", 5));  // too long: nothing overwritten
  EXPECT_EQ(U16(u"ab\U0001F600"), Content(p));
  EXPECT_EQ(u'#', buf[4]);
  EXPECT_EQ(-5, p.FromGbkA("\xD6\xD0", 2));
  EXPECT_EQ(-5, p.AppendFromGbkA("\xD6\xD0", 2));
  EXPECT_EQ(4, p.Length());

  // The other direction lives on the 8-bit descriptors.
  QelStr8 b;
  EXPECT_EQ(0, b.ToUtf8(s.Ptr(), s.Length()));
}

TEST(QelStr16Format, FormatAndScanMembers) {
  QelStr16 s;
  EXPECT_EQ(0, s.Format(u"%d-%s", 42, u"ab"));
  EXPECT_EQ(U16(u"42-ab"), Content(s));
  EXPECT_EQ(6, s.Capacity());  // counted first, grown once
  EXPECT_EQ(0, s.AppendFormat(u"|%hs|%5.2f", "\xC3\xA9", 1.125));
  EXPECT_EQ(U16(u"42-ab|\u00e9| 1.13"), Content(s));
  EXPECT_EQ(-1, s.AppendFormat(u"%k", 1));  // invalid format: unchanged
  EXPECT_EQ(-1, s.Format(u"%q"));
  EXPECT_EQ(U16(u"42-ab|\u00e9| 1.13"), Content(s));

  QelPtrC16 fmt(u"<%S>");
  QelStr16 inner;
  Set(inner, u"in");
  EXPECT_EQ(0, s.Format(fmt, &inner));
  EXPECT_EQ(U16(u"<in>"), Content(s));
  EXPECT_EQ(0, s.Format(u"%S%S", &s, &s));  // arguments inside the string itself
  EXPECT_EQ(U16(u"<in><in>"), Content(s));

  char16_t buf[8];
  for (auto& u : buf) u = u'#';
  QelPtr16 p(buf, 0, 6);
  EXPECT_EQ(0, p.FormatA(u"%d", 123));
  EXPECT_EQ(0, p.AppendFormatA(u"%c", u'x'));
  EXPECT_EQ(U16(u"123x"), Content(p));
  EXPECT_EQ(KQelErrArgument, p.AppendFormatA(u"%d", 12345));  // does not fit
  EXPECT_EQ(4, p.Length());
  EXPECT_EQ(u'#', buf[6]);
  EXPECT_EQ(-1, p.FormatA(u"%k"));
  EXPECT_EQ(U16(u"123x"), Content(p));
  EXPECT_EQ(KQelErrArgument, p.FormatA(u"abcdefg"));
  EXPECT_EQ(U16(u"123x"), Content(p));

  QelPtrC16 in(u"12 ab");
  int n = 0;
  char16_t word[8] = {};
  EXPECT_EQ(2, in.Scan(u"%d %s", &n, word));
  EXPECT_EQ(12, n);
  EXPECT_EQ(U16(u"ab"), U16(word));
  EXPECT_EQ(1, in.ScanP(3, u"%s", word));
  EXPECT_EQ(U16(u"ab"), U16(word));
  QelPtrC16 f(u"%d");
  EXPECT_EQ(1, in.Scan(f, &n));
  EXPECT_EQ(0, in.ScanP(99, u"%d", &n));  // a position past the content leaves nothing
}

TEST(QelStr16CString, Functions) {
  EXPECT_EQ(0, QelWcslen(nullptr));
  EXPECT_EQ(3, QelWcslen(u"abc"));
  EXPECT_EQ(-1, QelWcscmp(u"a", u"b"));
  EXPECT_EQ(0, QelWcscmp(u"ab", u"ab"));
  EXPECT_EQ(0xFFFF - 'a', QelWcscmp(u"\xFFFF", u"a"));  // unsigned units
  EXPECT_EQ(0, QelWcsicmp(u"ABC", u"abc"));
  const char16_t* same = u"x";
  EXPECT_EQ(0, QelWcsicmp(same, same));
  EXPECT_EQ(0, QelWcsncmp(u"abcX", u"abcY", 3));
  EXPECT_NE(0, QelWcsncmp(u"abcX", u"abcY", 4));
  EXPECT_EQ(0, QelWcsncmp(u"ab", u"ab", 10));  // stops at the terminator
  EXPECT_EQ(0, QelWcsnicmp(u"ABx", u"abY", 2));
  EXPECT_EQ(0, QelWcsnicmp(u"a", u"b", 0));
  const char16_t* hay = u"needle in haystack";
  EXPECT_EQ(hay + 10, QelWcsstr(hay, u"hay"));
  EXPECT_EQ(hay, QelWcsstr(hay, u""));
  EXPECT_EQ(nullptr, QelWcsstr(hay, u"hays tack"));
  char16_t buf[16];
  QelWcscpy(buf, u"ab");
  QelWcscat(buf, u"cd");
  EXPECT_EQ(U16(u"abcd"), U16(buf));
}

}  // namespace
