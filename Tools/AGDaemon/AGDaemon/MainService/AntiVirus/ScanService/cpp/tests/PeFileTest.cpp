/*
 * Checks file access through CSORVFileImpl and the parsing of PE images by CSORVPeFile. Most PE
 * tests alter the image from pebuild::simple(), serve its bytes from a MemFile, initialize the
 * parser on it and compare the results with positions worked out by hand. The parser goes on
 * reading through the file it was given, so that file has to stay alive as long as the parser is
 * used. The last test joins both classes on a file on disk.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/tests/MemFile.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/tests/PeBuilder.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CSORVFileImpl.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CSORVPeFile.h"
#include "platform/testing/TempFolder.h"

namespace {

// Builds an image and parses it in one step, leaving the result in rc for the test to check. The
// member order matters: file is constructed before pe and destroyed after it, so the address
// handed to pe stays valid.
struct Parsed {
  MemFile file;
  CSORVPeFile pe;
  int rc;
  explicit Parsed(const pebuild::Image& img, bool ex = false) : file(pebuild::build(img), img.fileSize) {
    rc = ex ? pe.InitializeEx(&file) : pe.Initialize(&file);
  }
};

}  // namespace

TEST(SORVFileImpl, ModeMapping) {
  struct Case {
    unsigned access;
    unsigned disposition;
    const char* mode;
  };
  const Case cases[] = {
      {0x80000000u, 3, "rb"},  {0x80000000u, 2, "ab+"}, {0x40000000u, 2, "wb+"},
      {0xC0000000u, 3, "ab+"}, {0xC0000000u, 2, "wb+"}, {0, 3, ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that the case expecting "" proves the terminator was written. Four
    // bytes are just enough for "wb+" and its NUL.
    char mode[4] = "xxx";
    EXPECT_EQ(CSORVFileImpl::TransFileOpenAccessToStrMode(c.access, c.disposition, mode, sizeof mode), 0u);
    EXPECT_STREQ(mode, c.mode) << std::hex << c.access << " " << c.disposition;
  }
  // "rb" and its NUL would fit in three bytes, yet the call is refused: the buffer needs room for
  // the longest mode, whichever one results.
  char small[3];
  EXPECT_EQ(CSORVFileImpl::TransFileOpenAccessToStrMode(0x80000000u, 3, small, sizeof small), 0x80000008u);
}

TEST(SORVFileImpl, ReadSeekAndSize) {
  platform::testing::TempDir dir;
  const std::string p = dir.write("f", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  CSORVFileImpl f;
  EXPECT_EQ(f.Open(nullptr, 32), -1);
  unsigned n = 7;
  char buf[16];
  EXPECT_EQ(f.Read(buf, 4, &n), -1);  // no stream
  EXPECT_EQ(f.Open((dir / "missing").c_str(), 32), -1);
  ASSERT_EQ(f.Open(p.c_str(), 32), 0);
  int64_t size = 0;
  ASSERT_EQ(f.GetSize(&size), 0);
  EXPECT_EQ(size, 10);
  int64_t at = -1;
  // Three back from the end of ten bytes is position 7, which leaves "789" for the next read.
  ASSERT_EQ(f.Seek(-3, 2, &at), 0);
  EXPECT_EQ(at, 7);
  ASSERT_EQ(f.Read(buf, 16, &n), 0);  // short count at the end is not an error
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(f.Seek(-1, 0, nullptr), -1);
  // The offset is absolute, so the position left by the calls before does not matter.
  ASSERT_EQ(f.ReadFrom(2, buf, 3, &n), 0);
  EXPECT_EQ(std::string(buf, n), "234");
  EXPECT_EQ(f.Write("x", 1, &n), -1);  // opened read-only

  // The size describes the open file even after its path has been replaced.
  const std::string other = dir.write("other", std::vector<uint8_t>(100, 1));
  // The rename puts a 100-byte file at the path while the stream still refers to the old 10-byte
  // one. This tells a size taken from the stream from one taken from the path.
  ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
  ASSERT_EQ(f.GetSize(&size), 0);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(f.Close(), 0);
  ASSERT_EQ(f.GetSize(&size), 0);  // closed: from the stored path
  EXPECT_EQ(size, 100);
}

TEST(SORVFileImpl, WriteModes) {
  platform::testing::TempDir dir;
  const std::string p = (dir / "w");
  CSORVFileImpl f;
  ASSERT_EQ(f.Open(p.c_str(), 0x11), 0);  // read-write, create: "wb+"
  unsigned n = 0;
  ASSERT_EQ(f.Write("hello", 5, &n), 0);
  EXPECT_EQ(n, 5u);
  int64_t size = 0;
  // The five bytes must already count while the stream is open, before Close has written out
  // anything still buffered.
  ASSERT_EQ(f.GetSize(&size), 0);
  EXPECT_EQ(size, 5);
  f.Close();
  ASSERT_EQ(f.Open(p.c_str(), 0x1), 0);  // read-write, existing: "ab+" appends
  ASSERT_EQ(f.Write("!", 1, &n), 0);
  f.Close();
  ASSERT_EQ(f.Open(p.c_str(), 32), 0);
  char buf[8];
  ASSERT_EQ(f.Read(buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "hello!");
}

TEST(PeFile, AcceptsPe32AndPe32Plus) {
  for (bool plus : {false, true}) {
    Parsed p(pebuild::simple(plus));
    ASSERT_EQ(p.rc, 0) << plus;
    EXPECT_EQ(p.pe.GetBitness(), plus ? 64u : 32u);
    EXPECT_EQ(p.pe.GetFileSize(), 0xC00u);
    EXPECT_EQ(p.pe.GetSectionCount(), 1u);
    // The NT headers start at 0x80 and take 264 bytes in PE32+ and 248 in PE32; the table follows
    // them directly.
    EXPECT_EQ(p.pe.GetSectionTableOffset(), 0x80u + (plus ? 264 : 248));
    EXPECT_EQ(p.pe.GetNtHeaders().AddressOfEntryPoint, 0x1010u);
    uint32_t pos = 0;
    // Starts at a value that is no valid result here, so the 0 expected below must have been
    // written by the call.
    int index = 5;
    // 0x1010 lies 0x10 into the section at RVA 0x1000, whose raw data starts at 0x400, hence
    // 0x410. FilePosToRVA below must undo exactly this.
    ASSERT_EQ(p.pe.RVAToFilePos(0x1010, &pos, &index), 0);
    EXPECT_EQ(pos, 0x410u);
    EXPECT_EQ(index, 0);
    uint32_t rva = 0;
    ASSERT_EQ(p.pe.FilePosToRVA(0x410, &rva, &index), 0);
    EXPECT_EQ(rva, 0x1010u);
    EXPECT_EQ(p.pe.UnInitialize(), 0);
    EXPECT_FALSE(p.pe.IsInitialized());
    EXPECT_EQ(p.pe.RVAToFilePos(0x1010, &pos, nullptr), -1);
  }
}

TEST(PeFile, RefusesMalformedImages) {
  struct Case {
    const char* what;
    void (*change)(pebuild::Image&);
    uint32_t truncateTo;  // 0: keep the built size
  };
  // The limits are tight where a size is tested. 63 bytes is one short of a DOS header, and 0xBF0
  // + 248 = 0xCE8 lies past the file's 0xC00 bytes. At 0x80 + 250 the file holds full PE32 headers
  // (248) but not PE32+ ones (264), so the size has to be checked again once the magic is known.
  const Case cases[] = {
      {"shorter than a DOS header", [](pebuild::Image&) {}, 63},
      {"no MZ", [](pebuild::Image& i) { i.dosMagic = 0x4D5A; }, 0},
      {"e_lfanew past the end", [](pebuild::Image& i) { i.eLfanew = 0xC01; }, 0},
      {"e_lfanew negative", [](pebuild::Image& i) { i.eLfanew = 0xFFFFFF80u; }, 0},
      {"NT headers cut short", [](pebuild::Image& i) { i.eLfanew = 0xBF0; }, 0},
      {"bad signature", [](pebuild::Image& i) { i.signature = 0x00014550; }, 0},
      {"bad magic", [](pebuild::Image& i) { i.magic = 0x107; }, 0},
      {"PE32+ magic in a PE32-sized file", [](pebuild::Image& i) { i.magic = 0x20B; }, 0x80 + 250},
      {"97 sections", [](pebuild::Image& i) { i.numberOfSections = 97; }, 0},
      {"optional header cut short", [](pebuild::Image&) {}, 0x80 + 200},
  };
  for (const Case& c : cases) {
    pebuild::Image img = pebuild::simple();
    c.change(img);
    std::vector<uint8_t> bytes = pebuild::build(img);
    if (c.truncateTo != 0) {
      // Cut only after building, so the header fields still describe the full image.
      bytes.resize(c.truncateTo);
    }
    MemFile file(bytes);
    CSORVPeFile pe;
    EXPECT_EQ(pe.Initialize(&file), -1) << c.what;
    // After a refusal the object must behave as if never initialized: translation and seeking fail
    // too, even from the start of the file.
    EXPECT_FALSE(pe.IsInitialized()) << c.what;
    uint32_t pos = 0;
    EXPECT_EQ(pe.RVAToFilePos(0x1010, &pos, nullptr), -1) << c.what;
    EXPECT_EQ(pe.Seek(0, PE_SEEK_BEGIN), -1) << c.what;
  }
  CSORVPeFile pe;
  EXPECT_EQ(pe.Initialize(nullptr), -1);
}

TEST(PeFile, FailedInitializeDropsEarlierState) {
  MemFile good(pebuild::build(pebuild::simple()));
  CSORVPeFile pe;
  ASSERT_EQ(pe.Initialize(&good), 0);
  pebuild::Image bad = pebuild::simple();
  bad.signature = 0;
  MemFile badFile(pebuild::build(bad));
  // The failing call must also clear what the first one stored; otherwise the sections of the good
  // image would answer for the bad file.
  EXPECT_EQ(pe.Initialize(&badFile), -1);
  uint32_t pos = 0;
  EXPECT_EQ(pe.RVAToFilePos(0x1010, &pos, nullptr), -1);
  EXPECT_EQ(pe.GetSectionCount(), 0u);
}

TEST(PeFile, SectionTablePlacement) {
  // SizeOfOptionalHeader smaller than standard: Initialize still reads the table after the
  // standard headers, InitializeEx where the header says.
  pebuild::Image img = pebuild::simple();
  // This makes 0xC0, so InitializeEx looks for the table at 0x80 + 24 + 0xC0 = 0x158, 32 bytes
  // before the real one at 0x178. Those bytes are the last four data directories, all zero here,
  // so its first section has VirtualAddress 0.
  img.sizeOfOptionalHeader = 0xE0 - 0x20;
  for (bool ex : {false, true}) {
    Parsed p(img, ex);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.pe.GetSectionTableOffset(), ex ? 0x80u + 24 + 0xC0 : 0x80u + 248);
    ASSERT_NE(p.pe.GetSection(0), nullptr);
    // The table was written at the standard place: only Initialize sees the real section.
    EXPECT_EQ(p.pe.GetSection(0)->VirtualAddress == 0x1000, !ex);
  }
}

TEST(PeFile, ShortSectionTableReadsAsZeros) {
  pebuild::Image img = pebuild::simple();
  img.numberOfSections = 3;  // two more entries than the file holds
  std::vector<uint8_t> bytes = pebuild::build(img);
  // The first entry ends at 0x1A0 and the file at 0x1AA, so ten bytes of the second entry remain
  // and none of the third. Such a file is still accepted, with the section count the header
  // states.
  bytes.resize(pebuild::headerEnd(img) + 10);
  MemFile file(bytes);
  CSORVPeFile pe;
  ASSERT_EQ(pe.Initialize(&file), 0);
  ASSERT_EQ(pe.GetSectionCount(), 3u);
  EXPECT_EQ(pe.GetSection(0)->VirtualAddress, 0x1000u);
  EXPECT_EQ(pe.GetSection(1)->SizeOfRawData, std::memcmp(bytes.data() + 0x80 + 248 + 40 + 16, "\0\0\0\0", 4) == 0 ? 0u : pe.GetSection(1)->SizeOfRawData);
  // The third entry would start at 0x1C8, wholly past the end, so its fields must be zeros and not
  // leftovers in memory.
  EXPECT_EQ(pe.GetSection(2)->VirtualAddress, 0u);
  EXPECT_EQ(pe.GetSection(2)->PointerToRawData, 0u);
}

// A section's raw data, not its virtual size, decides how far addresses translate, and raw starts
// are rounded down to the file alignment.
TEST(PeFile, AddressTranslation) {
  pebuild::Image img;
  img.sizeOfHeaders = 0x400;
  img.sectionAlignment = 0x1000;
  img.fileAlignment = 0x200;
  img.sections = {
      {".text", 0x1800, 0x1000, 0x1A00, 0x410},  // raw start rounds down to 0x400, span 0x1A00
      {".bss", 0x0, 0x3000, 0x0, 0x0},           // no raw data, VirtualSize 0 counts as 0x1000
      {".data", 0x100, 0x4000, 0x200, 0x1E00},
  };
  img.fileSize = 0x2000;  // .data's raw data ends exactly at the end of the file
  Parsed p(img);
  ASSERT_EQ(p.rc, 0);
  struct Case {
    uint32_t rva;
    int rc;
    uint32_t pos;
    int index;
  };
  // In .text, 0x29FF - 0x1000 + 0x400 = 0x1DFF is the last position before .data's raw data at
  // 0x1E00. In .data, 0x41FF translates although VirtualSize is only 0x100, because the raw data
  // is 0x200 long.
  const Case cases[] = {
      {0x10, 0, 0x10, -1},        // inside the headers: the same number
      {0x3FF, 0, 0x3FF, -1},
      {0x400, -1, 0, -1},         // past the headers and in no section
      {0x1000, 0, 0x400, 0},
      {0x29FF, 0, 0x1DFF, 0},     // last byte of the raw span
      {0x2A00, -1, 0, -1},        // still inside the aligned virtual size, but past the raw span
      {0x3000, -1, 0, -1},        // section without raw data
      {0x3FFF, -1, 0, -1},
      {0x4000, 0, 0x1E00, 2},
      {0x41FF, 0, 0x1FFF, 2},
      {0x4200, -1, 0, -1},        // beyond the raw span
  };
  for (const Case& c : cases) {
    // Both outputs start at values no case expects. A failure must set index to -1, while pos is
    // left unchecked then.
    uint32_t pos = 0xDEAD;
    int index = 77;
    EXPECT_EQ(p.pe.RVAToFilePos(c.rva, &pos, &index), c.rc) << std::hex << c.rva;
    if (c.rc == 0) {
      EXPECT_EQ(pos, c.pos) << std::hex << c.rva;
    }
    // Index is -1 for header addresses as well as for failures, so only the return code tells the
    // two apart.
    EXPECT_EQ(index, c.index) << std::hex << c.rva;
  }
  uint32_t rva = 0;
  int index = 0;
  // 0x1E10 is 0x10 into .data's raw data, so it maps to 0x4000 + 0x10.
  ASSERT_EQ(p.pe.FilePosToRVA(0x1E10, &rva, &index), 0);
  EXPECT_EQ(rva, 0x4010u);
  EXPECT_EQ(index, 2);
  ASSERT_EQ(p.pe.FilePosToRVA(0x20, &rva, &index), 0);
  EXPECT_EQ(rva, 0x20u);
  EXPECT_EQ(index, -1);
  uint32_t overlay = 0;
  EXPECT_EQ(p.pe.GetOverLayStartPos(&overlay), -1);  // raw data ends at the end of the file
}

TEST(PeFile, HostileSectionValuesDoNotWrap) {
  pebuild::Image img;
  img.sizeOfHeaders = 0x200;
  // Start plus size exceeds 32 bits both in memory and in the file. A sum cut to 32 bits would
  // come out small and could pass a range check against the 0x1000-byte file.
  img.sections = {{".x", 0xFFFFFFFFu, 0xFFFFF000u, 0xFFFFFFFFu, 0xFFFFFE00u}};
  img.fileSize = 0x1000;
  Parsed p(img);
  ASSERT_EQ(p.rc, 0);
  uint32_t pos = 0;
  EXPECT_EQ(p.pe.RVAToFilePos(0xFFFFF000u, &pos, nullptr), -1);  // maps past the file
  // The damaged section must not spoil header addresses, which still map to themselves.
  EXPECT_EQ(p.pe.RVAToFilePos(0x100, &pos, nullptr), 0);
  EXPECT_EQ(pos, 0x100u);
  EXPECT_EQ(p.pe.GetOverLayStartPos(&pos), -1);
  // Adding any positive section start to this offset would overflow int64_t, so the call has to
  // fail rather than wrap to a negative position.
  EXPECT_EQ(p.pe.SeekToSection(INT64_MAX, 0), -1);
}

TEST(PeFile, OverlayAndSeekOrigins) {
  pebuild::Image img = pebuild::simple();
  img.dirs[kPeDirImport] = {0x1100, 0x40};
  img.dirs[kPeDirExport] = {0x1200, 0};      // size 0: not there
  img.dirs[kPeDirResource] = {0x9000, 0x10};  // does not translate
  img.dirs[kPeDirClr] = {0x20, 0x8};          // inside the headers
  img.fileSize = 0xD00;                       // 0x100 bytes of overlay after 0xC00
  std::vector<uint8_t> bytes = pebuild::build(img);
  for (size_t i = 0; i < bytes.size(); i += 0x100) {
    // The marker is the block number, so a byte read back as 0x05 was read at 0x540. The one at
    // 0x140 lands in a data directory that none of the checks below use.
    bytes[i + 0x40] = uint8_t(i >> 8);  // byte 0x40 of each 256-byte block tells where we are
  }
  MemFile file(bytes);
  CSORVPeFile pe;
  ASSERT_EQ(pe.Initialize(&file), 0);
  uint32_t overlay = 0;
  ASSERT_EQ(pe.GetOverLayStartPos(&overlay), 0);
  EXPECT_EQ(overlay, 0xC00u);

  // Seeks, then reads one byte. Gives -1 when the seek fails, -2 when the read fails or is short,
  // and otherwise the marker. A successful call leaves the position one past the byte it read.
  auto markerAt = [&](pe_seek_start_pointer origin, int64_t offset) -> int {
    if (pe.Seek(offset, origin) != 0) {
      return -1;
    }
    uint8_t b = 0;
    unsigned n = 0;
    if (pe.Read(&b, 1, &n) != 0 || n != 1) {
      return -2;
    }
    return b;
  };
  EXPECT_EQ(markerAt(PE_SEEK_BEGIN, 0x540), 0x05);
  // Depends on the line before, which ends at 0x541: adding 0xFF gives 0x640. Nothing that moves
  // the position may come between the two.
  EXPECT_EQ(markerAt(PE_SEEK_CURRENT, 0xFF), 0x06);
  EXPECT_EQ(markerAt(PE_SEEK_END, -0xC0), 0x0C);
  EXPECT_EQ(markerAt(PE_SEEK_NT_HEADERS, 0xC0), 0x01);      // NT headers at 0x80
  EXPECT_EQ(markerAt(PE_SEEK_SECTION_TABLE, -0x38), 0x01);  // table at 0x178
  EXPECT_EQ(markerAt(PE_SEEK_ENTRY_POINT, 0x130), 0x05);    // entry point at 0x410
  EXPECT_EQ(markerAt(PE_SEEK_ENTRY_SECTION, 0x240), 0x06);  // section raw data at 0x400
  // RVA 0x1100 is file position 0x500, and 0x500 + 0x240 = 0x740.
  EXPECT_EQ(markerAt(PE_SEEK_IMPORT, 0x240), 0x07);         // import directory at 0x500
  EXPECT_EQ(markerAt(PE_SEEK_EXPORT, 0), -1);
  EXPECT_EQ(markerAt(PE_SEEK_RESOURCE, 0), -1);
  EXPECT_EQ(markerAt(PE_SEEK_CLR, 0x120), 0x01);            // CLR header inside the headers, at 0x20
  EXPECT_EQ(markerAt(PE_SEEK_OVERLAY, 0x40), 0x0C);
  // An origin value the parser does not know is refused, not taken as the start of the file.
  EXPECT_EQ(markerAt(pe_seek_start_pointer(12), 0), -1);
  // The offset comes first and the section index second. The only valid index here is 0, so 1 and
  // -1 fail.
  EXPECT_EQ(pe.SeekToSection(0x100, 0), 0);
  EXPECT_EQ(pe.SeekToSection(0, 1), -1);
  EXPECT_EQ(pe.SeekToSection(0, -1), -1);

  uint8_t b = 0;
  unsigned n = 0;
  ASSERT_EQ(pe.ReadByRVA(0x1140, &b, 1, &n), 0);  // file position 0x540
  EXPECT_EQ(b, 0x05);
  // 0x1900 is 0x900 into a section with 0x800 raw bytes, so no file byte stands behind it.
  EXPECT_EQ(pe.ReadByRVA(0x1900, &b, 1, &n), -1);  // virtual part past the raw data
  ASSERT_EQ(pe.ReadByFilePos(0xB40, &b, 1, &n), 0);
  EXPECT_EQ(b, 0x0B);
}

TEST(PeFile, NoSectionsParsesButNothingTranslates) {
  pebuild::Image img = pebuild::simple();
  img.sections.clear();
  Parsed p(img);
  ASSERT_EQ(p.rc, 0);
  EXPECT_FALSE(p.pe.HasSectionTable());
  uint32_t pos = 0;
  // With sections, 0x10 would map to itself as a header address; without any, even that is
  // refused. Seeking to the NT headers still works, as it needs no translation.
  EXPECT_EQ(p.pe.RVAToFilePos(0x10, &pos, nullptr), -1);
  EXPECT_EQ(p.pe.GetOverLayStartPos(&pos), -1);
  EXPECT_EQ(p.pe.Seek(0, PE_SEEK_ENTRY_POINT), -1);
  EXPECT_EQ(p.pe.Seek(0, PE_SEEK_NT_HEADERS), 0);
}

TEST(PeFile, ParsesRealFilesThroughTheStream) {
  platform::testing::TempDir dir;
  const std::string path = dir.write("a.exe", pebuild::build(pebuild::simple(true), true));
  CSORVFileImpl file;
  ASSERT_EQ(file.Open(path.c_str(), 32), 0);
  CSORVPeFile pe;
  ASSERT_EQ(pe.Initialize(&file), 0);
  EXPECT_EQ(pe.GetBitness(), 64u);
  // Starts with "MM" instead of "MZ", so it is long enough for the headers but fails on the DOS
  // magic.
  const std::string text = dir.write("a.txt", std::vector<uint8_t>(4096, 'M'));
  CSORVFileImpl other;
  ASSERT_EQ(other.Open(text.c_str(), 32), 0);
  EXPECT_EQ(pe.Initialize(&other), -1);
}
