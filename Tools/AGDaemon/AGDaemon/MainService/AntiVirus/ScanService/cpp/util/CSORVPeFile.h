// PE32 / PE32+ image parser over an ISORVFile.
//
// The parser reads the DOS header, the NT headers and the section table, and translates between
// relative virtual addresses and file positions. Images are outside input: every offset and length
// taken from the file is checked against the file size before it is used, and all reads go through
// the file object (never through pointers computed from the image). Operations answer 0 or -1; a
// failed Initialize leaves the parser cleared, so that every later translation fails too.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/ISORVFile.h"

// Origins of CSORVPeFile::Seek.
enum pe_seek_start_pointer : unsigned {
  PE_SEEK_BEGIN = 0,
  PE_SEEK_CURRENT = 1,
  PE_SEEK_END = 2,
  PE_SEEK_NT_HEADERS = 3,
  PE_SEEK_SECTION_TABLE = 4,
  PE_SEEK_ENTRY_POINT = 5,
  PE_SEEK_ENTRY_SECTION = 6,
  PE_SEEK_IMPORT = 7,
  PE_SEEK_EXPORT = 8,
  PE_SEEK_RESOURCE = 9,
  PE_SEEK_OVERLAY = 10,
  PE_SEEK_CLR = 11,
};

// Data directory indexes used here.
constexpr unsigned kPeDirExport = 0;
constexpr unsigned kPeDirImport = 1;
constexpr unsigned kPeDirResource = 2;
constexpr unsigned kPeDirClr = 14;
constexpr unsigned kPeDirCount = 16;

constexpr unsigned kPeMaxSections = 96;
constexpr unsigned kPeDosHeaderSize = 64;
constexpr unsigned kPeNtHeaders32Size = 248;
constexpr unsigned kPeNtHeaders64Size = 264;
constexpr unsigned kPeSectionHeaderSize = 40;
constexpr uint32_t kPeMaxFileSize = 0x7FFFFFFF;

struct PeDataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

struct PeSectionHeader {
  uint8_t Name[8] = {};
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t PointerToRelocations = 0;
  uint32_t PointerToLinenumbers = 0;
  uint16_t NumberOfRelocations = 0;
  uint16_t NumberOfLinenumbers = 0;
  uint32_t Characteristics = 0;
};

// The fields of the NT headers that the parser keeps (PE32 and PE32+ alike).
struct PeNtHeaders {
  uint32_t Signature = 0;
  uint16_t Machine = 0;
  uint16_t NumberOfSections = 0;
  uint16_t SizeOfOptionalHeader = 0;
  uint16_t Characteristics = 0;
  uint16_t Magic = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t NumberOfRvaAndSizes = 0;
  std::array<PeDataDirectory, kPeDirCount> DataDirectory{};
};

class CSORVPeFile {
public:
  CSORVPeFile() = default;
  ~CSORVPeFile() = default;
  CSORVPeFile(const CSORVPeFile&) = delete;
  CSORVPeFile& operator=(const CSORVPeFile&) = delete;

  // Parses the headers; the section table is taken at e_lfanew + 248 (PE32) or + 264 (PE32+).
  int Initialize(ISORVFile* file);
  // The same, with the section table where the file header's SizeOfOptionalHeader puts it.
  int InitializeEx(ISORVFile* file);
  int UnInitialize();

  int Seek(int64_t offset, pe_seek_start_pointer origin);
  int Read(void* bytes, unsigned length, unsigned* count);
  int RVAToFilePos(uint32_t rva, uint32_t* position, int* sectionIndex);
  int FilePosToRVA(uint32_t position, uint32_t* rva, int* sectionIndex);
  int GetOverLayStartPos(uint32_t* position);
  int ReadByRVA(uint32_t rva, void* bytes, unsigned length, unsigned* count);
  int ReadByFilePos(uint32_t position, void* bytes, unsigned length, unsigned* count);
  int SeekToSection(int64_t offset, int index);

  // What Initialize found (all zero while not initialised).
  bool IsInitialized() const { return bitness_ != 0; }
  unsigned GetBitness() const { return bitness_; }
  uint32_t GetFileSize() const { return size_; }
  uint32_t GetNtHeaderOffset() const { return ntOffset_; }
  uint64_t GetSectionTableOffset() const { return sectionTableOffset_; }
  unsigned GetSectionCount() const { return sectionCount_; }
  bool HasSectionTable() const { return !sections_.empty(); }
  const PeNtHeaders& GetNtHeaders() const { return nt_; }
  // Null for an index outside the table.
  const PeSectionHeader* GetSection(int index) const;
  // The raw span of a section in the file: PointerToRawData rounded down and SizeOfRawData rounded
  // up to FileAlignment (64-bit, so that hostile values cannot wrap).
  uint64_t SectionRawStart(const PeSectionHeader& s) const;
  uint64_t SectionRawSize(const PeSectionHeader& s) const;

private:
  int InitializeAt(ISORVFile* file, bool declaredTableOffset);
  int DirectoryPosition(unsigned index, uint32_t* position);
  void Clear();

  ISORVFile* file_ = nullptr;  // not owned
  uint32_t size_ = 0;
  unsigned bitness_ = 0;
  uint16_t eMagic_ = 0;
  uint32_t ntOffset_ = 0;  // e_lfanew
  PeNtHeaders nt_{};
  uint64_t sectionTableOffset_ = 0;
  unsigned sectionCount_ = 0;
  std::vector<PeSectionHeader> sections_;
};
