// An in-memory ISORVFile for the tests and the fuzzer. Its size may exceed the bytes it holds: the
// rest reads as zeros, so large images cost no memory. Reads at or past `failFrom` fail.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/ISORVFile.h"

// Reads are served from one shared position: Seek sets it, Read moves it on by the bytes
// delivered, and ReadFrom, being a Seek and then a Read, moves it too. Open and Close do nothing
// and Write refuses, so the contents stay as constructed.
class MemFile : public ISORVFile {
public:
  explicit MemFile(std::vector<uint8_t> data, uint64_t size = 0)
      : data_(std::move(data)), size_(std::max<uint64_t>(size, data_.size())) {}

  uint64_t failFrom = UINT64_MAX;

  int Open(const char*, unsigned) override { return 0; }
  int Close() override { return 0; }

  int Seek(int64_t offset, unsigned whence, int64_t* newPosition) override {
    // An unknown whence gives base -1 and is refused below.
    int64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : whence == 2 ? int64_t(size_) : -1;
    if (base < 0 || (whence == 0 && offset < 0)) {
      return -1;
    }
    int64_t target = 0;
    // Checked before pos_ changes, so a failed Seek keeps the old position. A target past the end
    // is accepted; Read then delivers 0 bytes.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
      return -1;
    }
    pos_ = target;
    if (newPosition != nullptr) {
      *newPosition = pos_;
    }
    return 0;
  }

  int Read(void* bytes, unsigned length, unsigned* count) override {
    if (count != nullptr) {
      *count = 0;
    }
    // The requested length counts, not the bytes available: with failFrom 100, a 16-byte read at
    // 90 fails.
    if (uint64_t(pos_) + length > failFrom) {
      return -1;
    }
    const uint64_t avail = uint64_t(pos_) < size_ ? size_ - uint64_t(pos_) : 0;
    const auto n = unsigned(std::min<uint64_t>(avail, length));
    auto* out = static_cast<uint8_t*>(bytes);
    // With 10 bytes held and size 20, reading 8 at position 6 gives n = 8 and held = 4: four bytes
    // copied, four zeroed.
    const uint64_t held = uint64_t(pos_) < data_.size() ? std::min<uint64_t>(data_.size() - uint64_t(pos_), n) : 0;
    if (held > 0) {
      std::memcpy(out, data_.data() + pos_, size_t(held));
    }
    if (n > held) {
      std::memset(out + held, 0, size_t(n - held));
    }
    pos_ += n;
    if (count != nullptr) {
      *count = n;
    }
    return 0;
  }

  int Write(const void*, unsigned, unsigned* count) override {
    if (count != nullptr) {
      *count = 0;
    }
    return -1;
  }

  int ReadFrom(int64_t offset, void* bytes, unsigned length, unsigned* count) override {
    if (Seek(offset, 0, nullptr) != 0) {
      if (count != nullptr) {
        *count = 0;
      }
      return -1;
    }
    return Read(bytes, length, count);
  }

  int GetSize(int64_t* size) override {
    *size = int64_t(size_);
    return 0;
  }

private:
  std::vector<uint8_t> data_;
  uint64_t size_;
  int64_t pos_ = 0;
};
