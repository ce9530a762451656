/*
 * Checks the MD5 class, the choice of file ranges and the digests of whole files. Expected digests
 * are literals or come from OpenSSL through referenceMd5 and referenceSubMd5; expected ranges are
 * written out or worked out in the tests. Images from the generator are either parsed in memory
 * through MemFile or written to a temporary folder for the calls that take a path. The range tests
 * settle which bytes are chosen, and the file tests then hash those same ranges and compare with
 * what the calculator returns for the path.
 */
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CFileDataRange.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CMD.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CMD5Calculator.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/crt/CUtilCrt.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/tests/MemFile.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/tests/PeBuilder.h"
#include "platform/testing/TempFolder.h"

namespace {

std::string hexOf(const uint8_t* d, size_t n) {
  std::string s;
  CUtilCrt::HexToStr(s, d, int(n));
  return s;
}

// MD5 computed in one call, independently of the code under test.
std::string referenceMd5(const std::vector<uint8_t>& bytes) {
  uint8_t d[16];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_md5(), nullptr);
  return hexOf(d, 16);
}

// The sub-MD5 as the rules define it: the listed ranges of the image in order, then the size.
std::string referenceSubMd5(const std::vector<uint8_t>& image, const std::vector<st_range>& ranges) {
  std::vector<uint8_t> fed;
  // Ranges must lie inside the image, as the iterators are not checked. Bytes covered by two
  // entries are fed twice.
  for (const st_range& r : ranges) {
    fed.insert(fed.end(), image.begin() + r.start, image.begin() + r.start + r.length);
  }
  const auto size = uint32_t(image.size());
  // The size goes in as four bytes, lowest first: 0x500000 is fed as 00 00 50 00.
  for (int i = 0; i < 4; ++i) {
    fed.push_back(uint8_t(size >> (8 * i)));
  }
  return referenceMd5(fed);
}

// Runs the path overload with a fresh calculator. The text is returned whatever the code says, so
// callers that care about failure pass code.
std::string cloudMd5(const std::string& path, unsigned* code = nullptr) {
  CMD5Calculator calc;
  std::string hex;
  const unsigned r = calc.CalcFileCloudMd5(path, hex);
  if (code != nullptr) {
    *code = r;
  }
  return hex;
}

std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  pebuild::fillPattern(b, 0, n, seed);
  return b;
}

// A 5 MiB PE32 image: code section, resources of 1 MiB and an overlay of 1 MiB.
pebuild::Image fiveMiBImage() {
  pebuild::Image img;
  // Raw section data ends at 0x400000, which leaves [0x400000, 0x500000) as the overlay.
  img.fileSize = 0x500000;
  img.entryPoint = 0x151000;  // file position 0x150400
  img.sections = {
      {".text", 0x200000, 0x1000, 0x200000, 0x400},          // raw [0x400, 0x200400)
      {".rsrc", 0x100000, 0x300000, 0x100000, 0x300000},     // raw [0x300000, 0x400000)
  };
  img.dirs[kPeDirExport] = {0x2800, 0x100};     // file position 0x1C00
  img.dirs[kPeDirImport] = {0x1C1000, 0x200};   // file position 0x1C0400
  img.dirs[kPeDirResource] = {0x300000, 0x100000};
  return img;
}

}  // namespace

