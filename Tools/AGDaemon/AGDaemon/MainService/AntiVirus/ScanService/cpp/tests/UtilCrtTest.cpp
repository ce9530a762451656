/*
 * Pins down the exact results of the string, conversion and file helpers in CUtilCrt and
 * CUtilFile, above all at their edges: null pointers, zero lengths, buffers that are one unit too
 * small and bytes above 0x7F. Similar helpers differ on purpose in these tests: some cut the text
 * to fit, others refuse and leave the target alone, and some widen bytes as signed, others as
 * unsigned. Callers can depend on each of these differences, so a change that makes the helpers
 * alike will fail here.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/crt/CUtilCrt.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CUtilFile.h"
#include "platform/testing/TempFolder.h"

TEST(UtilCrt, CaseFoldingIsAsciiOnly) {
  EXPECT_EQ(ZJTolower('A'), 'a');
  EXPECT_EQ(ZJTolower('z'), 'z');
  EXPECT_EQ(ZJTolower(0x1C4), 0xC4);  // cut to a byte, not folded
  EXPECT_EQ(ZJTolower(-1), 0xFF);
  char s[] = "AbC\xC4Z";
  ASSERT_TRUE(CUtilCrt::StrLower(s, 4));
  EXPECT_STREQ(s, "abc\xC4Z");  // only four characters touched, 0xC4 unchanged
  // The count is only an upper limit; the conversion stops at the NUL well before 100.
  ASSERT_TRUE(CUtilCrt::StrUpper(s, 100));
  EXPECT_STREQ(s, "ABC\xC4Z");
  EXPECT_FALSE(CUtilCrt::StrLower(nullptr, 3));
  // A count of zero is reported as a failure, not as a conversion with nothing to do.
  EXPECT_FALSE(CUtilCrt::StrLower(s, 0));
  uint16_t w[] = {'a', 0xE4, 'Q', 0};
  ASSERT_TRUE(CUtilCrt::WcsUpper(w, 10));
  EXPECT_EQ(w[0], 'A');
  EXPECT_EQ(w[1], 0xE4);
  ASSERT_TRUE(CUtilCrt::WcsLower(w, 10));
  EXPECT_EQ(w[2], 'q');
}

TEST(UtilCrt, Comparisons) {
  EXPECT_LT(CUtilCrt::StrICmp("ABC", "abd", 3), 0);
  EXPECT_EQ(CUtilCrt::StrICmp("abc", "ABC", 10), 0);
  EXPECT_GT(CUtilCrt::StrICmp("abcd", "ABC", 10), 0);
  EXPECT_EQ(CUtilCrt::StrICmp("abcX", "ABCy", 3), 0);
  EXPECT_LT(CUtilCrt::StrICmp("\x80", "a", 1), 0);  // characters compare as signed
  // A null argument gives 0, the same as equal strings, so callers who need to tell them apart
  // must check for null first.
  EXPECT_EQ(CUtilCrt::StrICmp(nullptr, "a", 1), 0);
  // MemICmp runs over NULs and compares as unsigned bytes.
  EXPECT_EQ(CUtilCrt::MemICmp("a\0B", "A\0b", 3), 0);
  // As an unsigned byte 0x80 is 128 and beats 'b' (98); StrICmp above puts the same byte below
  // 'a'.
  EXPECT_GT(CUtilCrt::MemICmp("a\0\x80", "A\0b", 3), 0);
  EXPECT_EQ(CUtilCrt::MemICmp("a", "b", 0), 0);
  EXPECT_LT(CUtilCrt::WcsICmp(L"Ab", L"aC", 5), 0);
  EXPECT_EQ(CUtilCrt::WcsICmp(L"ABC", L"abc", 5), 0);
}

TEST(UtilCrt, SearchFindsLabelCaseFolded) {
  const char* line = "xyzVIRUS ID: Eicar";
  EXPECT_EQ(CUtilCrt::StrStrI(line, "virus id: "), line + 3);
  EXPECT_EQ(CUtilCrt::StrStrI(line, ""), line);
  EXPECT_EQ(CUtilCrt::StrStrI(line, "eicarx"), nullptr);
  EXPECT_EQ(CUtilCrt::StrStrI("aaab", "AAB"), static_cast<const char*>("aaab") + 1);
  EXPECT_EQ(CUtilCrt::StrIStr(nullptr, "a"), nullptr);
  EXPECT_EQ(CUtilCrt::StrIStr(line, nullptr), nullptr);
  // Counts the separators, not the pieces: three commas, although they make four pieces.
  EXPECT_EQ(CUtilCrt::StrCount("a,b,,c", ','), 3u);
  EXPECT_EQ(CUtilCrt::StrCount(nullptr, ','), 0u);
}

TEST(UtilCrt, StrCopyCopiesOnlyWhatFits) {
  char field[50];
  std::memset(field, 'k', sizeof field);
  field[49] = '\0';
  const std::string fits(49, 'a');
  // Fifty characters need 51 bytes with the NUL, one more than the field has. The copy is dropped
  // whole, not cut, so the old text stays.
  const std::string tooLong(50, 'b');
  CUtilCrt::StrCopy(field, sizeof field, tooLong.c_str());
  EXPECT_EQ(std::string(field), std::string(49, 'k'));  // unchanged
  CUtilCrt::StrCopy(field, sizeof field, fits.c_str());
  EXPECT_EQ(std::string(field), fits);
  EXPECT_EQ(CUtilCrt::StrCopy(static_cast<char*>(nullptr), 5, "x"), nullptr);
}

TEST(UtilCrt, WideCopies) {
  char narrow[5];
  // 0x4E41 has the low byte 0x41 and becomes 'A'. Unlike the narrow copy, this one cuts the text
  // and still reports success.
  ASSERT_TRUE(CUtilCrt::StrCopy(narrow, sizeof narrow, L"A\x4E41\x00E9z!"));
  EXPECT_STREQ(narrow, "AA?z");  // low byte kept when printable ASCII, else '?'; cut at n-1
  EXPECT_FALSE(CUtilCrt::StrCopy(narrow, 0, L"x"));

  wchar_t wide[4];
  ASSERT_TRUE(CUtilCrt::StrCopy(wide, 4, "ab\xE9zz"));
  EXPECT_EQ(wide[0], L'a');
  EXPECT_EQ(wide[2], wchar_t(-23));  // bytes are widened as signed
  EXPECT_EQ(wide[3], L'\0');

  uint16_t u16[3];
  ASSERT_TRUE(CUtilCrt::CharToWChar("\xE9xy", u16, 3));
  // 0xE9 is -23 as a signed char, which becomes 0xFFE9 in 16 bits.
  EXPECT_EQ(u16[0], 0xFFE9);
  EXPECT_EQ(u16[1], 'x');
  EXPECT_EQ(u16[2], 0);

  const uint16_t src16[] = {0xFFE9, 'b', 'c', 0};
  uint16_t d16[3];
  // Room for three units means two characters and the NUL, so 'c' is dropped.
  EXPECT_EQ(CUtilCrt::WcsCopy(d16, 3, src16), d16);
  EXPECT_EQ(CUtilCrt::WcsLen(d16), 2u);
  EXPECT_EQ(CUtilCrt::WcsCopy(d16, 0, src16), nullptr);
  wchar_t d32[5];
  ASSERT_NE(CUtilCrt::WcsCopy2(d32, 5, src16), nullptr);
  EXPECT_EQ(d32[0], wchar_t(0xFFE9));  // widened as unsigned
  EXPECT_EQ(d32[3], L'\0');
  const wchar_t src32[] = {wchar_t(0x1F600), L'q', 0};
  ASSERT_NE(CUtilCrt::WcsCopy3(d16, 3, src32), nullptr);
  // 0x1F600 is cut to its low 16 bits; no surrogate pair is made, unlike in UTF8ToUTF16.
  EXPECT_EQ(d16[0], 0xF600);
  EXPECT_EQ(d16[1], 'q');
  EXPECT_EQ(d16[2], 0);
  EXPECT_EQ(CUtilCrt::WcsLen(nullptr), 0u);
}

TEST(UtilCrt, StrCatStringNeverWritesPastTheBuffer) {
  char buf[8] = "ab";
  // The count limits what is taken from the source: 2 + 3 + 1 = 6 bytes fit in 8.
  CUtilCrt::StrCatString(buf, sizeof buf, "cdefgh", 3);
  EXPECT_STREQ(buf, "abcde");
  CUtilCrt::StrCatString(buf, sizeof buf, "xyz", 3);  // 5 + 3 + 1 > 8: nothing
  EXPECT_STREQ(buf, "abcde");
  // 5 + 2 + 1 = 8 fills the buffer exactly. The count has to be limited to the source length
  // before the sum is made, since size_t(-1) plus anything above zero wraps.
  CUtilCrt::StrCatString(buf, sizeof buf, "XY", size_t(-1));  // whole source, fits
  EXPECT_STREQ(buf, "abcdeXY");
  CUtilCrt::StrCatString(buf, sizeof buf, "Z", size_t(-1));  // would overflow: refused
  EXPECT_STREQ(buf, "abcdeXY");
}

TEST(UtilCrt, HexConversions) {
  const uint8_t bytes[] = {0x00, 0xAB};
  std::string hex = "junk";
  // Replaces the old contents instead of appending; with no bytes the string becomes empty.
  CUtilCrt::HexToStr(hex, bytes, 2);
  EXPECT_EQ(hex, "00ab");
  CUtilCrt::HexToStr(hex, bytes, 0);
  EXPECT_EQ(hex, "");
  uint8_t out[5] = {'-', '-', '-', '-', '-'};
  // Turns raw bytes into upper-case digits, two for each byte. The caller must provide twice the
  // input length and add any terminator.
  EXPECT_EQ(CUtilCrt::StrToHex(reinterpret_cast<const char*>(bytes), out, 2), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "00AB-");  // no NUL written
  unsigned v = 0;
  EXPECT_TRUE(CUtilCrt::StrToUVal("ff", 16, &v));
  EXPECT_EQ(v, 255u);
  EXPECT_FALSE(CUtilCrt::StrToUVal("", 10, &v));
  EXPECT_FALSE(CUtilCrt::StrToUVal("1", 0, &v));
  EXPECT_FALSE(CUtilCrt::StrToUVal("1", 10, nullptr));
}

TEST(UtilCrt, Utf8Decoding) {
  struct Case {
    const char* bytes;
    unsigned k;
    int cp;
  };
  // The caller's length k selects the decoding, not the lead byte. A single byte is widened as
  // signed, so 0x80 gives -128. For three bytes, 0x4 << 12 | 0x38 << 6 | 0x2D is 0x4E2D. An
  // unsupported length gives 0xFFFF and a length of zero gives 0.
  const Case cases[] = {
      {"A", 1, 'A'},
      {"\x80", 1, -128},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE4\xB8\xAD", 3, 0x4E2D},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"abcde", 5, 0xFFFF},
      {"a", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CUtilCrt::UTF8ToUTF32(c.bytes, c.k), c.cp) << c.k;
  }
  EXPECT_EQ(CUtilCrt::UTF8ToUTF32(nullptr, 1), 0);
  // A stray continuation byte counts as one, so a loop stepping by this length still moves on.
  EXPECT_EQ(CUtilCrt::UTF8SequenceLength(0xBF), 1u);
  EXPECT_EQ(CUtilCrt::UTF8SequenceLength(0xDF), 2u);
  EXPECT_EQ(CUtilCrt::UTF8SequenceLength(0xEF), 3u);
  EXPECT_EQ(CUtilCrt::UTF8SequenceLength(0xFF), 4u);
}

TEST(UtilCrt, Utf8ToUtf16) {
  const char* emoji = "\xF0\x9F\x98\x80";
  uint16_t out[3] = {1, 1, 1};
  ASSERT_TRUE(CUtilCrt::UTF8ToUTF16(emoji, 4, out, 3));
  // 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, go on 0xD800 and its lower ten, 0x200,
  // on 0xDC00.
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0xDE00);
  EXPECT_EQ(out[2], 0);
  EXPECT_FALSE(CUtilCrt::UTF8ToUTF16(emoji, 4, out, 2));  // no room for the NUL
  EXPECT_FALSE(CUtilCrt::UTF8ToUTF16(emoji, 4, out, 1));
  // Empty input is a failure here, while UTF8ToUTF16Length below answers it with 0.
  EXPECT_FALSE(CUtilCrt::UTF8ToUTF16(emoji, 0, out, 3));

  uint16_t mixed[8];
  ASSERT_TRUE(CUtilCrt::UTF8ToUTF16("a\xC3\xA9\xE4\xB8\xAD", 6, mixed, 8));
  EXPECT_EQ(mixed[0], 'a');
  EXPECT_EQ(mixed[1], 0xE9);
  EXPECT_EQ(mixed[2], 0x4E2D);
  EXPECT_EQ(mixed[3], 0);
  // A cut-off sequence is never read past the given length.
  EXPECT_FALSE(CUtilCrt::UTF8ToUTF16("\xE4\xB8", 2, mixed, 8));

  // All bits set marks malformed input, so check for it before using the result as a size.
  EXPECT_EQ(CUtilCrt::UTF8ToUTF16Length("\xE4\xB8", 2), 0xFFFFFFFFu);
  // One unit for 'a' and two for the surrogate pair; the NUL is not counted, so a buffer needs one
  // more.
  EXPECT_EQ(CUtilCrt::UTF8ToUTF16Length("a\xF0\x9F\x98\x80", 5), 3u);
  EXPECT_EQ(CUtilCrt::UTF8ToUTF16Length("a", 0), 0u);
}

TEST(UtilCrt, SplitKeepsEmptyPieces) {
  struct Case {
    std::string in;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"abc", {"abc"}},
      {std::string(300, 'x') + ",y", {std::string(300, 'x'), "y"}},  // long pieces are kept whole
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    ASSERT_TRUE(CUtilCrt::SplitStr(c.in, ',', got));
    EXPECT_EQ(got, c.pieces) << c.in;
  }
  std::vector<std::string> got{"keep"};
  // An empty input gives no piece at all, not one empty piece, and leaves the vector as it was.
  EXPECT_FALSE(CUtilCrt::SplitStr("", ',', got));
  ASSERT_TRUE(CUtilCrt::SplitStr("q", ',', got));
  EXPECT_EQ(got, (std::vector<std::string>{"keep", "q"}));  // appends
}

TEST(UtilCrt, SnprintfAndPrint) {
  char buf[6];
  // Returns the full length of "42-abcdef", as the C function does, though only five characters
  // fit; a result of at least the buffer size means the text was cut.
  EXPECT_EQ(CUtilCrt::Snprintf(buf, sizeof buf, "%d-%s", 42, "abcdef"), 9);
  EXPECT_STREQ(buf, "42-ab");
  EXPECT_EQ(CUtilCrt::Snprintf(nullptr, 4, "%d", 1), 0);
  // The result is 1 and not the seven characters of the text, so it is no printed length.
  EXPECT_EQ(CUtilCrt::Print("%s", "ignored"), 1);
}

TEST(UtilFile, StatusQuestions) {
  platform::testing::TempDir dir;
  const std::string full = dir.write("full", {1, 2, 3});
  const std::string empty = dir.write("empty", {});
  const std::string link = (dir / "link");
  ASSERT_EQ(::symlink(full.c_str(), link.c_str()), 0);
  ::chmod(full.c_str(), 0640);

  EXPECT_TRUE(CUtilFile::IsNormalFile(full.c_str()));
  // An empty file does not count as normal, although it is a regular file.
  EXPECT_FALSE(CUtilFile::IsNormalFile(empty.c_str()));
  EXPECT_FALSE(CUtilFile::IsNormalFile(link.c_str()));  // links are not followed
  EXPECT_FALSE(CUtilFile::IsNormalFile((dir / "").c_str()));
  EXPECT_FALSE(CUtilFile::IsNormalFile(nullptr));

  uint64_t size = 99;
  EXPECT_TRUE(CUtilFile::GetFileSize(link.c_str(), size));  // followed here
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(CUtilFile::GetFileSize((dir / "missing").c_str(), size));
  // A failure resets the size to 0, so the 3 from the call before does not linger.
  EXPECT_EQ(size, 0u);

  EXPECT_FALSE(CUtilFile::IsExecFile(full.c_str()));
  ::chmod(full.c_str(), 0641);
  // Mode 0641 adds the execute bit for others only; that single bit is enough.
  EXPECT_TRUE(CUtilFile::IsExecFile(full.c_str()));
  // A missing file also gives true, so this answer does not prove that the file exists.
  EXPECT_TRUE(CUtilFile::IsExecFile((dir / "missing").c_str()));

  EXPECT_TRUE(CUtilFile::IsExsitFile(full.c_str()));
  EXPECT_TRUE(CUtilFile::DeleteFile(full.c_str()));
  EXPECT_FALSE(CUtilFile::IsExsitFile(full.c_str()));
  EXPECT_FALSE(CUtilFile::DeleteFile(full.c_str()));
}

TEST(UtilFile, GetDirName) {
  char out[8];
  ASSERT_TRUE(CUtilFile::GetDirName("/a/bc", out, sizeof out));
  EXPECT_STREQ(out, "/a");
  ASSERT_TRUE(CUtilFile::GetDirName("/x", out, sizeof out));
  // The only slash is the first character, so nothing precedes it: the name is empty but the call
  // succeeds.
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(CUtilFile::GetDirName("plain", out, sizeof out));
  // The folder part would be empty, yet the call fails: the whole nine-character path has to fit
  // in the buffer, not just the result.
  EXPECT_FALSE(CUtilFile::GetDirName("/abcdefgh", out, sizeof out));  // does not fit
  EXPECT_FALSE(CUtilFile::GetDirName(nullptr, out, sizeof out));
}
