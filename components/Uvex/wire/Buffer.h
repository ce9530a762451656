// Byte buffers under the templated streams: a growable writer buffer and a bounds-checked reader
// over bytes owned by the caller.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "components/Uvex/wire/VellException.h"

namespace uvex {

// A growable byte buffer (pointer, length used, capacity). Growth is geometric: reserve(n) on a
// buffer smaller than n moves the used bytes into a new buffer of 2n bytes.
class BufferWriter {
 public:
  BufferWriter() = default;
  explicit BufferWriter(size_t initialCapacity) { reserve(initialCapacity); }
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;
  BufferWriter(BufferWriter&& o) noexcept : buf_(o.buf_), len_(o.len_), cap_(o.cap_) {
    o.buf_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  ~BufferWriter() { std::free(buf_); }

  void reserve(size_t n) {
    if (cap_ >= n) return;
    if (n > SIZE_MAX / 2) throw std::bad_alloc();
    size_t newCap = 2 * n;
    auto* p = static_cast<uint8_t*>(std::malloc(newCap));
    if (!p) throw std::bad_alloc();
    if (len_) std::memcpy(p, buf_, len_);
    std::free(buf_);
    buf_ = p;
    cap_ = newCap;
  }
  // Makes room for n more bytes and returns where they go; commit(n) afterwards.
  uint8_t* tail(size_t n) {
    if (n > SIZE_MAX - len_) throw std::bad_alloc();
    reserve(len_ + n);
    return buf_ + len_;
  }
  void commit(size_t n) { len_ += n; }
  void append(const void* p, size_t n) {
    if (n == 0) return;
    std::memcpy(tail(n), p, n);
    len_ += n;
  }
  void clear() { len_ = 0; }

  const uint8_t* getBuffer() const { return buf_; }
  size_t getLength() const { return len_; }
  size_t getCapacity() const { return cap_; }
  std::vector<uint8_t> toVector() const { return std::vector<uint8_t>(buf_, buf_ + len_); }

 private:
  uint8_t* buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// Pointer, length and cursor over bytes owned by the caller. Every access is checked against the
// length without overflow and throws VellDecodeException when it would pass the end.
class BufferReader {
 public:
  BufferReader() = default;
  BufferReader(const void* data, size_t length) : buf_(static_cast<const uint8_t*>(data)), len_(length) {}
  explicit BufferReader(const std::vector<uint8_t>& data) : BufferReader(data.data(), data.size()) {}

  // Copies length bytes starting offset bytes after the cursor; the cursor stays.
  void peekBuf(void* dst, size_t length, size_t offset = 0) const {
    std::memcpy(dst, peek(length, offset), length);
  }
  // The address of length readable bytes offset bytes after the cursor.
  const uint8_t* peek(size_t length, size_t offset = 0) const {
    size_t left = len_ - cur_;
    if (offset > left || length > left - offset)
      throwDecode("buffer overflow when peekBuf, over %u.", unsigned(len_));
    return buf_ + cur_ + offset;
  }
  void readBuf(void* dst, size_t length) {
    peekBuf(dst, length);
    cur_ += length;
  }
  void skip(size_t length) {
    peek(0, length);
    cur_ += length;
  }
  size_t remaining() const { return len_ - cur_; }
  bool atEnd() const { return cur_ >= len_; }

  const uint8_t* getBuffer() const { return buf_; }
  size_t getLength() const { return len_; }
  size_t getCursor() const { return cur_; }

 private:
  const uint8_t* buf_ = nullptr;
  size_t len_ = 0;
  size_t cur_ = 0;
};

}  // namespace uvex
