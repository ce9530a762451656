// Formatting and scanning members of the 8-bit descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <string>

#include "qel/QelStr16.h"
#include "qel/QelStr8.h"
#include "qel/tests/QelTestSupport.h"

namespace {

using qeltest::Content;

TEST(QelStr8Format, GrowingMembers) {
  QelStr8 s;
  EXPECT_EQ(0, s.Format("%d:%s", 5, "x"));
  EXPECT_EQ("5:x", Content(s));
  EXPECT_EQ(4, s.Capacity());  // counted first, grown once to an exact fit
  EXPECT_EQ(0, s.AppendFormat("%05d", 42));
  EXPECT_EQ("5:x00042", Content(s));
  EXPECT_EQ(12, s.Capacity());
  EXPECT_EQ(0, s.Ptr()[s.Length()]);
  EXPECT_EQ(0, s.Format("%.0f|%p", 2.5, reinterpret_cast<void*>(255)));
  EXPECT_EQ("3|00000000000000FF", Content(s));
  EXPECT_EQ(0, s.Format(""));
  EXPECT_EQ(0, s.Length());
}

TEST(QelStr8Format, InvalidFormatLeavesTheStringAsItWas) {
  QelStr8 s;
  s.Copy("keep", 4);
  EXPECT_EQ(-1, s.AppendFormat("%d %k", 1));
  EXPECT_EQ(-1, s.Format("%5.5.5d", 1));
  EXPECT_EQ("keep", Content(s));
  EXPECT_EQ(8, s.Capacity());
}

// Peak resident memory of the process, in bytes.
long PeakResident() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024L;
}

TEST(QelStr8Format, OutputBeyondTheLengthLimitIsRefusedBeforeAnythingIsMade) {
  // 300,000,000 bytes would pass the 28-bit length limit: refused without formatting them.
  const long before = PeakResident();
  QelStr8 s;
  s.Copy("keep", 4);
  EXPECT_EQ(KQelErrArgument, s.AppendFormat("%300000000d", 1));
  EXPECT_EQ(KQelErrArgument, s.Format("%300000000d", 1));
  QelStr16 w;
  EXPECT_EQ(KQelErrArgument, w.Format(u"%300000000d", 1));
  // Appending what fits alone but not after the content is refused the same way.
  QelStr8 big;
  ASSERT_EQ(0, big.Resize(KQelMaxLength - 10));
  big.SetLength(KQelMaxLength - 10);
  EXPECT_EQ(KQelErrArgument, big.AppendFormat("%20d", 1));
  EXPECT_EQ(KQelMaxLength - 10, big.Length());
  EXPECT_EQ("keep", Content(s));
  EXPECT_LT(PeakResident() - before, 64L << 20);
}

TEST(QelStr8Format, FormatAndArgumentsInsideTheStringItself) {
  QelStr8 f;
  f.Copy("%d", 2);
  EXPECT_EQ(0, f.Format(f, 7));  // the format is the string being formatted
  EXPECT_EQ("7", Content(f));

  QelStr8 s;
  s.Copy("abc", 3);
  EXPECT_EQ(0, s.AppendFormat("%s%S", s.PtrZ(), &s));  // growth frees the buffer both point into
  EXPECT_EQ("abcabcabc", Content(s));
  QelPtrC8 fmt("[%S]");
  EXPECT_EQ(0, s.Format(fmt, &s));
  EXPECT_EQ("[abcabcabc]", Content(s));
}

TEST(QelStr8Format, FixedBufferMembers) {
  unsigned char buf[16];
  std::memset(buf, '#', sizeof buf);
  QelPtr8 p(buf, 0, 8);  // the last eight bytes are a guard
  EXPECT_EQ(0, p.FormatA("%d", 123));
  EXPECT_EQ("123", Content(p));
  EXPECT_EQ(0, p.AppendFormatA("-%s", "ab"));
  EXPECT_EQ("123-ab", Content(p));
  EXPECT_EQ(KQelErrArgument, p.AppendFormatA("%d", 123));  // does not fit: length unchanged
  EXPECT_EQ("123-ab", Content(p));
  EXPECT_EQ(0, p.AppendFormatA("%c%c", 'x', 'y'));  // exactly the capacity
  EXPECT_EQ("123-abxy", Content(p));
  EXPECT_EQ(-1, p.FormatA("%k"));
  EXPECT_EQ("123-abxy", Content(p));
  EXPECT_EQ(KQelErrArgument, p.FormatA("abcdefghij"));  // too long: nothing is overwritten
  EXPECT_EQ("123-abxy", Content(p));
  QelPtrC8 fmt("%x");
  EXPECT_EQ(0, p.FormatA(fmt, 255));
  EXPECT_EQ("ff", Content(p));
  EXPECT_EQ(std::string(8, '#'), std::string(reinterpret_cast<char*>(buf + 8), 8));
}

TEST(QelStr8Scan, ScanAndScanP) {
  QelPtrC8 in("12 abc 0x1f");
  int n = 0, h = 0;
  char word[8] = "";
  EXPECT_EQ(3, in.Scan("%d %s %i", &n, word, &h));
  EXPECT_EQ(12, n);
  EXPECT_STREQ("abc", word);
  EXPECT_EQ(31, h);
  EXPECT_EQ(1, in.ScanP(3, "%s", word));
  EXPECT_STREQ("abc", word);
  EXPECT_EQ(0, in.ScanP(100, "%s", word));
  QelPtrC8 fmt("%2d");
  EXPECT_EQ(1, in.Scan(fmt, &n));
  EXPECT_EQ(12, n);
  EXPECT_EQ(1, in.ScanP(1, fmt, &n));
  EXPECT_EQ(2, n);

  // The content need not be zero-terminated: the scan stops at the length.
  QelPtrC8 part("123456", 3);
  EXPECT_EQ(1, part.Scan("%d", &n));
  EXPECT_EQ(123, n);
  QelStr8 empty;
  EXPECT_EQ(0, empty.Scan("%d", &n));
}

}  // namespace
