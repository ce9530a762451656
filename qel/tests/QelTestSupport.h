// What the library's tests share: byte views of text and descriptors, and sample data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/QelStr16.h"
#include "qel/QelStr8.h"

namespace qeltest {

inline const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// The bytes (units) a descriptor holds.
inline std::string Content(const QelDesC8& d) {
  return d.Ptr() ? std::string(reinterpret_cast<const char*>(d.Ptr()), static_cast<size_t>(d.Length()))
                 : std::string();
}
inline std::u16string Content(const QelDesC16& d) {
  return d.Ptr() ? std::u16string(d.Ptr(), static_cast<size_t>(d.Length())) : std::u16string();
}

// n pseudo-random bytes from a seed.
inline std::vector<unsigned char> Sample(size_t n, uint32_t seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = static_cast<unsigned char>(seed >> 24);
  }
  return v;
}

}  // namespace qeltest
