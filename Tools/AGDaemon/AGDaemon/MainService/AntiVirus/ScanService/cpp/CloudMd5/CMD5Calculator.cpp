/*
 * Computes the cloud MD5 of a file. CalcFileCloudMd5 picks the method by size: large files first
 * go through the PE parser, and those it rejects are hashed whole like small ones. For a PE image,
 * the Add functions collect byte ranges in a CFileDataRange, and CalcSubMd5FromRange then hashes
 * them in list order, followed by the file size. Failures travel up as result codes, and the
 * output is written only after the digest has succeeded.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CMD5Calculator.h"

#include <algorithm>
#include <memory>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CMD.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/crt/CUtilCrt.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CSORVFileImpl.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CUtilFile.h"

namespace {

constexpr uint32_t kMiB = 0x100000;
constexpr uint32_t kPageMask = ~uint32_t(0xFFF);

// Left uninitialised, since only bytes that a read has just filled are hashed.
std::unique_ptr<uint8_t[]> chunkBuffer() {
  return std::make_unique_for_overwrite<uint8_t[]>(CMD5Calculator::kChunk);
}

// Closes the file and releases the parser however the computation ends.
struct OpenImage {
  CSORVFileImpl file;
  CSORVPeFile parser;
  ~OpenImage() {
    // The parser works on the file it was initialized with, so it is released before that file is
    // closed.
    parser.UnInitialize();
    file.Close();
  }
};

}  // namespace

unsigned CMD5Calculator::CalcFileCloudMd5(const char* path, uint8_t* out, unsigned outLen) {
  if (path == nullptr || out == nullptr || outLen < kDigestLength) {
    return kCloudMd5BadArgument;
  }
  uint64_t size = 0;
  if (!CUtilFile::GetFileSize(path, size)) {
    return kCloudMd5OpenFailed;
  }
  if (size > kSubMd5MinSize) {
    const unsigned r = CalPEFileSubMd5Val(path, out, outLen);
    // Only "not PE" leads on to the whole-file MD5. A PE image with a failed read returns its
    // error, so that the same file does not get a different kind of digest depending on a read
    // failure.
    if (r != kCloudMd5NotPe) {
      return r;
    }
  }
  return CalcFileMd5(path, out, outLen);
}

unsigned CMD5Calculator::CalcFileCloudMd5(const std::string& path, std::string& hex) {
  hex.clear();
  if (path.find('\0') != std::string::npos) {
    return kCloudMd5BadArgument;  // no file system path holds a NUL
  }
  uint8_t digest[kDigestLength];
  const unsigned r = CalcFileCloudMd5(path.c_str(), digest, sizeof digest);
  // On failure hex keeps the empty value set above and the digest bytes stay unused.
  if (r == kCloudMd5Ok) {
    CUtilCrt::HexToStr(hex, digest, int(sizeof digest));
  }
  return r;
}

unsigned CMD5Calculator::CalcFileMd5(const char* path, uint8_t* out, unsigned outLen) {
  if (path == nullptr || out == nullptr || outLen < kDigestLength) {
    return kCloudMd5BadArgument;
  }
  CSORVFileImpl file;
  if (file.Open(path, kOpenFlags) != 0) {
    return kCloudMd5OpenFailed;
  }
  int64_t size = 0;
  if (file.GetSize(&size) != 0 || size < 0) {
    return kCloudMd5OpenFailed;
  }
  CMD5 md;
  if (!md.Init()) {
    return kCloudMd5ReadFailed;
  }
  auto buffer = chunkBuffer();
  uint64_t done = 0;
  while (done < uint64_t(size)) {
    // The size is read once at the start, so bytes appended meanwhile are not hashed. A read may
    // return less than asked for; the loop goes on from there.
    const unsigned want = unsigned(std::min<uint64_t>(kChunk, uint64_t(size) - done));
    unsigned got = 0;
    if (file.Read(buffer.get(), want, &got) != 0 || got == 0 || got > want) {
      return kCloudMd5ReadFailed;  // an error, or the file shrank under us
    }
    if (!md.Update(buffer.get(), got)) {
      return kCloudMd5ReadFailed;
    }
    done += got;
  }
  if (!md.Final()) {
    return kCloudMd5ReadFailed;
  }
  std::copy_n(md.Digest(), kDigestLength, out);
  return kCloudMd5Ok;
}

unsigned CMD5Calculator::CalcFileSubMd5(const char* path, uint8_t* out, unsigned outLen) {
  return CalPEFileSubMd5Val(path, out, outLen);
}

unsigned CMD5Calculator::CalcBufferMd5(const uint8_t* data, unsigned length, uint8_t* out, unsigned outLen) {
  // Null data is refused even when length is 0; an empty buffer needs a non-null pointer.
  if (data == nullptr || out == nullptr || outLen < kDigestLength) {
    return kCloudMd5BadArgument;
  }
  CMD5 md;
  if (!md.Init() || !md.Update(data, length) || !md.Final()) {
    return kCloudMd5ReadFailed;
  }
  std::copy_n(md.Digest(), kDigestLength, out);
  return kCloudMd5Ok;
}

unsigned CMD5Calculator::CalcBufferMd5(const uint8_t* data, unsigned length, std::string& hex) {
  uint8_t digest[kDigestLength];
  const unsigned r = CalcBufferMd5(data, length, digest, sizeof digest);
  if (r == kCloudMd5Ok) {
    CUtilCrt::HexToStr(hex, digest, int(sizeof digest));
  }
  return r;
}

unsigned CMD5Calculator::CalPEFileSubMd5Val(const char* path, uint8_t* out, unsigned outLen) {
  if (path == nullptr || out == nullptr || outLen < kDigestLength) {
    return kCloudMd5BadArgument;
  }
  OpenImage image;
  if (image.file.Open(path, kOpenFlags) != 0) {
    return kCloudMd5OpenFailed;
  }
  // Any failure to initialize the parser counts as "not PE", which makes CalcFileCloudMd5 hash the
  // whole file.
  if (image.parser.Initialize(&image.file) != 0) {
    return kCloudMd5NotPe;
  }
  return InnerCalPEFileSubMd5Val(image.parser, out, outLen) ? kCloudMd5Ok : kCloudMd5ReadFailed;
}

bool CMD5Calculator::InnerCalPEFileSubMd5Val(CSORVPeFile& parser, uint8_t* out, unsigned outLen) {
  if (!parser.IsInitialized()) {
    return false;
  }
  const uint32_t size = parser.GetFileSize();
  CFileDataRange ranges(size);
  // The order of these calls must stay: AddRange merges by order of arrival, so another order can
  // give other ranges and another digest. A file of at most 1 MiB is covered completely by this
  // first range.
  ranges.AddRange(0, kMiB);
  if (size > kMiB) {
    AddEntryPointRange(parser, ranges);
    AddIESRange(parser, ranges);
    // From the 4 KiB boundary at or below size - 256 KiB to the end of the file.
    ranges.AddRange((size - 0x40000) & kPageMask, (size & 0xFFF) | 0x40000);
    AddResourceOverlayRange(parser, ranges);
  }
  return CalcSubMd5FromRange(parser, ranges, out, outLen);
}

bool CMD5Calculator::CalcSubMd5FromRange(CSORVPeFile& parser, const CFileDataRange& ranges, uint8_t* out,
                                         unsigned outLen) {
  if (out == nullptr || outLen < kDigestLength) {
    return false;
  }
  CMD5 md;
  if (!md.Init()) {
    return false;
  }
  auto buffer = chunkBuffer();
  for (const st_range& r : ranges.GetRanges()) {
    if (parser.Seek(r.start, PE_SEEK_BEGIN) != 0) {
      return false;
    }
    uint32_t left = r.length;
    while (left > 0) {
      const unsigned want = std::min<uint32_t>(left, kChunk);
      unsigned got = 0;
      // A short read is an error here, unlike in CalcFileMd5: the ranges were cut at the file
      // size, so all their bytes should be there.
      if (parser.Read(buffer.get(), want, &got) != 0 || got != want || !md.Update(buffer.get(), got)) {
        return false;
      }
      left -= want;
    }
  }
  const uint32_t size = parser.GetFileSize();
  // Shifts fix the byte order on every host: size 0x00345678 is hashed as 78 56 34 00.
  const uint8_t tail[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
  if (!md.Update(tail, sizeof tail) || !md.Final()) {
    return false;
  }
  std::copy_n(md.Digest(), kDigestLength, out);
  return true;
}

void CMD5Calculator::AddEntryPointRange(CSORVPeFile& parser, CFileDataRange& ranges) {
  uint32_t p = 0;
  int index = -1;
  // An entry point that maps to no file position adds nothing, and the digest goes on with the
  // other ranges.
  if (parser.RVAToFilePos(parser.GetNtHeaders().AddressOfEntryPoint, &p, &index) != 0) {
    return;
  }
  // 512 KiB around the entry point.
  ranges.AddRange((p < 0x40000 ? 0 : p - 0x40000) & kPageMask, 0x80000);

  const PeSectionHeader* section = parser.GetSection(index);
  if (section == nullptr || index >= int(parser.GetSectionCount())) {
    return;
  }
  // The first and the last 128 KiB of the entry point's section, computed in 32 bits like every
  // other range bound.
  const uint32_t f = parser.GetNtHeaders().FileAlignment == 0 ? 1 : parser.GetNtHeaders().FileAlignment;
  // The start is rounded down and the size up to the file alignment, where 0 counts as 1 to avoid
  // dividing by zero. With alignment 0x200, a start of 0x410 becomes 0x400 and a size of 0x50001
  // becomes 0x50200; the two ranges then start at 0x400 and 0x30600.
  const uint32_t start = section->PointerToRawData - section->PointerToRawData % f;
  const uint32_t span = (section->SizeOfRawData + f - 1) / f * f;
  // Above 256 KiB the two 128 KiB pieces cannot overlap.
  if (span > 0x40000) {
    ranges.AddRange(start, 0x20000);
    ranges.AddRange(start + span - 0x20000, 0x20000);
  }
}

void CMD5Calculator::AddIESRange(CSORVPeFile& parser, CFileDataRange& ranges) {
  // Export comes before import, which is part of the digest order. Each directory present adds 64
  // KiB from the page boundary at or below its start, whatever size it declares.
  for (unsigned dir : {kPeDirExport, kPeDirImport}) {
    const PeDataDirectory& d = parser.GetNtHeaders().DataDirectory[dir];
    uint32_t p = 0;
    if (d.Size != 0 && parser.RVAToFilePos(d.VirtualAddress, &p, nullptr) == 0) {
      ranges.AddRange(p & kPageMask, 0x10000);
    }
  }
}

void CMD5Calculator::AddResourceOverlayRange(CSORVPeFile& parser, CFileDataRange& ranges) {
  const uint32_t size = parser.GetFileSize();
  const uint32_t budget = ResourceOverlayBudget(size);

  uint32_t overlayStart = 0;
  uint32_t overlayLength = 0;
  if (parser.GetOverLayStartPos(&overlayStart) == 0) {
    overlayLength = size - overlayStart;
  } else {
    overlayStart = 0;
  }
  if (overlayStart > 0x140000) {
    ranges.AddRange((overlayStart - 0x10000) & kPageMask, 0x10000);  // the 64 KiB before the overlay
  }

  uint32_t resourceStart = 0;
  uint32_t resourceLength = 0;
  const PeDataDirectory& res = parser.GetNtHeaders().DataDirectory[kPeDirResource];
  if (parser.RVAToFilePos(res.VirtualAddress, &resourceStart, nullptr) == 0 && resourceStart < size) {
    // The declared size is cut at the end of the file. A directory that cannot be mapped keeps
    // length 0 and takes no share.
    resourceLength = std::min(res.Size, size - resourceStart);
  }

  const uint32_t resourceShare = ResourceSharePercent(resourceLength, overlayLength);
  const uint32_t overlayShare = 100 - resourceShare;
  if (resourceLength != 0) {
    // The product fits in 32 bits: at most 100 times 8 MiB. For a 30 MiB file with 3 MiB of
    // resources and 1 MiB of overlay, the 2 MiB budget is split 75 to 25, or 1,572,864 and 524,288
    // bytes.
    InnerAddResOverlayRange(size, resourceStart, resourceLength, resourceShare * budget / 100, ranges);
  }
  if (overlayLength != 0) {
    InnerAddResOverlayRange(size, overlayStart, overlayLength, overlayShare * budget / 100, ranges);
  }
}

uint32_t CMD5Calculator::ResourceOverlayBudget(uint32_t fileSize) {
  // Exactly 64 MiB already gets 4 MiB, while exactly 128 MiB still does.
  return fileSize < 0x4000000 ? 0x200000 : fileSize <= 0x8000000 ? 0x400000 : 0x800000;
}

uint32_t CMD5Calculator::ResourceSharePercent(uint32_t resourceLength, uint32_t overlayLength) {
  if (resourceLength == 0 && overlayLength == 0) {
    return 0;
  }
  // In 64 bits: a 2 GiB image times 100 does not fit in 32.
  const uint64_t total = uint64_t(overlayLength) + resourceLength;
  const auto p = uint32_t(uint64_t(resourceLength) * 100 / total);
  if (resourceLength != 0 && overlayLength != 0) {
    // Resources of 1 KiB beside a 1 MiB overlay come to 0 percent and are raised to 5, so the
    // smaller region is still sampled.
    return std::clamp<uint32_t>(p, 5, 95);
  }
  return p;
}

void CMD5Calculator::InnerAddResOverlayRange(uint32_t fileSize, uint32_t start, uint32_t length, uint32_t budget,
                                             CFileDataRange& ranges) {
  // Zero values must leave here: the piece count below divides by budget and subtracts 1 from
  // length.
  if (length == 0 || budget == 0) {
    return;
  }
  budget = std::min(budget, length);
  // The bound differs from ResourceOverlayBudget: a file of exactly 64 MiB has the 4 MiB budget
  // but still 16 pieces.
  uint32_t pieces = fileSize > 0x4000000 ? 32 : 16;
  // The count is at most length divided by budget, rounded up. A 3 MiB region with a budget of 1.5
  // MiB gets 2 pieces of 768 KiB, starting 1.5 MiB apart; a budget that covers the region gives
  // one piece.
  pieces = std::min(pieces, (length - 1) / budget + 1);
  const uint32_t stride = length / pieces;
  // Each piece is rounded up to whole 4 KiB pages, so together they may exceed the budget
  // slightly.
  const uint32_t pieceLength = (budget / pieces + 0xFFF) & kPageMask;
  for (uint32_t i = 0; i < pieces; ++i) {
    ranges.AddRange((start + i * stride) & kPageMask, pieceLength);
  }
}