TEST(CloudMd5Digest, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* md5;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    // Fed in pieces of 1, 7 and the whole: the digest must not depend on how it is cut.
    for (size_t step : {size_t(1), size_t(7), size_t(1000)}) {
      CMD5 md;
      ASSERT_TRUE(md.Init());
      const size_t n = std::strlen(c.text);
      // For the empty text the body never runs, so Final directly after Init is covered as well.
      for (size_t at = 0; at < n; at += step) {
        // The last piece is cut to what is left: 26 letters in steps of 7 go in as 7, 7, 7 and 5.
        ASSERT_TRUE(md.Update(reinterpret_cast<const uint8_t*>(c.text) + at, uint32_t(std::min(step, n - at))));
      }
      ASSERT_TRUE(md.Final());
      EXPECT_EQ(hexOf(md.Digest(), md.DigestLength()), c.md5) << c.text << " step " << step;
    }
  }
  CMD5 reused;  // Init starts over after a Final
  // The digest of "x" is not looked at; any state left from it would change the digest of "abc"
  // below.
  ASSERT_TRUE(reused.Init() && reused.Update(reinterpret_cast<const uint8_t*>("x"), 1) && reused.Final());
  ASSERT_TRUE(reused.Init() && reused.Update(reinterpret_cast<const uint8_t*>("abc"), 3) && reused.Final());
  EXPECT_EQ(hexOf(reused.Digest(), 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CloudMd5Digest, BufferDigestAndArguments) {
  CMD5Calculator calc;
  uint8_t out[16];
  // Starts with old content to show that the result replaces the string instead of being appended
  // to it.
  std::string hex = "old";
  EXPECT_EQ(calc.CalcBufferMd5(reinterpret_cast<const uint8_t*>("abc"), 3, hex), kCloudMd5Ok);
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(calc.CalcBufferMd5(nullptr, 3, out, 16), kCloudMd5BadArgument);
  EXPECT_EQ(calc.CalcBufferMd5(out, 3, nullptr, 16), kCloudMd5BadArgument);
  // 15 is one byte short of an MD5 digest.
  EXPECT_EQ(calc.CalcBufferMd5(out, 3, out, 15), kCloudMd5BadArgument);
  // The cast selects the overload that takes a character pointer.
  EXPECT_EQ(calc.CalcFileCloudMd5(static_cast<const char*>(nullptr), out, 16), kCloudMd5BadArgument);
  // The answer is a bad argument rather than a failed open, so the buffer is judged before the
  // file matters.
  EXPECT_EQ(calc.CalcFileCloudMd5("/x", out, 15), kCloudMd5BadArgument);
  EXPECT_EQ(calc.CalcFileMd5("/x", nullptr, 16), kCloudMd5BadArgument);
  EXPECT_EQ(calc.CalcFileSubMd5(nullptr, out, 16), kCloudMd5BadArgument);
  unsigned code = 0;
  // The explicit length keeps the NUL inside the string. Passed on as a C string, the path would
  // end there and name another file.
  EXPECT_EQ(cloudMd5(std::string("/tmp/a\0b", 8), &code), "");
  EXPECT_EQ(code, kCloudMd5BadArgument);
}

TEST(CloudMd5Ranges, AddRangeRules) {
  struct Case {
    const char* what;
    uint32_t limit;
    std::vector<st_range> before;
    st_range add;
    std::vector<st_range> after;
  };
  // In the first case the new range ends at 0xF0000 + 0x130000 = 0x220000, past the start of the
  // second entry, yet only the first entry grows. In the wrapping case 0x800 + 0xFFFFFFFF would
  // come to 0x7FF in 32 bits; the length is cut to 0x1000 - 0x800 instead.
  const Case cases[] = {
      {"grows the first entry, leaves the second although they now overlap", 0x1000000,
       {{0, 0x100000}, {0x200000, 0x10000}}, {0xF0000, 0x130000},
       {{0, 0x220000}, {0x200000, 0x10000}}},
      {"start at the limit is ignored", 0x1000, {}, {0x1000, 5}, {}},
      {"start beyond the limit is ignored", 0x1000, {}, {0x2000, 5}, {}},
      {"length cut at the limit", 0x1000, {}, {0xF00, 0x500}, {{0xF00, 0x100}}},
      {"length that would wrap is cut", 0x1000, {}, {0x800, 0xFFFFFFFF}, {{0x800, 0x800}}},
      {"touching the end of an entry joins it", 0x10000, {{0x100, 0x100}}, {0x200, 0x50}, {{0x100, 0x150}}},
      {"touching the start of an entry joins it", 0x10000, {{0x100, 0x100}}, {0x80, 0x80}, {{0x80, 0x180}}},
      {"inside an entry changes nothing", 0x10000, {{0x100, 0x100}}, {0x110, 0x10}, {{0x100, 0x100}}},
      {"before an entry is inserted before it", 0x10000, {{0x100, 0x100}}, {0x10, 0x10},
       {{0x10, 0x10}, {0x100, 0x100}}},
      {"after all entries is appended", 0x10000, {{0x100, 0x100}}, {0x300, 0x10}, {{0x100, 0x100}, {0x300, 0x10}}},
      {"covering an entry replaces it", 0x10000, {{0x100, 0x100}}, {0x50, 0x300}, {{0x50, 0x300}}},
  };
  for (const Case& c : cases) {
    CFileDataRange r(c.limit);
    for (const st_range& b : c.before) {
      r.AddRange(b.start, b.length);
    }
    // The starting entries are themselves added through AddRange, so this confirms the list is as
    // written before the step under test.
    ASSERT_EQ(r.GetRanges(), c.before) << c.what;
    r.AddRange(c.add.start, c.add.length);
    EXPECT_EQ(r.GetRanges(), c.after) << c.what;
  }
}

TEST(CloudMd5Ranges, ResourceAndOverlayShares) {
  struct Case {
    uint32_t resource, overlay, share;
  };
  // With one side empty the share is 0 or 100. With both present it stays within 5 to 95: 1 of 100
  // is raised to 5, 99 of 100 lowered to 95, and 7 of 100 stays 7.
  const Case cases[] = {
      {0, 0, 0},         {0x100000, 0, 100},   {0, 0x100000, 0},      {0x100000, 0x100000, 50},
      {1, 99, 5},        {99, 1, 95},          {3, 97, 5},            {7, 93, 7},
      {0x7FFF0000u, 0x10000, 95},  // the product by 100 needs more than 32 bits
      {0x40000000u, 0x3FFFFFFFu, 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CMD5Calculator::ResourceSharePercent(c.resource, c.overlay), c.share) << c.resource << "/" << c.overlay;
  }
  // The budget is 2 MiB below 64 MiB, 4 MiB from there up to and including 128 MiB, and 8 MiB
  // above; each step is tested on both sides.
  EXPECT_EQ(CMD5Calculator::ResourceOverlayBudget(0x3FFFFFF), 0x200000u);
  EXPECT_EQ(CMD5Calculator::ResourceOverlayBudget(0x4000000), 0x400000u);
  EXPECT_EQ(CMD5Calculator::ResourceOverlayBudget(0x8000000), 0x400000u);
  EXPECT_EQ(CMD5Calculator::ResourceOverlayBudget(0x8000001), 0x800000u);
}

TEST(CloudMd5Ranges, BudgetPieces) {
  struct Case {
    const char* what;
    uint32_t fileSize, start, length, budget;
    uint32_t pieces, first, stride, pieceLength;
  };
  // In these cases the piece count is the length over the budget, rounded up and capped at 16 or
  // 32. The last case has 0x250000 over 0x100000, so 3 pieces: the stride is 0x250000 / 3 =
  // 0xC5555, and 0x100000 / 3 = 0x55555 is rounded up to 0x56000.
  const Case cases[] = {
      {"whole region as one piece", 0x500000, 0x300000, 0x100000, 0x100000, 1, 0x300000, 0, 0x100000},
      {"budget capped at the length", 0x500000, 0x300123, 0x5000, 0x100000, 1, 0x300000, 0, 0x5000},
      {"16 pieces, lengths rounded up to 4 KiB", 0x500000, 0x10000, 0x400000, 0x19999, 16, 0x10000, 0x40000, 0x2000},
      {"files over 64 MiB allow 32 pieces", 0x4000001, 0, 0x4000000, 0x100000, 32, 0, 0x200000, 0x8000},
      {"exactly 64 MiB keeps 16", 0x4000000, 0, 0x4000000, 0x100000, 16, 0, 0x400000, 0x10000},
      {"no more pieces than the budget needs", 0x500000, 0, 0x250000, 0x100000, 3, 0, 0xC5555, 0x56000},
  };
  for (const Case& c : cases) {
    // The highest possible limit keeps AddRange from cutting the pieces, so the list shows the
    // function's own lengths.
    CFileDataRange r(0xFFFFFFFF);
    CMD5Calculator::InnerAddResOverlayRange(c.fileSize, c.start, c.length, c.budget, r);
    std::vector<st_range> want;
    for (uint32_t i = 0; i < c.pieces; ++i) {
      // Starts are rounded down to 4 KiB after the stride is applied: with stride 0xC5555 the
      // second piece starts at 0xC5000 and the third at 0x18A000.
      want.push_back({(c.first + i * c.stride) & ~0xFFFu, c.pieceLength});
    }
    EXPECT_EQ(r.GetRanges(), want) << c.what;
  }
  // An empty region or an empty budget adds nothing.
  CFileDataRange none(0x1000000);
  CMD5Calculator::InnerAddResOverlayRange(0x500000, 0, 0, 0x1000, none);
  CMD5Calculator::InnerAddResOverlayRange(0x500000, 0, 0x1000, 0, none);
  EXPECT_TRUE(none.GetRanges().empty());
}

TEST(CloudMd5Ranges, LargeResourceImagesSplitByFileSize) {
  // Resources fill the file from 1 MiB to its end, so there is no overlay; only the file size
  // decides the budget and the number of pieces.
  struct Case {
    uint32_t size, pieces, pieceLength;
  };
  const Case cases[] = {
      {0x3FFFE00, 16, 0x20000},   // below 64 MiB: 2 MiB in 16 pieces
      {0x4000000, 16, 0x40000},   // exactly 64 MiB: 4 MiB, still 16 pieces
      {0x8000000, 32, 0x20000},   // 128 MiB: 4 MiB in 32 pieces
      {0x10000000, 32, 0x40000},  // 256 MiB: 8 MiB in 32 pieces
  };
  for (const Case& c : cases) {
    pebuild::Image img;
    img.entryPoint = 0x1000;
    const uint32_t resLen = c.size - 0x100000;
    img.sections = {{".text", 0x1000, 0x1000, 0x1000, 0x1000}, {".rsrc", resLen, 0x100000, resLen, 0x100000}};
    img.dirs[kPeDirResource] = {0x100000, resLen};
    MemFile file(pebuild::build(img), c.size);
    CSORVPeFile pe;
    ASSERT_EQ(pe.Initialize(&file), 0);
    CFileDataRange r(c.size);
    CMD5Calculator::AddResourceOverlayRange(pe, r);
    // Stops here on a wrong count, because the loop below indexes the list up to c.pieces.
    ASSERT_EQ(r.GetRanges().size(), c.pieces) << std::hex << c.size;
    // The rounding shows in the first case: 0x3EFFE00 / 16 = 0x3EFFE0, so the second piece would
    // start at 0x4EFFE0 and is moved down to 0x4EF000.
    const uint32_t stride = resLen / c.pieces;
    for (uint32_t i = 0; i < c.pieces; ++i) {
      EXPECT_EQ(r.GetRanges()[i], (st_range{(0x100000 + i * stride) & ~0xFFFu, c.pieceLength})) << i;
    }
  }
}

TEST(CloudMd5Ranges, EntryPointSectionEdges) {
  // Entry point near the start of the file: the 512 KiB window starts at 0; its section is larger
  // than 256 KiB, so its first and last 128 KiB are added as well.
  pebuild::Image img;
  img.fileSize = 0x600000;
  img.fileAlignment = 0x1000;
  img.entryPoint = 0x2000;
  img.sections = {{".text", 0x480000, 0x1000, 0x480000, 0x1200}};  // raw start rounds down to 0x1000
  MemFile file(pebuild::build(img), img.fileSize);
  CSORVPeFile pe;
  ASSERT_EQ(pe.Initialize(&file), 0);
  CFileDataRange r(img.fileSize);
  CMD5Calculator::AddEntryPointRange(pe, r);
  // The section's first 128 KiB, [0x1000, 0x21000), lie inside the window and add no entry. Its
  // last 128 KiB start at 0x1000 + 0x480000 - 0x20000 = 0x461000.
  EXPECT_EQ(r.GetRanges(), (std::vector<st_range>{{0, 0x80000}, {0x461000, 0x20000}}));

  // An entry point inside the headers translates to itself but has no section.
  pebuild::Image headers = img;
  // 0x100 lies below the first section's address 0x1000, so only the window is added and no
  // section ends.
  headers.entryPoint = 0x100;
  MemFile file2(pebuild::build(headers), headers.fileSize);
  // The parser object is reused for the next image, while each image gets a new range list so that
  // earlier entries cannot hide a missing one.
  ASSERT_EQ(pe.Initialize(&file2), 0);
  CFileDataRange r2(headers.fileSize);
  CMD5Calculator::AddEntryPointRange(pe, r2);
  EXPECT_EQ(r2.GetRanges(), (std::vector<st_range>{{0, 0x80000}}));

  // An entry point in a section without raw data adds nothing.
  pebuild::Image bss = img;
  // The raw size is 0, so an address inside the section has no position in the file.
  bss.sections.push_back({".bss", 0x1000, 0x500000, 0, 0});
  bss.entryPoint = 0x500010;
  MemFile file3(pebuild::build(bss), bss.fileSize);
  ASSERT_EQ(pe.Initialize(&file3), 0);
  CFileDataRange r3(bss.fileSize);
  CMD5Calculator::AddEntryPointRange(pe, r3);
  EXPECT_TRUE(r3.GetRanges().empty());
}

TEST(CloudMd5File, WholeFileDigests) {
  platform::testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  pebuild::Image pe3 = fiveMiBImage();
  pe3.fileSize = 0x300000;  // a valid PE of exactly 3 MiB still takes the whole-file MD5
  pebuild::Image many = fiveMiBImage();
  many.numberOfSections = 97;  // refused by the parser: falls back to the whole-file MD5
  // The 10 MiB case is over the 3 MiB threshold but is no PE, so size alone must not lead to the
  // sub-MD5.
  const Case cases[] = {
      {"empty", {}},
      {"small", patternBytes(1000, 1)},
      {"chunk boundary", patternBytes(0x20000, 2)},
      {"chunk boundary plus one", patternBytes(0x20001, 3)},
      {"non-PE of 10 MiB", patternBytes(10 * 0x100000, 4)},
      {"PE of exactly 3 MiB", pebuild::build(pe3, true)},
      {"PE with 97 sections", pebuild::build(many, true)},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name, c.bytes);
    // 99 is a starting value that shows the code was really set.
    unsigned code = 99;
    EXPECT_EQ(cloudMd5(path, &code), referenceMd5(c.bytes)) << c.name;
    EXPECT_EQ(code, kCloudMd5Ok) << c.name;
  }
  // Checks the reference helper itself against the known MD5 of no bytes.
  EXPECT_EQ(referenceMd5({}), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CloudMd5File, SubMd5OfALargePeImage) {
  platform::testing::TempDir dir;
  const std::vector<uint8_t> image = pebuild::build(fiveMiBImage(), true);
  const std::string path = dir.write("big.exe", image);

  MemFile file(image);
  CSORVPeFile pe;
  ASSERT_EQ(pe.Initialize(&file), 0);
  CFileDataRange r(uint32_t(image.size()));
  // The calls must keep this order. AddRange joins a new range to the entries already there, so
  // another order could give other entries and thus another digest.
  r.AddRange(0, 0x100000);
  CMD5Calculator::AddEntryPointRange(pe, r);
  CMD5Calculator::AddIESRange(pe, r);
  // The tail starts at 0x4C0000, already on a 4 KiB boundary. The low bits of the file size would
  // be added to the length to reach the end; here they are 0.
  r.AddRange((0x500000 - 0x40000) & ~0xFFFu, (0x500000 & 0xFFF) | 0x40000);
  CMD5Calculator::AddResourceOverlayRange(pe, r);
  // First MiB; 512 KiB around the entry point; import directory; last 128 KiB of the code section
  // (its first 128 KiB and the export directory fall inside the first MiB); resources and the
  // 64 KiB before the overlay, grown by the overlay; the tail, which overlaps the previous entry and
  // is hashed a second time.
  const std::vector<st_range> expected = {{0, 0x100000},        {0x110000, 0x80000}, {0x1C0000, 0x10000},
                                          {0x1E0400, 0x20000},  {0x300000, 0x200000}, {0x4C0000, 0x40000}};
  ASSERT_EQ(r.GetRanges(), expected);

  unsigned code = 99;
  const std::string got = cloudMd5(path, &code);
  EXPECT_EQ(code, kCloudMd5Ok);
  // Links the two halves of the test: the digest for the path must come from exactly the ranges
  // listed above.
  EXPECT_EQ(got, referenceSubMd5(image, expected));
  // Rules out the whole-file MD5, which is also what a refused image would give.
  EXPECT_NE(got, referenceMd5(image));

  uint8_t out[16];
  CMD5Calculator calc;
  ASSERT_EQ(calc.CalcFileSubMd5(path.c_str(), out, 16), kCloudMd5Ok);
  EXPECT_EQ(hexOf(out, 16), got);
  ASSERT_EQ(calc.CalcFileMd5(path.c_str(), out, 16), kCloudMd5Ok);
  EXPECT_EQ(hexOf(out, 16), referenceMd5(image));
}

TEST(CloudMd5File, ThresholdIsThreeMiB) {
  platform::testing::TempDir dir;
  for (bool plus : {false, true}) {
    pebuild::Image img = fiveMiBImage();
    img.plus = plus;
    // One byte over 3 MiB, the smallest size that takes the sub-MD5; WholeFileDigests covers the
    // size just below.
    img.fileSize = 0x300001;
    const std::vector<uint8_t> image = pebuild::build(img, true);
    const std::string path = dir.write(plus ? "p64" : "p32", image);
    unsigned code = 99;
    const std::string got = cloudMd5(path, &code);
    ASSERT_EQ(code, kCloudMd5Ok);
    EXPECT_NE(got, referenceMd5(image)) << plus;
    uint8_t out[16];
    // The static call must give the same digest as the cloud call, which shows which route the
    // cloud call took.
    ASSERT_EQ(CMD5Calculator::CalPEFileSubMd5Val(path.c_str(), out, 16), kCloudMd5Ok);
    EXPECT_EQ(got, hexOf(out, 16));
  }
}

TEST(CloudMd5File, SmallImagesHashTheirBytesAndSize) {
  // Up to 1 MiB the sub-MD5 is the whole image followed by its size.
  platform::testing::TempDir dir;
  // At both sizes the opening range of 1 MiB, cut at the file size, covers the whole image, so
  // later ranges fall inside it and add no entry.
  for (uint32_t size : {0xC00u, 0x100000u}) {
    pebuild::Image img = pebuild::simple();
    img.fileSize = size;
    const std::vector<uint8_t> image = pebuild::build(img, true);
    const std::string path = dir.write("s", image);
    uint8_t out[16];
    CMD5Calculator calc;
    ASSERT_EQ(calc.CalcFileSubMd5(path.c_str(), out, 16), kCloudMd5Ok);
    // The size is still fed after the bytes, so this is not the plain MD5 of the file.
    EXPECT_EQ(hexOf(out, 16), referenceSubMd5(image, {{0, size}}));
  }
}

TEST(CloudMd5File, FailureCodes) {
  platform::testing::TempDir dir;
  CMD5Calculator calc;
  uint8_t out[16];
  const std::string missing = (dir / "missing");
  EXPECT_EQ(calc.CalcFileCloudMd5(missing.c_str(), out, 16), kCloudMd5OpenFailed);
  EXPECT_EQ(calc.CalcFileMd5(missing.c_str(), out, 16), kCloudMd5OpenFailed);
  EXPECT_EQ(calc.CalcFileSubMd5(missing.c_str(), out, 16), kCloudMd5OpenFailed);
  const std::string text = dir.write("text", patternBytes(0x1000, 9));
  // Asked for directly, the sub-MD5 reports a file that is not a PE; falling back to the whole
  // file belongs to CalcFileCloudMd5.
  EXPECT_EQ(calc.CalcFileSubMd5(text.c_str(), out, 16), kCloudMd5NotPe);
  unsigned code = 0;
  EXPECT_EQ(cloudMd5(missing, &code), "");
  EXPECT_EQ(code, kCloudMd5OpenFailed);
  // A folder opens but cannot be read.
  EXPECT_EQ(calc.CalcFileMd5((dir / "").c_str(), out, 16), kCloudMd5ReadFailed);

  // An image whose bytes cannot all be read gives no digest and no fallback.
  pebuild::Image img = fiveMiBImage();
  MemFile file(pebuild::build(img), img.fileSize);
  // The failing position lies in the overlay, so the headers still parse and the error first
  // appears while the ranges are hashed.
  file.failFrom = 0x480000;
  CSORVPeFile pe;
  ASSERT_EQ(pe.Initialize(&file), 0);
  EXPECT_FALSE(CMD5Calculator::InnerCalPEFileSubMd5Val(pe, out, 16));
  // The same parsed image succeeds once reads work again, so the failure above came from the reads
  // and not from the image.
  file.failFrom = UINT64_MAX;
  EXPECT_TRUE(CMD5Calculator::InnerCalPEFileSubMd5Val(pe, out, 16));
  EXPECT_FALSE(CMD5Calculator::InnerCalPEFileSubMd5Val(pe, out, 15));
  CSORVPeFile uninitialised;
  // A parser that was never initialized must give false rather than a digest.
  EXPECT_FALSE(CMD5Calculator::InnerCalPEFileSubMd5Val(uninitialised, out, 16));
}

TEST(CloudMd5File, ConcurrentCallsAgree) {
  platform::testing::TempDir dir;
  const std::vector<uint8_t> image = pebuild::build(fiveMiBImage(), true);
  const std::string path = dir.write("c.exe", image);
  const std::string expected = cloudMd5(path);
  // The vector gets its full size before the threads start: each thread writes its own element,
  // and nothing moves under them.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] { got[i] = cloudMd5(path); });
  }
  // All threads must be joined before got is read below.
  for (std::thread& t : threads) {
    t.join();
  }
  for (const std::string& g : got) {
    EXPECT_EQ(g, expected);
  }
}
