/*
 * These static helpers fold ASCII case, compare, copy, search and convert text, and keep no state
 * between calls. Most of the case, copy and search functions are thin wrappers: mapInPlace,
 * compareFolded, copyUnits and findFolded hold the loops and their null and length checks. For
 * UTF-8, UTF8SequenceLength picks the byte count from the lead byte and UTF8ToUTF32 decodes that
 * many bytes. UTF8ToUTF16 and UTF8ToUTF16Length walk the input with the same two calls, so a
 * change to one walk must be made in the other for their unit counts to agree.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/crt/CUtilCrt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
T lowerAscii(T c) {
  // A signed char from 0x80 up is negative and so falls outside both bounds; it comes back
  // unchanged.
  return (c >= T('A') && c <= T('Z')) ? T(c + ('a' - 'A')) : c;
}

template <typename T>
T upperAscii(T c) {
  return (c >= T('a') && c <= T('z')) ? T(c - ('a' - 'A')) : c;
}

// True means only that the arguments were usable: an empty string also gives true.
template <typename T, typename F>
bool mapInPlace(T* s, unsigned n, F f) {
  if (s == nullptr || n == 0) {
    return false;
  }
  // The bound is tested before s[i] is read, so a buffer of n elements without a NUL is not
  // overrun.
  for (unsigned i = 0; i < n && s[i] != 0; ++i) {
    s[i] = f(s[i]);
  }
  return true;
}

const char* findFolded(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr) {
    return nullptr;
  }
  if (*needle == '\0') {
    return haystack;
  }
  const size_t needleLen = std::strlen(needle);
  const char first = lowerAscii(*needle);
  for (const char* p = haystack; *p != '\0'; ++p) {
    if (lowerAscii(*p) != first) {
      continue;
    }
    // The first character has already matched, so a needle of one character skips the loop and is
    // found at once.
    size_t i = 1;
    while (i < needleLen && p[i] != '\0' && lowerAscii(p[i]) == lowerAscii(needle[i])) {
      ++i;
    }
    // This test must come before the one for the haystack's end, because a match that finishes
    // exactly at the end also leaves p[i] at the NUL.
    if (i == needleLen) {
      return p;
    }
    if (p[i] == '\0') {
      return nullptr;  // the rest of the haystack is shorter than the needle
    }
  }
  return nullptr;
}

}  // namespace

int ZJTolower(int c) {
  // Folding happens on the whole int, before the cut: 'A' gives 0x61, but 0x141 is no letter,
  // stays as it is and is cut to 0x41. -1 gives 255.
  return lowerAscii(c) & 0xFF;
}

char CUtilCrt::StrLower(char c) { return lowerAscii(c); }
char CUtilCrt::StrUpper(char c) { return upperAscii(c); }

bool CUtilCrt::StrLower(char* s, unsigned n) { return mapInPlace(s, n, lowerAscii<char>); }
bool CUtilCrt::StrUpper(char* s, unsigned n) { return mapInPlace(s, n, upperAscii<char>); }
bool CUtilCrt::WcsLower(uint16_t* s, unsigned n) { return mapInPlace(s, n, lowerAscii<uint16_t>); }
bool CUtilCrt::WcsUpper(uint16_t* s, unsigned n) { return mapInPlace(s, n, upperAscii<uint16_t>); }

int CUtilCrt::MemICmp(const void* a, const void* b, unsigned n) {
  if (a == nullptr || b == nullptr || n == 0) {
    return 0;
  }
  const auto* pa = static_cast<const unsigned char*>(a);
  const auto* pb = static_cast<const unsigned char*>(b);
  for (unsigned i = 0; i < n; ++i) {
    // Bytes are unsigned here, unlike in StrICmp: 0xC3 against 'a' gives 195 - 97 = 98, where
    // StrICmp gives -61 - 97 = -158.
    const unsigned char ca = lowerAscii(pa[i]);
    const unsigned char cb = lowerAscii(pb[i]);
    if (ca != cb) {
      return int(ca) - int(cb);
    }
  }
  return 0;
}

namespace {

template <typename T>
int compareFolded(const T* a, const T* b, unsigned n) {
  if (a == nullptr || b == nullptr || n == 0) {
    return 0;
  }
  for (unsigned i = 0; i < n; ++i) {
    const T ca = lowerAscii(a[i]);
    const T cb = lowerAscii(b[i]);
    if (ca != cb) {
      return int(ca) - int(cb);
    }
    // The two characters are equal at this point, so one test covers both strings. When only one
    // string ends, its NUL differs from the other character and the function has already returned.
    if (ca == 0) {
      break;  // both ended
    }
  }
  return 0;
}

}  // namespace

int CUtilCrt::StrICmp(const char* a, const char* b, unsigned n) {
  // Plain char is signed here, so bytes from 0x80 up compare below ASCII, as the signed rule wants.
  return compareFolded(reinterpret_cast<const signed char*>(a), reinterpret_cast<const signed char*>(b), n);
}

int CUtilCrt::WcsICmp(const wchar_t* a, const wchar_t* b, unsigned n) {
  if (a == nullptr || b == nullptr || n == 0) {
    return 0;
  }
  for (unsigned i = 0; i < n; ++i) {
    const wchar_t ca = lowerAscii(a[i]);
    const wchar_t cb = lowerAscii(b[i]);
    if (ca != cb) {
      return ca < cb ? -1 : 1;  // a difference of two 32-bit values does not fit an int
    }
    if (ca == 0) {
      break;
    }
  }
  return 0;
}

size_t CUtilCrt::WcsLen(const uint16_t* s) {
  if (s == nullptr) {
    return 0;
  }
  size_t n = 0;
  while (s[n] != 0) {
    ++n;
  }
  return n;
}

unsigned CUtilCrt::StrCount(const char* s, char c) {
  if (s == nullptr) {
    return 0;
  }
  unsigned count = 0;
  for (; *s != '\0'; ++s) {
    if (*s == c) {
      ++count;
    }
  }
  return count;
}

char* CUtilCrt::StrCopy(char* dst, size_t n, const char* src) {
  if (dst == nullptr || src == nullptr) {
    return dst;
  }
  const size_t len = std::strlen(src);
  // Strictly less leaves room for the NUL: four characters need n of at least 5. The returned
  // pointer is dst either way, so it does not tell whether a copy took place.
  if (len < n) {
    std::memcpy(dst, src, len + 1);
  }
  return dst;
}

bool CUtilCrt::StrCopy(char* dst, size_t n, const wchar_t* src) {
  if (dst == nullptr || src == nullptr || n == 0) {
    return false;
  }
  dst[n - 1] = '\0';
  size_t i = 0;
  for (; i + 1 < n && src[i] != 0; ++i) {
    // Only the low byte is looked at: 0x141 comes out as 'A', 0xE9 and a tab as '?'.
    const unsigned low = unsigned(src[i]) & 0xFF;
    dst[i] = (low >= 0x20 && low < 0x7F) ? char(low) : '?';
  }
  dst[i] = '\0';
  return true;
}

bool CUtilCrt::StrCopy(wchar_t* dst, size_t n, const char* src) {
  if (dst == nullptr || src == nullptr || n == 0) {
    return false;
  }
  size_t i = 0;
  for (; i + 1 < n && src[i] != '\0'; ++i) {
    // Going through signed char extends the sign: byte 0xE9 becomes 0xFFFFFFE9, and in
    // CharToWChar, with its 16-bit units, 0xFFE9.
    dst[i] = wchar_t(static_cast<signed char>(src[i]));
  }
  dst[i] = 0;
  return true;
}

bool CUtilCrt::CharToWChar(const char* src, uint16_t* dst, unsigned n) {
  if (dst == nullptr || src == nullptr || n == 0) {
    return false;
  }
  unsigned i = 0;
  for (; i + 1 < n && src[i] != '\0'; ++i) {
    dst[i] = uint16_t(int16_t(static_cast<signed char>(src[i])));
  }
  dst[i] = 0;
  return true;
}

namespace {

// Copies up to n - 1 units and then ends the text, so a long src is cut and n == 1 gives an empty
// string. Bad arguments give null rather than dst, which is how callers can tell.
template <typename D, typename S, typename F>
D* copyUnits(D* dst, size_t n, const S* src, F convert) {
  if (dst == nullptr || src == nullptr || n == 0) {
    return nullptr;
  }
  size_t i = 0;
  for (; i + 1 < n && src[i] != 0; ++i) {
    dst[i] = convert(src[i]);
  }
  dst[i] = 0;
  return dst;
}

}  // namespace

uint16_t* CUtilCrt::WcsCopy(uint16_t* dst, size_t n, const uint16_t* src) {
  return copyUnits(dst, n, src, [](uint16_t c) { return c; });
}

wchar_t* CUtilCrt::WcsCopy2(wchar_t* dst, size_t n, const uint16_t* src) {
  // Each unit is widened by itself, so a surrogate pair stays two elements.
  return copyUnits(dst, n, src, [](uint16_t c) { return wchar_t(c); });
}

uint16_t* CUtilCrt::WcsCopy3(uint16_t* dst, size_t n, const wchar_t* src) {
  // Only the low 16 bits are kept: 0x1F600 becomes 0xF600, not a surrogate pair.
  return copyUnits(dst, n, src, [](wchar_t c) { return uint16_t(uint32_t(c) & 0xFFFF); });
}

char* CUtilCrt::StrCatString(char* dst, size_t n, const char* src, size_t m) {
  if (dst == nullptr || src == nullptr) {
    return dst;
  }
  // The search for the NUL is bounded by n, so an unterminated dst is not read past its end.
  const size_t have = strnlen(dst, n);
  if (have >= n) {
    return dst;  // dst is not a terminated string inside its own buffer
  }
  // "All ones" asks for the whole of src; it still has to fit, since nothing else guards dst.
  const size_t add = (m == size_t(-1)) ? std::strlen(src) : strnlen(src, m);
  // With an explicit m the room is judged by m, not by the real length of src: n = 8, dst "abc",
  // src "x" and m = 5 need 3 + 5 + 1 = 9, so nothing is appended.
  const size_t budget = (m == size_t(-1)) ? add : m;
  // Testing the budget against n first keeps the sum from wrapping for a huge m. Since add never
  // exceeds budget, the copy below fits with its NUL.
  if (budget > n || have + budget + 1 > n) {
    return dst;
  }
  std::memcpy(dst + have, src, add);
  dst[have + add] = '\0';
  return dst;
}

char* CUtilCrt::StrStrI(const char* haystack, const char* needle) {
  return const_cast<char*>(findFolded(haystack, needle));
}

char* CUtilCrt::StrIStr(const char* haystack, const char* needle) {
  return const_cast<char*>(findFolded(haystack, needle));
}

int CUtilCrt::Print(const char* /*format*/, ...) {
  return 1;
}

