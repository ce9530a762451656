// Portable string, character and conversion routines of the daemon's native scanning code.
//
// All operations are static. Case handling is ASCII only: 'A'..'Z' and 'a'..'z' change, every other
// value stays. Boolean results are 1 (true) or 0 (false). Wide strings come in two widths: 16-bit
// units (uint16_t) and the platform's 32-bit wchar_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

static_assert(sizeof(wchar_t) == 4, "the 32-bit wide-string routines assume a 32-bit wchar_t");

// The value lower-cased (ASCII), then cut to 0..255.
int ZJTolower(int c);

class CUtilCrt {
public:
  CUtilCrt() = default;
  ~CUtilCrt() = default;

  static char StrLower(char c);
  static char StrUpper(char c);
  // In place, up to n characters or the NUL; false for a null string or n == 0.
  static bool StrLower(char* s, unsigned n);
  static bool StrUpper(char* s, unsigned n);
  static bool WcsLower(uint16_t* s, unsigned n);
  static bool WcsUpper(uint16_t* s, unsigned n);

  // n bytes compared case folded, not stopping at NUL: the difference of the first unequal folded
  // bytes taken as unsigned, else 0 (also 0 for a null pointer or n == 0).
  static int MemICmp(const void* a, const void* b, unsigned n);
  // At most n characters, case folded, stopping when both strings end: the difference of the first
  // unequal folded characters taken as signed, else 0 (also 0 for a null pointer or n == 0).
  static int StrICmp(const char* a, const char* b, unsigned n);
  static int WcsICmp(const wchar_t* a, const wchar_t* b, unsigned n);

  static size_t WcsLen(const uint16_t* s);
  static unsigned StrCount(const char* s, char c);

  // Copies src with its NUL only when strlen(src) < n; otherwise dst is left as it was.
  static char* StrCopy(char* dst, size_t n, const char* src);
  // Narrows at most n-1 wide characters; a character whose low byte is not printable ASCII
  // becomes '?'. Always NUL-terminated; false for a null pointer or n == 0.
  static bool StrCopy(char* dst, size_t n, const wchar_t* src);
  // Widens at most n-1 bytes (each taken as signed); always ends with a wide NUL.
  static bool StrCopy(wchar_t* dst, size_t n, const char* src);
  static bool CharToWChar(const char* src, uint16_t* dst, unsigned n);
  static uint16_t* WcsCopy(uint16_t* dst, size_t n, const uint16_t* src);
  static wchar_t* WcsCopy2(wchar_t* dst, size_t n, const uint16_t* src);
  static uint16_t* WcsCopy3(uint16_t* dst, size_t n, const wchar_t* src);

  // Appends at most m bytes of src when strlen(dst) + m + 1 <= n, else nothing. With m equal to
  // all ones the whole of src is appended, but only when it fits in n as well.
  static char* StrCatString(char* dst, size_t n, const char* src, size_t m);

  // Case-folded substring search: the first match, the haystack itself for an empty needle, null
  // when not found or for a null argument.
  static char* StrStrI(const char* haystack, const char* needle);
  static char* StrIStr(const char* haystack, const char* needle);

  // The trace hook: writes nothing and answers 1.
  static int Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // snprintf semantics; 0 for a null buffer or format.
  static int Snprintf(char* buf, size_t n, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Decodes one UTF-8 sequence of k bytes (k == 1 gives the byte as signed); 0 for a null pointer
  // or k == 0, 0xFFFF for k > 4.
  static int UTF8ToUTF32(const char* p, unsigned k);
  // Converts len bytes into at most count 16-bit units followed by a NUL; false when the output is
  // too small (or a sequence runs past len).
  static bool UTF8ToUTF16(const char* src, unsigned len, uint16_t* dst, unsigned count);
  // Units that UTF8ToUTF16 produces (without the NUL), 0xFFFFFFFF when the last sequence runs past
  // len, 0 for a null pointer or len == 0.
  static unsigned UTF8ToUTF16Length(const char* src, unsigned len);
  // Length of the UTF-8 sequence that starts with this lead byte (1 to 4).
  static unsigned UTF8SequenceLength(unsigned char lead);

  // 2 * len upper-case hex digits, high nibble first, no NUL.
  static int StrToHex(const char* data, uint8_t* out, int len);
  // out = the bytes as lower-case hex digits, two per byte; empty for len <= 0.
  static int HexToStr(std::string& out, const uint8_t* data, int len);

  // Appends every piece between separators (empty pieces included); false for an empty s.
  static bool SplitStr(const std::string& s, char sep, std::vector<std::string>& pieces);
  // strtoul of s in base; false for an empty s, base 0 or a null out.
  static bool StrToUVal(const std::string& s, int base, unsigned* out);
};
