// ISORVFile over a buffered POSIX file stream.
#pragma once

#include <cstdio>
#include <string>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/ISORVFile.h"

class CSORVFileImpl : public ISORVFile {
public:
  // Open flags: bit 0 asks for write access as well as read; 0x10 asks for disposition 2
  // (create/append) instead of 3 (open existing). The cloud MD5 opens with 32, mode "rb".
  static constexpr unsigned kOpenReadWrite = 0x1;
  static constexpr unsigned kOpenCreate = 0x10;
  static constexpr unsigned kAccessRead = 0x80000000u;
  static constexpr unsigned kAccessWrite = 0x40000000u;
  static constexpr unsigned kModeBufferTooSmall = 0x80000008u;

  CSORVFileImpl() = default;
  ~CSORVFileImpl() override;
  CSORVFileImpl(const CSORVFileImpl&) = delete;
  CSORVFileImpl& operator=(const CSORVFileImpl&) = delete;

  int Open(const char* path, unsigned flags) override;
  int Close() override;
  int Seek(int64_t offset, unsigned whence, int64_t* newPosition) override;
  int Read(void* bytes, unsigned length, unsigned* count) override;
  int Write(const void* bytes, unsigned length, unsigned* count) override;
  int ReadFrom(int64_t offset, void* bytes, unsigned length, unsigned* count) override;
  // The size of the open stream's file; without an open stream, of the stored path.
  int GetSize(int64_t* size) override;

  // Maps access bits and a disposition to a stream mode ("rb", "ab+", "wb+" or ""); 0, or
  // kModeBufferTooSmall when mode cannot hold 4 bytes.
  static unsigned TransFileOpenAccessToStrMode(unsigned access, unsigned disposition, char* mode,
                                               unsigned modeLen);

private:
  FILE* stream_ = nullptr;
  std::string path_;
  bool writable_ = false;
};