int CUtilCrt::Snprintf(char* buf, size_t n, const char* format, ...) {
  if (buf == nullptr || format == nullptr) {
    return 0;
  }
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The result is the length the full text needs, so a value of n or more means the text was cut;
  // a negative value is a formatting error.
  const int r = std::vsnprintf(buf, n, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  return r;
}

unsigned CUtilCrt::UTF8SequenceLength(unsigned char lead) {
  // The high nibble decides: 0xC3 gives 0xC and two bytes, 0xE2 gives 0xE and three, 0xF0 gives
  // 0xF and four. The result is at least 1, so the loops over the input keep moving.
  const unsigned high = lead >> 4;
  if (high < 0xC) {
    return 1;  // ASCII and stray continuation bytes
  }
  if (high < 0xE) {
    return 2;
  }
  if (high == 0xE) {
    return 3;
  }
  return 4;
}

// The caller must have k readable bytes at p; both converters compare k with the remaining input
// first.
int CUtilCrt::UTF8ToUTF32(const char* p, unsigned k) {
  if (p == nullptr || k == 0) {
    return 0;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  switch (k) {
    case 1:
      return static_cast<signed char>(b[0]);
    case 2:
      // Lead and continuation bytes give up their payload bits: C3 A9 becomes 0x03 << 6 | 0x29 =
      // 0xE9.
      return int((b[0] & 0x1Fu) << 6 | (b[1] & 0x3Fu));
    case 3:
      return int((b[0] & 0x0Fu) << 12 | (b[1] & 0x3Fu) << 6 | (b[2] & 0x3Fu));
    case 4:
      return int((b[0] & 0x07u) << 18 | (b[1] & 0x3Fu) << 12 | (b[2] & 0x3Fu) << 6 | (b[3] & 0x3Fu));
    default:
      return 0xFFFF;
  }
}

bool CUtilCrt::UTF8ToUTF16(const char* src, unsigned len, uint16_t* dst, unsigned count) {
  if (src == nullptr || dst == nullptr || len == 0 || count == 0) {
    return false;
  }
  unsigned in = 0;
  unsigned out = 0;
  while (in < len) {
    const unsigned k = UTF8SequenceLength(static_cast<unsigned char>(src[in]));
    if (k > len - in) {
      return false;  // the last sequence is cut off: never read past the input
    }
    const int c = UTF8ToUTF32(src + in, k);
    in += k;
    if (out >= count) {
      return false;
    }
    // A single byte from 0x80 up decodes to a negative value and takes this branch too: 0x80 gives
    // -128 and is stored as 0xFF80.
    if (c <= 0xFFFF) {
      dst[out++] = uint16_t(c);
    } else {
      // Values above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose top
      // bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
      dst[out++] = uint16_t(0xD800 + ((unsigned(c) - 0x10000u) >> 10));
      if (out < count) {
        dst[out++] = uint16_t(0xDC00 | (unsigned(c) & 0x3FF));
      }
    }
  }
  // The NUL needs a slot of its own: "abc" fails with count 3 and passes with 4. After a false
  // result dst may hold converted units without a NUL.
  if (out < count) {
    dst[out] = 0;
    return true;
  }
  return false;
}

// A buffer for UTF8ToUTF16 needs this many units plus one for the NUL. Test for 0xFFFFFFFF before
// adding that one, or the sum wraps to 0.
unsigned CUtilCrt::UTF8ToUTF16Length(const char* src, unsigned len) {
  if (src == nullptr || len == 0) {
    return 0;
  }
  unsigned in = 0;
  unsigned units = 0;
  while (in < len) {
    const unsigned k = UTF8SequenceLength(static_cast<unsigned char>(src[in]));
    if (k > len - in) {
      return 0xFFFFFFFFu;
    }
    units += UTF8ToUTF32(src + in, k) <= 0xFFFF ? 1 : 2;
    in += k;
  }
  return units;
}

int CUtilCrt::StrToHex(const char* data, uint8_t* out, int len) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (data == nullptr || out == nullptr) {
    return 1;
  }
  // out must hold 2 * len bytes; 0x4F is written as '4' then 'F'.
  for (int i = 0; i < len; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = uint8_t(kDigits[b >> 4]);
    out[2 * i + 1] = uint8_t(kDigits[b & 0xF]);
  }
  return 1;
}

int CUtilCrt::HexToStr(std::string& out, const uint8_t* data, int len) {
  static const char kDigits[] = "0123456789abcdef";
  out.clear();
  if (data == nullptr || len <= 0) {
    return 1;
  }
  // The string gets its full size first because the loop writes by index.
  out.resize(size_t(len) * 2);
  for (int i = 0; i < len; ++i) {
    out[2 * size_t(i)] = kDigits[data[i] >> 4];
    out[2 * size_t(i) + 1] = kDigits[data[i] & 0xF];
  }
  return 1;
}

bool CUtilCrt::SplitStr(const std::string& s, char sep, std::vector<std::string>& pieces) {
  if (s.empty()) {
    return false;
  }
  size_t begin = 0;
  for (;;) {
    const size_t at = s.find(sep, begin);
    // After a trailing separator begin equals s.size(), which yields a last empty piece: "a,,b,"
    // gives "a", "", "b" and "". Pieces already in the vector are kept.
    if (at == std::string::npos) {
      pieces.emplace_back(s, begin);
      return true;
    }
    pieces.emplace_back(s, begin, at - begin);
    begin = at + 1;
  }
}

bool CUtilCrt::StrToUVal(const std::string& s, int base, unsigned* out) {
  // Base 0 is refused, so strtoul never guesses the base from a prefix. True means the arguments
  // were usable: "12ab" in base 10 stores 12, and text without digits stores 0.
  if (s.empty() || base == 0 || out == nullptr) {
    return false;
  }
  *out = unsigned(std::strtoul(s.c_str(), nullptr, base));
  return true;
}
