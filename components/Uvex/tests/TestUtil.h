/*
 * Converts between hex text and bytes, so that tests can write encoded messages and compare output
 * as readable strings, and cuts the failed condition out of an exception reason.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uvextest {

// "00 01 16" -> bytes (spaces ignored).
inline std::vector<uint8_t> bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs. A digit left without a partner at the
  // end is dropped.
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // Skips whatever is not a hex digit, even between the two digits of a byte.
    if (v < 0) continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

// The condition inside "assert(...)" of an exception reason (the reason itself when it has none).
inline std::string conditionOf(const std::string& reason) {
  auto a = reason.find("assert(");
  // Searching from the end keeps parentheses inside the condition; the 7 below is the length of
  // "assert(".
  auto b = reason.rfind(") fail!");
  if (a == std::string::npos || b == std::string::npos) return reason;
  return reason.substr(a + 7, b - a - 7);
}

}  // namespace uvextest
