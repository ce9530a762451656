// Cloud MD5: the fingerprint that every detection carries.
//
// For ordinary files it is the MD5 of the whole file. For files larger than 3 MiB that parse as PE
// images it is a sub-MD5: the MD5 of selected byte ranges (first MiB, around the entry point, the
// export and import directories, the tail, and a budget spread over resources and overlay) followed
// by the file size as 4 little-endian bytes. Every constant and order below is part of the digest.
//
// The calculator holds no state; its functions may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CFileDataRange.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CSORVPeFile.h"

// Result codes of the calculator.
enum CloudMd5Code : unsigned {
  kCloudMd5Ok = 0,
  kCloudMd5NotPe = 2,        // the file is not a PE image (sub-MD5 only)
  kCloudMd5OpenFailed = 3,   // the file cannot be opened or its status cannot be read
  kCloudMd5BadArgument = 4,  // a null path or output, or an output shorter than 16 bytes
  kCloudMd5ReadFailed = 5,   // a read failed or came up short
};

class CMD5Calculator {
public:
  static constexpr unsigned kDigestLength = 16;
  static constexpr uint64_t kSubMd5MinSize = 0x300000;  // files above this may take the sub-MD5
  static constexpr unsigned kChunk = 0x10000;           // every digest reads through one 64 KiB buffer
  static constexpr unsigned kOpenFlags = 32;            // CSORVFileImpl::Open flags giving mode "rb"

  CMD5Calculator() = default;
  ~CMD5Calculator() = default;

  // The cloud MD5 of the file at path into out[0..15].
  unsigned CalcFileCloudMd5(const char* path, uint8_t* out, unsigned outLen);
  // The same as 32 lower-case hex digits; hex is empty unless the result is kCloudMd5Ok.
  unsigned CalcFileCloudMd5(const std::string& path, std::string& hex);
  // The MD5 of the whole file.
  unsigned CalcFileMd5(const char* path, uint8_t* out, unsigned outLen);
  // The PE sub-MD5 whatever the size.
  unsigned CalcFileSubMd5(const char* path, uint8_t* out, unsigned outLen);
  unsigned CalcBufferMd5(const uint8_t* data, unsigned length, uint8_t* out, unsigned outLen);
  unsigned CalcBufferMd5(const uint8_t* data, unsigned length, std::string& hex);

  // The sub-MD5 steps, public so that each can be checked on its own.
  static unsigned CalPEFileSubMd5Val(const char* path, uint8_t* out, unsigned outLen);
  static bool InnerCalPEFileSubMd5Val(CSORVPeFile& parser, uint8_t* out, unsigned outLen);
  static bool CalcSubMd5FromRange(CSORVPeFile& parser, const CFileDataRange& ranges, uint8_t* out,
                                  unsigned outLen);
  static void AddEntryPointRange(CSORVPeFile& parser, CFileDataRange& ranges);
  static void AddIESRange(CSORVPeFile& parser, CFileDataRange& ranges);
  static void AddResourceOverlayRange(CSORVPeFile& parser, CFileDataRange& ranges);
  // The resource-and-overlay budget for a file of this size: 2, 4 or 8 MiB.
  static uint32_t ResourceOverlayBudget(uint32_t fileSize);
  // The resources' share of that budget in whole percent (the overlay gets the rest): kept within
  // 5..95 when both regions exist.
  static uint32_t ResourceSharePercent(uint32_t resourceLength, uint32_t overlayLength);
  static void InnerAddResOverlayRange(uint32_t fileSize, uint32_t start, uint32_t length, uint32_t budget,
                                      CFileDataRange& ranges);
};
