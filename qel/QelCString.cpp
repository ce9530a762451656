/*
 * Measures, copies, compares and searches zero-terminated byte strings without locale tables. The
 * comparers walk both strings together, stop at the first difference or common end, and return a
 * difference whose sign gives the order. Folding touches ASCII letters alone, but _QelStricmp
 * folds down while QelCStrincmp folds up, so '_' sorts before letters in the first and after them
 * in the second. Room in a destination is the caller's duty.
 */
#include "qel/QelCString.h"

#include <cstring>

namespace {
inline unsigned char LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline unsigned char UpperAscii(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
// A byte sign-extended and taken as a 16-bit value.
inline int Wide16(char c) {
  // The signed char step gives the same result whether plain char is signed or not: byte 0xE9
  // becomes 0xFFE9 (65513), while 'a' stays 97.
  return static_cast<int>(static_cast<unsigned short>(static_cast<short>(static_cast<signed char>(c))));
}
}  // namespace

int _QelStrlen(const char* s) {
  if (!s) return 0;
  return static_cast<int>(std::strlen(s));
}

int _QelStrcmp(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return Wide16(*a) - Wide16(*b);
}

char* _QelStrcpy(char* dst, const char* src) {
  char* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

char* _QelStrncpy(char* dst, const void* src, int n) {
  // memmove allows the ranges to overlap. dst needs n + 1 bytes, and n <= 0 yields an empty
  // string.
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n));
  dst[n > 0 ? n : 0] = 0;
  return dst;
}

int _QelStrncmp(const unsigned char* a, const char* b, int n) {
  const auto* ub = reinterpret_cast<const unsigned char*>(b);
  for (int i = 0; i < n; ++i) {
    if (a[i] != ub[i]) return static_cast<int>(a[i]) - static_cast<int>(ub[i]);
    // The bytes are equal here, so a zero in a ends b as well.
    if (a[i] == 0) return 0;
  }
  return 0;
}

int _QelStricmp(const unsigned char* a, const unsigned char* b) {
  if (a == b) return 0;
  for (;; ++a, ++b) {
    const unsigned char x = LowerAscii(*a);
    const unsigned char y = LowerAscii(*b);
    if (x != y || x == 0) return static_cast<int>(x) - static_cast<int>(y);
  }
}

int _QelStrnicmp(const unsigned char* a, const unsigned char* b, int n) {
  if (n == 0 || a == b) return 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char x = LowerAscii(a[i]);
    const unsigned char y = LowerAscii(b[i]);
    if (x != y || x == 0) return static_cast<int>(x) - static_cast<int>(y);
  }
  return 0;
}

char* _QelStrstr(const char* s, const char* t) {
  if (*t == 0) return const_cast<char*>(s);
  for (; *s != 0; ++s) {
    const char* a = s;
    const char* b = t;
    while (*a != 0 && *a == *b) {
      ++a;
      ++b;
    }
    if (*b == 0) return const_cast<char*>(s);
  }
  return nullptr;
}

int QelCStrincmp(const char* s, const unsigned char* t, int len) {
  const auto* us = reinterpret_cast<const unsigned char*>(s);
  if (us == t || len == 0) return 0;
  if (len == -1) len = _QelStrlen(reinterpret_cast<const char*>(t));
  for (int i = 0; i < len; ++i) {
    const unsigned char x = UpperAscii(us[i]);
    const unsigned char y = UpperAscii(t[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    if (x == 0) return 0;  // both end here, before len
  }
  // After len matching non-zero bytes, us[len] is still inside s or on its terminator: "abcd"
  // against 3 bytes of "abc" gives 1.
  return us[len] != 0 ? 1 : 0;
}
