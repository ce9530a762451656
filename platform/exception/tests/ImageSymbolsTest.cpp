/*
 * Tests address-to-symbol lookup and the ELF reader from two sides. The first tests use the
 * running program: they look up real function addresses, read an exception's stack, and parse the
 * program's own file. The later ones build a tiny ELF image in memory, so that exact addresses,
 * sizes and damage can be chosen. Each damage case changes one detail of a fresh image and checks
 * whether the file is refused or just yields no functions.
 */
#include <elf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/exception/Exception.h"
#include "platform/exception/ImageSymbols.h"

namespace {

// A function of this file only: the test program exports none of its own, so the loader has no
// name for it.
[[gnu::noinline]] int fileLocalFunction(int v) {
  // The empty asm is opaque to the compiler, so the function keeps a real body that is not treated
  // as a pure computation.
  asm volatile("" ::: "memory");
  return v * 3 + 1;
}

// Built ahead of time so that raiseAsLastAct() has no exception object to construct or destroy
// around its call.
const platform::Exception gRaised("Name", "Reason");

// Raises as its last act: the return address of the call lies past the function's end.
[[gnu::noinline]] void raiseAsLastAct() { gRaised.raise(); }

std::string ownExecutable() {
  char path[PATH_MAX];
  // readlink writes no terminator and returns the length, so the path is built from exactly n
  // bytes.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::ifstream in(std::string(path, static_cast<size_t>(n)), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint64_t addressOf(int (*f)(int)) { return reinterpret_cast<uintptr_t>(f); }

TEST(ImageSymbols, AFunctionTheProgramDoesNotExportIsNamedFromItsSymbolTable) {
  EXPECT_EQ(fileLocalFunction(1), 4);
  const uint64_t start = addressOf(&fileLocalFunction);
  // The first byte and the one after it must both resolve to the same function start, so a lookup
  // inside a function is covered as well as an exact match.
  for (uint64_t inside : {start, start + 1}) {
    platform::AddressSymbol s;
    ASSERT_TRUE(platform::symbolOfAddress(inside, s));
    ASSERT_TRUE(s.symbolName);
    EXPECT_NE(std::string(s.symbolName).find("fileLocalFunction"), std::string::npos) << s.symbolName;
    EXPECT_EQ(s.symbolAddress, start);
    EXPECT_GT(s.imageBase, 0u);
    EXPECT_LE(s.imageBase, start);
  }
  // A function the C library exports keeps the loader's answer.
  platform::AddressSymbol libc;
  ASSERT_TRUE(platform::symbolOfAddress(reinterpret_cast<uintptr_t>(&::getpid), libc));
  ASSERT_TRUE(libc.symbolName);
  EXPECT_NE(std::string(libc.symbolName).find("getpid"), std::string::npos) << libc.symbolName;
  EXPECT_NE(std::string(libc.imagePath).find("libc"), std::string::npos);

  platform::AddressSymbol none;
  EXPECT_FALSE(platform::symbolOfAddress(0x10, none));
}

TEST(ImageSymbols, TheRaisingFunctionHeadsAnExceptionsCallStack) {
  std::vector<std::string> lines;
  try {
    raiseAsLastAct();
  } catch (const platform::Exception& e) {
    lines = e.callStackSymbols();
  }
  ASSERT_GE(lines.size(), 2u);
  // A return address past the end of raiseAsLastAct could belong to whatever function follows it
  // in memory. The line must still name the function that made the call.
  EXPECT_NE(lines[0].find("raiseAsLastAct"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ImageSymbols_TheRaisingFunctionHeadsAnExceptionsCallStack_Test"), std::string::npos)
      << lines[1];
}

TEST(ImageSymbols, TheProgramFileGivesItsFunctionsAndBuildId) {
  std::string file = ownExecutable();
  ASSERT_FALSE(file.empty());
  auto table = platform::ElfFunctionTable::parse(file);
  ASSERT_TRUE(table);
  // This depends on how the program is linked: another build ID style would give another length.
  EXPECT_EQ(table->buildId().size(), 20u);  // SHA-1
  EXPECT_GT(table->size(), 100u);
}

// A small ELF64 file: a header, a symbol table, its strings and the section table.
struct ElfFixture {
  std::string bytes;
  size_t symtabHeader = 0, strtabHeader = 0;

  ElfFixture() {
    const std::string strings = std::string("\0first\0second\0unterminated", 27);
    // Entry 0 stays all zero, as ELF reserves it. The first field of the others is an offset into
    // the strings: 1 is "first" and 7 is "second". The function at 0x1000 with size 0x20 covers
    // 0x1000 to 0x101f, so the next one starts right after it.
    Elf64_Sym symbols[4] = {};
    symbols[1] = Elf64_Sym{1, ELF64_ST_INFO(STB_LOCAL, STT_FUNC), 0, 1, 0x1000, 0x20};
    symbols[2] = Elf64_Sym{7, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1, 0x1020, 0};
    symbols[3] = Elf64_Sym{7, ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT), 0, 1, 0x2000, 8};
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;
    // Reserves room for the header, which is copied in once e_shoff is known. The layout is 64
    // bytes of header, 4 * 24 = 96 of symbols and 27 of strings, so the section table starts at
    // 187, an offset with no alignment.
    bytes.resize(sizeof eh);
    const size_t symAt = bytes.size();
    bytes.append(reinterpret_cast<const char*>(symbols), sizeof symbols);
    const size_t strAt = bytes.size();
    bytes.append(strings);
    eh.e_shoff = bytes.size();
    std::memcpy(bytes.data(), &eh, sizeof eh);
    Elf64_Shdr sh[3] = {};
    sh[1].sh_type = SHT_SYMTAB;
    sh[1].sh_offset = symAt;
    sh[1].sh_size = sizeof symbols;
    sh[1].sh_entsize = sizeof(Elf64_Sym);
    // The symbol table names its string table by section index, here sh[2].
    sh[1].sh_link = 2;
    sh[2].sh_type = SHT_STRTAB;
    sh[2].sh_offset = strAt;
    sh[2].sh_size = strings.size();
    // Taken before the section table is appended, while bytes.size() is still its start: 187 + 64
    // = 251 for the symbol table's header and 187 + 128 = 315 for the string table's.
    symtabHeader = bytes.size() + sizeof(Elf64_Shdr);
    strtabHeader = bytes.size() + 2 * sizeof(Elf64_Shdr);
    bytes.append(reinterpret_cast<const char*>(sh), sizeof sh);
  }
  // The type of value decides how many bytes are overwritten, so callers spell out the width of
  // the field, such as uint16_t for e_shnum. Copying bytewise also allows offsets that are not
  // aligned.
  template <class T>
  void poke(size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
};

TEST(ImageSymbols, TheTableHoldsFunctionsByTheirExtent) {
  ElfFixture f;
  auto table = platform::ElfFunctionTable::parse(f.bytes);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 2u);  // the object is no function
  struct Case {
    uint64_t address;
    const char* name;  // null: no function holds it
    uint64_t start;
  } cases[] = {
      {0x0fff, nullptr, 0},   {0x1000, "first", 0x1000},  {0x101f, "first", 0x1000},
      {0x1020, "second", 0x1020},  // size 0: its first byte only
      {0x1021, nullptr, 0},   {0x2000, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    uint64_t start = 0;
    const char* name = table->lookup(c.address, &start);
    if (!c.name) {
      EXPECT_EQ(name, nullptr);
      continue;
    }
    ASSERT_TRUE(name);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(start, c.start);
  }
}

TEST(ImageSymbols, MalformedFilesGiveNothingOrNoFunctions) {
  struct Case {
    const char* what;
    void (*spoil)(ElfFixture&);
    // Damage to the file header or the section table's bounds refuses the file. Damage to the
    // symbol or string section leaves a table that parsed but lost the functions it could not
    // read.
    bool parses;
    size_t functions;
  } cases[] = {
      {"intact", [](ElfFixture&) {}, true, 2},
      {"truncated header", [](ElfFixture& f) { f.bytes.resize(10); }, false, 0},
      {"32-bit class", [](ElfFixture& f) { f.bytes[EI_CLASS] = ELFCLASS32; }, false, 0},
      {"section table past the end",
       [](ElfFixture& f) { f.poke(offsetof(Elf64_Ehdr, e_shoff), uint64_t{1} << 40); }, false, 0},
      {"too many sections", [](ElfFixture& f) { f.poke(offsetof(Elf64_Ehdr, e_shnum), uint16_t{0xffff}); }, false, 0},
      {"symbols past the end",
       [](ElfFixture& f) { f.poke(f.symtabHeader + offsetof(Elf64_Shdr, sh_size), uint64_t{1} << 40); }, true, 0},
      {"strings past the end",
       [](ElfFixture& f) { f.poke(f.strtabHeader + offsetof(Elf64_Shdr, sh_offset), ~uint64_t{0}); }, true, 0},
      {"strings link out of range",
       [](ElfFixture& f) { f.poke(f.symtabHeader + offsetof(Elf64_Shdr, sh_link), uint32_t{9}); }, true, 0},
      // The last name runs to the table's end without its terminator: "second" is cut off at 7.
      {"strings cut short",
       [](ElfFixture& f) { f.poke(f.strtabHeader + offsetof(Elf64_Shdr, sh_size), uint64_t{12}); }, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture for each case, so that one kind of damage does not carry over into the next.
    ElfFixture f;
    c.spoil(f);
    auto table = platform::ElfFunctionTable::parse(f.bytes);
    ASSERT_EQ(table.has_value(), c.parses);
    if (table) {
      EXPECT_EQ(table->size(), c.functions);
    }
  }
}

TEST(ImageSymbols, TheBuildIdIsTheGnuNote) {
  auto note = [](uint32_t type, std::string name, std::string desc) {
    // The header holds the unpadded sizes while name and descriptor are each padded to a multiple
    // of 4. The 5-byte id is stored in (5 + 3) & ~3 = 8 bytes, and the reader must return just the
    // 5.
    Elf64_Nhdr n{static_cast<uint32_t>(name.size()), static_cast<uint32_t>(desc.size()), type};
    std::string out(reinterpret_cast<const char*>(&n), sizeof n);
    name.resize((name.size() + 3) & ~size_t{3});
    desc.resize((desc.size() + 3) & ~size_t{3});
    return out + name + desc;
  };
  const std::string gnu("GNU\0", 4), id("\x01\x02\x03\x04\x05", 5);
  // The first note has the right owner but another type, so the reader has to step over it,
  // padding included, to reach the build ID.
  EXPECT_EQ(platform::buildIdOfNotes(note(NT_GNU_ABI_TAG, gnu, "abcd") + note(NT_GNU_BUILD_ID, gnu, id)), id);
  EXPECT_EQ(platform::buildIdOfNotes(note(NT_GNU_BUILD_ID, std::string("XYZ\0", 4), id)), "");
  std::string cut = note(NT_GNU_BUILD_ID, gnu, id);
  // Of the 8 stored descriptor bytes 4 remain, fewer than the 5 the header claims, so the cut goes
  // into the id itself and not just its padding.
  cut.resize(cut.size() - 4);
  EXPECT_EQ(platform::buildIdOfNotes(cut), "");
  EXPECT_EQ(platform::buildIdOfNotes(""), "");
}

}  // namespace
