// Helpers shared by the SM library's sources; not part of its interface.
#pragma once

#include "channel/SM/ZULBuffer.h"

#include <cstddef>
#include <cstdint>

namespace zul {

// Appends `n` bytes (none when `bytes` is null: the room is zero-filled) and the trailing zero byte.
int bufferAppend(t_buf* buffer, const void* bytes, size_t n);

// Gives the value of one hex digit, or -1.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Zero-filled scratch memory from the library's allocator, wiped on release.
class Scratch {
public:
    explicit Scratch(size_t n);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // False when memory was short (a zero-length scratch is always fine).
    bool ok() const { return n_ == 0 || p_ != nullptr; }
    unsigned char* data() { return p_; }
    size_t size() const { return n_; }

private:
    unsigned char* p_ = nullptr;
    size_t n_ = 0;
};

// Constant-time comparison of two byte strings of equal length; true when they are equal.
bool equalConstTime(const unsigned char* a, const unsigned char* b, size_t n);

inline void storeBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t loadBE32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace zul
