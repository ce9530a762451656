// The small file interface through which the PE parser and the cloud MD5 read files.
// Every operation answers 0 on success and -1 on failure.
#pragma once

#include <cstdint>

class ISORVFile {
public:
  virtual int Open(const char* path, unsigned flags) = 0;
  virtual int Close() = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual int Seek(int64_t offset, unsigned whence, int64_t* newPosition) = 0;
  // Transfers up to length bytes at the current position; *count (when given) gets the number moved.
  virtual int Read(void* bytes, unsigned length, unsigned* count) = 0;
  virtual int Write(const void* bytes, unsigned length, unsigned* count) = 0;
  virtual int ReadFrom(int64_t offset, void* bytes, unsigned length, unsigned* count) = 0;
  virtual int GetSize(int64_t* size) = 0;

  virtual ~ISORVFile() = default;
};
