// The tagged binary encoding at byte level: field heads, type codes, big-endian numbers and the
// narrowing of integers. Both stream families build on these helpers and nothing else, so any other
// codec of the same format (the crash reporter's, the channel's packets) can share them.
//
// Head: tag < 15 is one byte (tag << 4) | type; a larger tag is 0xF0 | type followed by the tag.
// Integers go out in the smallest signed width that holds them; 0 is a bare head of type Zero.
#pragma once

#include <cstdint>
#include <cstring>

namespace uvex::wire {

enum Type : uint8_t {
  kInt8 = 0,
  kInt16 = 1,
  kInt32 = 2,
  kInt64 = 3,
  kFloat = 4,
  kDouble = 5,
  kString1 = 6,    // 1-byte length
  kString4 = 7,    // 4-byte length
  kMap = 8,
  kList = 9,
  kStructBegin = 10,
  kStructEnd = 11,
  kZero = 12,
  kSimpleList = 13,  // byte array: element head 0x00, length, raw bytes
};

inline constexpr int kMaxType = 13;
// Largest head: two bytes. Largest integer field: head plus 8 payload bytes.
inline constexpr size_t kMaxHeadSize = 2;
inline constexpr size_t kMaxIntFieldSize = kMaxHeadSize + 8;
// The structure end is always written with tag 0.
inline constexpr uint8_t kStructEndByte = 0x0B;

inline constexpr size_t headSize(uint32_t tag) { return tag < 15 ? 1 : 2; }

// Writes a head at p; returns the bytes written (1 or 2).
inline size_t putHead(uint8_t* p, uint8_t tag, uint8_t type) {
  if (tag < 15) {
    p[0] = uint8_t(tag << 4 | (type & 0x0F));
    return 1;
  }
  p[0] = uint8_t(0xF0 | (type & 0x0F));
  p[1] = tag;
  return 2;
}

struct Head {
  uint8_t type = 0;
  uint8_t tag = 0;
  uint8_t size = 0;  // 1 or 2 bytes
};

// Decodes the head at p with `available` bytes; false when the bytes end inside the head.
inline bool parseHead(const uint8_t* p, size_t available, Head& h) {
  if (available < 1) return false;
  h.type = p[0] & 0x0F;
  uint8_t high = p[0] >> 4;
  if (high != 0x0F) {
    h.tag = high;
    h.size = 1;
    return true;
  }
  if (available < 2) return false;
  h.tag = p[1];
  h.size = 2;
  return true;
}

inline void store16(uint8_t* p, uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void store32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline uint64_t doubleBits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
inline float bitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline double bitsDouble(uint64_t u) {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// The type an integer is written with.
inline constexpr uint8_t intType(int64_t v) {
  if (v == 0) return kZero;
  if (v >= -128 && v <= 127) return kInt8;
  if (v >= -32768 && v <= 32767) return kInt16;
  if (v >= INT32_MIN && v <= INT32_MAX) return kInt32;
  return kInt64;
}

// Writes an integer field (head and narrowed payload) at p, which must have kMaxIntFieldSize bytes;
// returns the bytes written.
inline size_t putIntField(uint8_t* p, int64_t v, uint8_t tag) {
  uint8_t type = intType(v);
  size_t n = putHead(p, tag, type);
  switch (type) {
    case kInt8: p[n] = uint8_t(v); return n + 1;
    case kInt16: store16(p + n, uint16_t(v)); return n + 2;
    case kInt32: store32(p + n, uint32_t(v)); return n + 4;
    case kInt64: store64(p + n, uint64_t(v)); return n + 8;
    default: return n;  // zero
  }
}

// The payload size of a fixed-width numeric type, or -1 for other types.
inline constexpr int fixedPayloadSize(uint8_t type) {
  switch (type) {
    case kInt8: return 1;
    case kInt16: return 2;
    case kInt32: case kFloat: return 4;
    case kInt64: case kDouble: return 8;
    case kZero: return 0;
    default: return -1;
  }
}

// Reads a signed integer payload of type 0-3 (sign-extended) or Zero; p must hold the payload.
inline int64_t loadInt(const uint8_t* p, uint8_t type) {
  switch (type) {
    case kInt8: return int8_t(p[0]);
    case kInt16: return int16_t(load16(p));
    case kInt32: return int32_t(load32(p));
    case kInt64: return int64_t(load64(p));
    default: return 0;
  }
}

// How many elements a reader may reserve for a count it read from the data: never more memory than
// the bytes that remain (every element takes at least one of them), so a hostile count costs
// nothing up front.
inline size_t reserveCount(int64_t count, size_t remaining, size_t elementSize) {
  if (count <= 0 || elementSize == 0) return 0;
  size_t byBytes = remaining / elementSize;
  return uint64_t(count) < byBytes ? size_t(count) : byBytes;
}

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const uint8_t* p, size_t n);

}  // namespace uvex::wire
