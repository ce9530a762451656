/*
 * Parses the headers of a PE image through a borrowed file object and then answers address
 * questions from the kept copy. InitializeAt reads the DOS header, the NT headers and the section
 * table in that order, and stores its results only once they have all been accepted. The two
 * translators walk the section table, and Seek and ReadByRVA build on them to turn image locations
 * into file positions. Reads and seeks share the file object's position, so Read continues from
 * wherever the previous operation left it.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CSORVPeFile.h"

#include <cstring>

namespace {

constexpr uint16_t kDosMagic = 0x5A4D;       // "MZ"
constexpr uint32_t kNtSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr unsigned kNtFixedPart = 26;  // signature, file header and the optional header's Magic

// Assembling the values byte by byte makes them independent of host byte order and of the buffer's
// alignment.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An alignment of 0 comes straight from a header field and is treated as 1, which avoids a
// division by zero and leaves the value unchanged.
uint64_t alignDown(uint64_t v, uint32_t a) {
  const uint64_t al = a == 0 ? 1 : a;
  return v - v % al;
}

// With alignment 0x200, 0x201 becomes 0x400 and 0x400 stays as it is. The callers pass 32-bit
// quantities, so the 64-bit sum cannot wrap.
uint64_t alignUp(uint64_t v, uint32_t a) {
  const uint64_t al = a == 0 ? 1 : a;
  return (v + al - 1) / al * al;
}

}  // namespace

void CSORVPeFile::Clear() {
  file_ = nullptr;
  size_ = 0;
  bitness_ = 0;
  eMagic_ = 0;
  ntOffset_ = 0;
  nt_ = PeNtHeaders{};
  sectionTableOffset_ = 0;
  sectionCount_ = 0;
  sections_.clear();
  sections_.shrink_to_fit();
}

int CSORVPeFile::Initialize(ISORVFile* file) { return InitializeAt(file, false); }
int CSORVPeFile::InitializeEx(ISORVFile* file) { return InitializeAt(file, true); }

// Forgets the file object without closing it; the caller still owns it.
int CSORVPeFile::UnInitialize() {
  Clear();
  return 0;
}

// Clears first, so a failed second parse does not leave the previous image's data behind.
int CSORVPeFile::InitializeAt(ISORVFile* file, bool declaredTableOffset) {
  Clear();
  if (file == nullptr) {
    return -1;
  }
  auto fail = [this] {
    Clear();
    return -1;
  };

  int64_t size = 0;
  // The upper limit lets the size, and every position below it, fit in the 32-bit fields used
  // later.
  if (file->GetSize(&size) != 0 || size < 0 || size > int64_t(kPeMaxFileSize)) {
    return fail();
  }

  uint8_t dos[kPeDosHeaderSize];
  unsigned got = 0;
  if (file->ReadFrom(0, dos, sizeof dos, &got) != 0 || got != sizeof dos) {
    return fail();
  }
  const uint16_t eMagic = le16(dos);
  const uint32_t eLfanew = le32(dos + 60);
  // An e_lfanew equal to the file size passes this test, but the read that follows then comes up
  // short and fails.
  if (eMagic != kDosMagic || eLfanew > uint64_t(size)) {
    return fail();
  }

  // The headers are read in two steps because Magic, the last field of the fixed part, decides how
  // long the rest is. The buffer is sized for the larger PE32+ form.
  uint8_t nt[kPeNtHeaders64Size] = {};
  if (file->ReadFrom(eLfanew, nt, kNtFixedPart, &got) != 0 || got != kNtFixedPart) {
    return fail();
  }
  const uint16_t magic = le16(nt + 24);
  if (le32(nt) != kNtSignature || (magic != kMagicPe32 && magic != kMagicPe32Plus)) {
    return fail();
  }
  const bool plus = magic == kMagicPe32Plus;
  const unsigned ntSize = plus ? kPeNtHeaders64Size : kPeNtHeaders32Size;
  const unsigned rest = ntSize - kNtFixedPart;
  // Continues at the position the ReadFrom above left, so nothing may move the file in between.
  // The remainder is 222 bytes for PE32 and 238 for PE32+.
  if (file->Read(nt + kNtFixedPart, rest, &got) != 0 || got != rest) {
    return fail();
  }

  PeNtHeaders h;
  h.Signature = le32(nt);
  h.Machine = le16(nt + 4);
  h.NumberOfSections = le16(nt + 6);
  h.SizeOfOptionalHeader = le16(nt + 20);
  h.Characteristics = le16(nt + 22);
  const uint8_t* opt = nt + 24;
  h.Magic = magic;
  h.AddressOfEntryPoint = le32(opt + 16);
  h.SectionAlignment = le32(opt + 32);
  h.FileAlignment = le32(opt + 36);
  h.SizeOfImage = le32(opt + 56);
  h.SizeOfHeaders = le32(opt + 60);
  // The optional header fields read above sit at the same offsets in both formats. From here PE32+
  // lies 16 bytes further on, because its four stack and heap sizes are 8 bytes wide instead of 4.
  h.NumberOfRvaAndSizes = le32(opt + (plus ? 108 : 92));
  // All sixteen directories are read as they stand, whatever NumberOfRvaAndSizes says.
  const uint8_t* dirs = opt + (plus ? 112 : 96);
  for (unsigned i = 0; i < kPeDirCount; ++i) {
    h.DataDirectory[i].VirtualAddress = le32(dirs + 8 * i);
    h.DataDirectory[i].Size = le32(dirs + 8 * i + 4);
  }

  // With e_lfanew 0x80 in a PE32 file, the fixed rule gives 0x80 + 248 = 0x178. The declared rule
  // gives the same when SizeOfOptionalHeader is 224, and the two differ for other values.
  const uint64_t tableOffset =
      declaredTableOffset ? uint64_t(eLfanew) + 24 + h.SizeOfOptionalHeader : uint64_t(eLfanew) + ntSize;
  const unsigned count = h.NumberOfSections;
  // Bounds the table allocation. A count of 0 is accepted: the parser is then initialised, but
  // address translation fails for lack of sections.
  if (count > kPeMaxSections) {
    return fail();
  }
  std::vector<PeSectionHeader> table;
  if (count > 0) {
    // Entries past the end of a short file stay zero, so a truncated table is read the same way
    // every time instead of from whatever memory held before.
    std::vector<uint8_t> raw(size_t(count) * kPeSectionHeaderSize, 0);
    if (file->ReadFrom(int64_t(tableOffset), raw.data(), unsigned(raw.size()), &got) != 0) {
      return fail();
    }
    table.resize(count);
    for (unsigned i = 0; i < count; ++i) {
      const uint8_t* e = raw.data() + size_t(i) * kPeSectionHeaderSize;
      PeSectionHeader& s = table[i];
      std::memcpy(s.Name, e, sizeof s.Name);
      s.VirtualSize = le32(e + 8);
      s.VirtualAddress = le32(e + 12);
      s.SizeOfRawData = le32(e + 16);
      s.PointerToRawData = le32(e + 20);
      s.PointerToRelocations = le32(e + 24);
      s.PointerToLinenumbers = le32(e + 28);
      s.NumberOfRelocations = le16(e + 32);
      s.NumberOfLinenumbers = le16(e + 34);
      s.Characteristics = le32(e + 36);
    }
  }

  // Nothing below can fail on a check, so the members change together. The file object must
  // outlive its use here, as later reads and seeks go through this pointer.
  file_ = file;
  size_ = uint32_t(size);
  bitness_ = plus ? 64 : 32;
  eMagic_ = eMagic;
  ntOffset_ = eLfanew;
  nt_ = h;
  sectionTableOffset_ = tableOffset;
  sectionCount_ = count;
  sections_ = std::move(table);
  return 0;
}

const PeSectionHeader* CSORVPeFile::GetSection(int index) const {
  if (index < 0 || size_t(index) >= sections_.size()) {
    return nullptr;
  }
  return &sections_[size_t(index)];
}

uint64_t CSORVPeFile::SectionRawStart(const PeSectionHeader& s) const {
  return alignDown(s.PointerToRawData, nt_.FileAlignment);
}

uint64_t CSORVPeFile::SectionRawSize(const PeSectionHeader& s) const {
  return alignUp(s.SizeOfRawData, nt_.FileAlignment);
}

// The first section whose aligned virtual range holds the address wins. For a section at address
// 0x1000 with raw data at 0x400 and raw size 0x600, RVA 0x1234 gives 0x234 + 0x400 = 0x634. On
// success within the headers the section index stays -1.
int CSORVPeFile::RVAToFilePos(uint32_t rva, uint32_t* position, int* sectionIndex) {
  if (sectionIndex != nullptr) {
    *sectionIndex = -1;
  }
  if (!IsInitialized() || sections_.empty() || position == nullptr) {
    return -1;
  }
  const uint32_t s = nt_.SectionAlignment;
  int found = -1;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const PeSectionHeader& sec = sections_[i];
    // A section with virtual size 0 is taken to cover one alignment unit.
    const uint64_t virtualSize = sec.VirtualSize == 0 ? (s == 0 ? 1 : s) : sec.VirtualSize;
    const uint64_t virtualEnd = uint64_t(sec.VirtualAddress) + alignUp(virtualSize, s);
    if (sec.VirtualAddress <= rva && rva < virtualEnd) {
      found = int(i);
      break;
    }
  }
  uint64_t pos = 0;
  if (found < 0) {
    // Outside the sections, only the header area translates, and there address and file position
    // are equal.
    if (rva >= nt_.SizeOfHeaders) {
      return -1;
    }
    pos = rva;
  } else {
    const PeSectionHeader& sec = sections_[size_t(found)];
    if (sec.SizeOfRawData == 0) {
      return -1;
    }
    const uint64_t start = SectionRawStart(sec);
    const uint64_t end = start + SectionRawSize(sec);
    pos = uint64_t(rva - sec.VirtualAddress) + start;
    // The address lies in the part of the section that has no bytes in the file. In the example
    // above, RVA 0x1700 gives 0xB00, past the raw end 0xA00.
    if (pos >= end) {
      return -1;
    }
  }
  // Raw spans come from the headers and may reach beyond a truncated file.
  if (pos >= size_) {
    return -1;
  }
  *position = uint32_t(pos);
  if (sectionIndex != nullptr) {
    *sectionIndex = found;
  }
  return 0;
}

int CSORVPeFile::FilePosToRVA(uint32_t position, uint32_t* rva, int* sectionIndex) {
  if (sectionIndex != nullptr) {
    *sectionIndex = -1;
  }
  if (!IsInitialized() || sections_.empty() || rva == nullptr) {
    return -1;
  }
  const uint32_t s = nt_.SectionAlignment;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const PeSectionHeader& sec = sections_[i];
    if (sec.SizeOfRawData == 0) {
      continue;
    }
    const uint64_t start = SectionRawStart(sec);
    const uint64_t end = start + SectionRawSize(sec);
    if (position < start || position >= end) {
      continue;
    }
    const uint64_t r = uint64_t(position) - start + sec.VirtualAddress;
    const uint64_t virtualSize = sec.VirtualSize == 0 ? (s == 0 ? 1 : s) : sec.VirtualSize;
    // Raw data can be longer than the section's mapped range, and such bytes have no address. With
    // raw start 0x400, address 0x1000 and an aligned virtual size of 0x1000, position 0x1500 gives
    // 0x2100, past 0x2000. The search stops here instead of trying later sections.
    if (r >= uint64_t(sec.VirtualAddress) + alignUp(virtualSize, s) || r > UINT32_MAX) {
      return -1;
    }
    *rva = uint32_t(r);
    if (sectionIndex != nullptr) {
      *sectionIndex = int(i);
    }
    return 0;
  }
  if (position >= nt_.SizeOfHeaders) {
    return -1;
  }
  *rva = position;
  return 0;
}

// The overlay begins after the highest raw end of the sections, whatever their order in the table.
int CSORVPeFile::GetOverLayStartPos(uint32_t* position) {
  if (!IsInitialized() || sections_.empty() || position == nullptr) {
    return -1;
  }
  uint64_t end = 0;
  for (const PeSectionHeader& sec : sections_) {
    if (sec.SizeOfRawData == 0) {
      continue;
    }
    const uint64_t e = SectionRawStart(sec) + SectionRawSize(sec);
    if (e > end) {
      end = e;
    }
  }
  // If the sections reach the end of the file there is no overlay: an end of 0xA00 in a file of
  // 0xA00 bytes fails, while 0xA10 bytes give position 0xA00.
  if (end >= size_) {
    return -1;
  }
  *position = uint32_t(end);
  return 0;
}

// The index is not checked, so callers must stay below kPeDirCount; Seek passes constants.
int CSORVPeFile::DirectoryPosition(unsigned index, uint32_t* position) {
  const PeDataDirectory& d = nt_.DataDirectory[index];
  if (d.Size == 0) {
    return -1;
  }
  return RVAToFilePos(d.VirtualAddress, position, nullptr);
}

int CSORVPeFile::Seek(int64_t offset, pe_seek_start_pointer origin) {
  if (!IsInitialized()) {
    return -1;
  }
  // The first three origins have the same numbers as the file object's whence values and are
  // passed straight on.
  if (origin <= PE_SEEK_END) {
    return file_->Seek(offset, origin, nullptr);
  }
  uint64_t base = 0;
  uint32_t pos = 0;
  switch (origin) {
    case PE_SEEK_NT_HEADERS:
      base = ntOffset_;
      break;
    case PE_SEEK_SECTION_TABLE:
      base = sectionTableOffset_;
      break;
    case PE_SEEK_ENTRY_POINT:
      if (RVAToFilePos(nt_.AddressOfEntryPoint, &pos, nullptr) != 0) {
        return -1;
      }
      base = pos;
      break;
    case PE_SEEK_ENTRY_SECTION: {
      int index = -1;
      // An entry point inside the headers translates with index -1 and is refused here, although
      // PE_SEEK_ENTRY_POINT accepts it.
      if (RVAToFilePos(nt_.AddressOfEntryPoint, &pos, &index) != 0 || GetSection(index) == nullptr) {
        return -1;
      }
      base = SectionRawStart(*GetSection(index));
      break;
    }
    case PE_SEEK_IMPORT:
    case PE_SEEK_EXPORT:
    case PE_SEEK_RESOURCE:
    case PE_SEEK_CLR: {
      const unsigned dir = origin == PE_SEEK_IMPORT   ? kPeDirImport
                           : origin == PE_SEEK_EXPORT ? kPeDirExport
                           : origin == PE_SEEK_RESOURCE ? kPeDirResource
                                                        : kPeDirClr;
      if (DirectoryPosition(dir, &pos) != 0) {
        return -1;
      }
      base = pos;
      break;
    }
    case PE_SEEK_OVERLAY:
      if (GetOverLayStartPos(&pos) != 0) {
        return -1;
      }
      base = pos;
      break;
    default:
      return -1;
  }
  int64_t target = 0;
  // The caller's signed offset may be extreme, and signed overflow would be undefined behaviour.
  if (__builtin_add_overflow(int64_t(base), offset, &target)) {
    return -1;
  }
  return file_->Seek(target, 0, nullptr);
}

int CSORVPeFile::Read(void* bytes, unsigned length, unsigned* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (!IsInitialized()) {
    return -1;
  }
  return file_->Read(bytes, length, count);
}

int CSORVPeFile::ReadByFilePos(uint32_t position, void* bytes, unsigned length, unsigned* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (!IsInitialized()) {
    return -1;
  }
  return file_->ReadFrom(position, bytes, length, count);
}

int CSORVPeFile::ReadByRVA(uint32_t rva, void* bytes, unsigned length, unsigned* count) {
  if (count != nullptr) {
    *count = 0;
  }
  uint32_t pos = 0;
  // RVAToFilePos also fails while uninitialised, so no separate test is needed. Only the first
  // byte is translated; a long read runs on in file order, even past the section's raw data.
  if (RVAToFilePos(rva, &pos, nullptr) != 0 || pos >= size_) {
    return -1;
  }
  return ReadByFilePos(pos, bytes, length, count);
}

int CSORVPeFile::SeekToSection(int64_t offset, int index) {
  const PeSectionHeader* sec = IsInitialized() ? GetSection(index) : nullptr;
  if (sec == nullptr) {
    return -1;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(int64_t(SectionRawStart(*sec)), offset, &target)) {
    return -1;
  }
  return file_->Seek(target, 0, nullptr);
}
