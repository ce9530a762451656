/*
 * Reads values out of a length-counted text as a scanf-style format directs, and stores them
 * through the caller's pointer arguments. The four public functions settle the lengths and the
 * argument list and hand over to one template, which serves 8-bit and 16-bit text with the same
 * code. Its main loop walks the format and sends each conversion to a helper; the helpers share
 * the input position and the argument list, so fields must be handled strictly in format order.
 * The first mismatch ends the scan, and the result is the number of fields stored up to then: 0,
 * not a negative value, for empty input.
 */
#include "qel/QelScan.h"

#include <bitset>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qel/QelVaArgs.h"

namespace {

// The size given before a conversion letter. It decides the type of the pointer taken from the
// argument list, so format and arguments must agree.
enum class ScanSize { kNone, kH, kHH, kL, kLL, kI64, kI32 };

// Bound on the decimal exponent of floating input: far beyond the range of a double, so results
// are unchanged, while "1e999999999" costs a few hundred steps rather than a billion.
constexpr int kMaxExponent = 1000;
constexpr int kScanMaxWidth = 0x7FFFFFFF;

using Args = qel_detail::VaArgs;

// Tab to carriage return and the blank, independent of locale; a no-break space (0xA0) ends no
// field.
inline bool IsSpace(unsigned int c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
inline bool IsDigit(unsigned int c) { return c >= '0' && c <= '9'; }

// The 99 for a non-digit is above every base in use, so the caller's single test "d >= base" ends
// the number both at a foreign character and at a digit too large, such as 8 in octal.
inline int DigitValue(unsigned int c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return 99;
}

// Tells whether an 'I' before c is a size or itself the conversion. Zero is excluded first because
// strchr would find the terminator of the list and report a match.
inline bool TakesSize(unsigned int c) {
  return c && std::strchr("duDUoOxXiIpPeEfgGnNsScC[", static_cast<int>(c)) != nullptr;
}

// State of one scan: a Scanner is built for one call and Run once. U is the unit of both input and
// format.
template <class U>
class Scanner {
 public:
  static constexpr bool kWide = sizeof(U) == 2;

  // A null input or a negative length counts as empty text, so that only tests against inLen_ are
  // needed later.
  Scanner(const U* in, int inLen, va_list ap) : in_(in), inLen_(in ? (inLen > 0 ? inLen : 0) : 0), args_(ap) {}

  int Run(const U* fmt, int fmtLen) {
    int fi = 0;
    while (fi < fmtLen) {
      unsigned int c = static_cast<unsigned int>(fmt[fi]);
      if (IsSpace(c)) {
        // Any run of white space in the format matches any run in the input, including none.
        SkipSpace();
        while (fi < fmtLen && IsSpace(static_cast<unsigned int>(fmt[fi]))) ++fi;
        if (fi == fmtLen) return assigned_;
        continue;
      }
      if (c != '%') {
        if (pos_ < inLen_ && static_cast<unsigned int>(in_[pos_]) == c) {
          ++pos_;
          ++fi;
          continue;
        }
        return assigned_;
      }
      ++fi;
      if (fi >= fmtLen) return assigned_;
      bool suppress = false;
      if (fmt[fi] == '*') {
        suppress = true;
        ++fi;
      }
      bool hasWidth = false;
      int width = 0;
      while (fi < fmtLen && IsDigit(static_cast<unsigned int>(fmt[fi]))) {
        hasWidth = true;
        int d = static_cast<int>(fmt[fi] - '0');
        // Saturates instead of overflowing: once at the maximum, the width stays there however
        // many digits follow.
        width = width > (kScanMaxWidth - d) / 10 ? kScanMaxWidth : width * 10 + d;
        ++fi;
      }
      if (hasWidth && width == 0) return assigned_;
      ScanSize size = ReadSize(fmt, fmtLen, &fi);
      if (fi >= fmtLen) return assigned_;
      unsigned int type = static_cast<unsigned int>(fmt[fi++]);

      // The character, set and position conversions see white space as it stands; the others start
      // at the next visible character.
      if (type != 'c' && type != 'C' && type != '[' && type != 'n' && type != 'N') SkipSpace();
      // Position conversions still work at the end of the input: "%d%n" on "12" stores 12 and then
      // 2. For the rest, this test guarantees one readable unit, which ScanChar and the default
      // case rely on.
      if (type != 'n' && type != 'N' && pos_ >= inLen_) return assigned_;
      int end = inLen_;
      // The sum is formed in 64 bits because a saturated width plus the position would overflow an
      // int. The end stays within the input.
      if (hasWidth && static_cast<int64_t>(pos_) + width < inLen_) end = pos_ + width;

      bool ok = true;
      switch (type) {
        case 'c':
        case 'C':
          // Takes a single character whatever the width, since the field end is not passed on.
          ScanChar(type, size, suppress);
          break;
        case 'd': case 'u': case 'D': case 'U':
          ok = ScanInteger(end, 10, false, false, size, suppress);
          break;
        case 'o': case 'O':
          ok = ScanInteger(end, 8, false, false, size, suppress);
          break;
        case 'x': case 'X':
          ok = ScanInteger(end, 16, true, false, size, suppress);
          break;
        case 'i': case 'I':
          ok = ScanInteger(end, 10, false, true, size, suppress);
          break;
        case 'p': case 'P':
          // The size from the format is replaced, so the argument must point to a 64-bit integer.
          ok = ScanInteger(end, 16, true, false, ScanSize::kI64, suppress);
          break;
        case 'e': case 'E': case 'f': case 'g': case 'G':
          ok = ScanFloat(end, size, suppress);
          break;
        case 's': case 'S': {
          int start = pos_;
          while (pos_ < end && !IsSpace(static_cast<unsigned int>(in_[pos_]))) ++pos_;
          ok = pos_ > start;
          if (ok && !suppress) StoreText(type, size, in_ + start, pos_ - start);
          break;
        }
        case '[': {
          // One bit for each value a unit can have, so testing an input unit can never be out of
          // range.
          std::bitset<kWide ? 65536 : 256> set;
          bool negate = false;
          if (!ReadScanSet(fmt, fmtLen, &fi, &set, &negate)) return assigned_;
          int start = pos_;
          while (pos_ < end && set.test(static_cast<size_t>(in_[pos_])) != negate) ++pos_;
          ok = pos_ > start;
          if (ok && !suppress) StoreText('s', size, in_ + start, pos_ - start);
          break;
        }
        case 'n': case 'N':
          if (!suppress) StoreInteger(static_cast<uint64_t>(pos_), size);
          break;
        default:
          // Any other letter, '%' included, must appear in the input itself. It takes no argument
          // and is not counted.
          if (static_cast<unsigned int>(in_[pos_]) != type) return assigned_;
          ++pos_;
          continue;
      }
      // Fields stored before the failing one keep their values and stay in the count.
      if (!ok) return assigned_;
      if (!suppress && type != 'n' && type != 'N') ++assigned_;  // 'n' is not counted
    }
    return assigned_;
  }

 private:
  void SkipSpace() {
    while (pos_ < inLen_ && IsSpace(static_cast<unsigned int>(in_[pos_]))) ++pos_;
  }

  // Reads size modifiers until something else comes, leaving *fi on the conversion letter. A later
  // modifier replaces an earlier one, except that a doubled 'h' or 'l' gives the 8-bit or the long
  // long size.
  static ScanSize ReadSize(const U* fmt, int fmtLen, int* fi) {
    ScanSize size = ScanSize::kNone;
    auto at = [&](int k) -> unsigned int {
      // Positions past the end read as 0, which matches no modifier, so looking ahead needs no
      // further length checks.
      return *fi + k < fmtLen ? static_cast<unsigned int>(fmt[*fi + k]) : 0u;
    };
    for (;;) {
      unsigned int c = at(0);
      if (c == 'h') {
        size = size == ScanSize::kH ? ScanSize::kHH : ScanSize::kH;
        ++*fi;
      } else if (c == 'l') {
        size = size == ScanSize::kL ? ScanSize::kLL : ScanSize::kL;
        ++*fi;
      } else if (c == 'L') {
        size = ScanSize::kL;
        ++*fi;
      } else if (c == 'I' && at(1) == '6' && at(2) == '4') {
        size = ScanSize::kI64;
        *fi += 3;
      } else if (c == 'I' && at(1) == '3' && at(2) == '2') {
        size = ScanSize::kI32;
        *fi += 3;
      } else if (c == 'I' && TakesSize(at(1))) {
        size = ScanSize::kI64;  // a plain 'I' is 64-bit
        ++*fi;
      } else {
        return size;
      }
    }
  }

  // Reads "[...]" after the '['; false when the format ends before the closing ']'.
  template <class Set>
  static bool ReadScanSet(const U* fmt, int fmtLen, int* fi, Set* set, bool* negate) {
    int i = *fi;
    if (i < fmtLen && fmt[i] == '^') {
      *negate = true;
      ++i;
    }
    // A ']' in first place, also after '^', is a member and does not close the set: "[]a]" holds
    // ']' and 'a'.
    bool first = true;
    long prev = -1;  // the last single member, which may open a range
    for (;;) {
      if (i >= fmtLen) return false;
      unsigned int c = static_cast<unsigned int>(fmt[i]);
      if (c == ']' && !first) {
        ++i;
        break;
      }
      // A '-' is a range only between two members; in first place, before the closing ']' or right
      // after a range it stands for itself. "a-c-e" gives a, b, c, '-' and e.
      if (c == '-' && !first && prev >= 0 && i + 1 < fmtLen && fmt[i + 1] != ']') {
        unsigned int to = static_cast<unsigned int>(fmt[i + 1]);
        // The ends may come in either order: "z-a" equals "a-z".
        unsigned int lo = static_cast<unsigned int>(prev) < to ? static_cast<unsigned int>(prev) : to;
        unsigned int hi = static_cast<unsigned int>(prev) < to ? to : static_cast<unsigned int>(prev);
        for (unsigned int m = lo; m <= hi && m < set->size(); ++m) set->set(m);
        i += 2;
        prev = -1;
      } else {
        if (c < set->size()) set->set(c);
        prev = static_cast<long>(c);
        ++i;
      }
      first = false;
    }
    *fi = i;
    return true;
  }

  // Needs at least one unit of input, which Run has checked. The position moves on even when the
  // store is suppressed.
  void ScanChar(unsigned int type, ScanSize size, bool suppress) {
    if constexpr (kWide) {
      QelChar16 u = static_cast<QelChar16>(in_[pos_++]);
      if (!suppress) *va_arg(args_.ap, QelChar16*) = u;
    } else {
      // Wide output from 8-bit text decodes a whole UTF-8 sequence, so the position may advance by
      // several bytes.
      if (type == 'C' || size == ScanSize::kL) {
        unsigned int cp;
        pos_ += QelUtf8Decode(reinterpret_cast<const unsigned char*>(in_) + pos_, inLen_ - pos_, &cp);
        if (!suppress) *va_arg(args_.ap, QelChar16*) = static_cast<QelChar16>(cp & 0xFFFF);
      } else {
        char b = static_cast<char>(in_[pos_++]);
        if (!suppress) *va_arg(args_.ap, char*) = b;
      }
    }
  }

  // The "0x" prefix is taken when the field holds it and at least one character after it.
  bool HexPrefixAt(int p, int end) const {
    return end - p >= 3 && in_[p] == '0' && (in_[p + 1] == 'x' || in_[p + 1] == 'X');
  }

  // Works on a local position and commits it only on success, so a field without digits, such as
  // "-" or "0xg", consumes nothing.
  bool ScanInteger(int end, int base, bool hexPrefix, bool autoBase, ScanSize size, bool suppress) {
    int p = pos_;
    bool negative = false;
    if (p < end && (in_[p] == '-' || in_[p] == '+')) {
      negative = in_[p] == '-';
      ++p;
    }
    if (autoBase) {
      if (HexPrefixAt(p, end)) {
        base = 16;
        p += 2;
      } else if (p < end && in_[p] == '0') {
        // The leading 0 is not skipped: it counts as a digit, which lets a plain "0" succeed.
        // "089" reads as 0 and leaves "89".
        base = 8;
      }
    } else if (hexPrefix && HexPrefixAt(p, end)) {
      p += 2;
    }
    uint64_t v = 0;  // unsigned, so that overlong input wraps instead of overflowing
    int digits = 0;
    while (p < end) {
      int d = DigitValue(static_cast<unsigned int>(in_[p]));
      if (d >= base) break;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      ++digits;
      ++p;
    }
    if (digits == 0) return false;
    pos_ = p;
    // Negation modulo 2^64 gives the two's complement pattern, so "-1" stores all bits set at each
    // size, for unsigned conversions too.
    if (negative) v = 0 - v;
    if (!suppress) StoreInteger(v, size);
    return true;
  }

  // Narrower sizes keep the low bits: "300" with 'hh' stores 44. An 'l' always writes 64 bits, so
  // its argument must point to an integer of that width.
  void StoreInteger(uint64_t v, ScanSize size) {
    switch (size) {
      case ScanSize::kL: case ScanSize::kLL: case ScanSize::kI64:
        *va_arg(args_.ap, int64_t*) = static_cast<int64_t>(v);
        break;
      case ScanSize::kH:
        *va_arg(args_.ap, short*) = static_cast<short>(v);
        break;
      case ScanSize::kHH:
        *va_arg(args_.ap, signed char*) = static_cast<signed char>(v);
        break;
      default:
        *va_arg(args_.ap, int*) = static_cast<int>(v);
        break;
    }
  }

  // Collects up to 15 significant digits as a whole number in value and the power of ten in
  // exponent, then scales. "1.5e3" becomes 15 with exponent -1 + 3 = 2, hence 1500. Text such as
  // "inf" has no digits and fails.
  bool ScanFloat(int end, ScanSize size, bool suppress) {
    int p = pos_;
    bool negative = false;
    if (p < end && (in_[p] == '-' || in_[p] == '+')) {
      negative = in_[p] == '-';
      ++p;
    }
    double value = 0;
    int digits = 0;
    int significant = 0;
    int64_t exponent = 0;
    // Leading zeros prove that a number is there but must not use up the 15 significant places.
    while (p < end && in_[p] == '0') {
      ++p;
      ++digits;
    }
    while (p < end && IsDigit(static_cast<unsigned int>(in_[p]))) {
      if (significant < 15) {
        value = value * 10 + static_cast<int>(in_[p] - '0');
        ++significant;
      } else {
        // Integer digits past the fifteenth lose their value but still count as a power of ten;
        // fraction digits past it are simply passed over.
        ++exponent;
      }
      ++digits;
      ++p;
    }
    if (p < end && in_[p] == '.') {
      ++p;
      while (p < end && IsDigit(static_cast<unsigned int>(in_[p]))) {
        int d = static_cast<int>(in_[p] - '0');
        // Zeros right after the point only shift the scale: "0.05" ends as 5 with exponent -2.
        if (significant == 0 && d == 0) {
          --exponent;
        } else if (significant < 15) {
          value = value * 10 + d;
          ++significant;
          --exponent;
        }
        ++digits;
        ++p;
      }
    }
    if (digits == 0) return false;
    if (p < end && (in_[p] == 'e' || in_[p] == 'E')) {
      // Looks ahead with q, so that an 'e' without digits after it stays in the input: "1e+x"
      // reads 1 and leaves "e+x".
      int q = p + 1;
      bool expNegative = false;
      if (q < end && (in_[q] == '-' || in_[q] == '+')) {
        expNegative = in_[q] == '-';
        ++q;
      }
      if (q < end && IsDigit(static_cast<unsigned int>(in_[q]))) {
        int64_t e = 0;
        while (q < end && IsDigit(static_cast<unsigned int>(in_[q]))) {
          // The cap stops e from overflowing, while the loop goes on to consume all the exponent's
          // digits.
          if (e < 100000) e = e * 10 + static_cast<int>(in_[q] - '0');
          ++q;
        }
        exponent += expNegative ? -e : e;
        p = q;
      }
    }
    // Clamped only after the written exponent and the digit shifts are added, so a long run of
    // zeros and a large exponent can cancel out.
    if (exponent > kMaxExponent) exponent = kMaxExponent;
    if (exponent < -kMaxExponent) exponent = -kMaxExponent;
    for (int64_t k = 0; k < exponent && std::isfinite(value) && value != 0; ++k) value *= 10.0;
    for (int64_t k = 0; k > exponent && value != 0; --k) value *= 0.1;
    if (negative) value = -value;
    pos_ = p;
    if (!suppress) {
      // 'l', 'll', 'L' and the 64-bit sizes need a pointer to double; any other size writes a
      // float.
      if (size == ScanSize::kL || size == ScanSize::kLL || size == ScanSize::kI64) {
        *va_arg(args_.ap, double*) = value;
      } else {
        // Beyond the range of a float the value becomes an infinity (a plain conversion would be
        // undefined there).
        float f = std::fabs(value) > FLT_MAX && std::isfinite(value)
                      ? (value < 0 ? -HUGE_VALF : HUGE_VALF)
                      : static_cast<float>(value);
        *va_arg(args_.ap, float*) = f;
      }
    }
    return true;
  }

  // 's' (and '['): a zero-terminated string; 'S': a string object.
  void StoreText(unsigned int type, ScanSize size, const U* token, int n) {
    if constexpr (!kWide) {
      const auto* t = reinterpret_cast<const unsigned char*>(token);
      bool wide = size == ScanSize::kL;
      if (type == 'S') {
        if (wide) qel_detail::ScanStore(va_arg(args_.ap, QelStr16*), t, n);
        else qel_detail::ScanStore(va_arg(args_.ap, QelStr8*), t, n);
      } else if (wide) {
        // Room for n + 1 units is enough for valid text, as UTF-8 never needs more 16-bit units
        // than it has bytes.
        QelUtf8ToUtf16(t, n, va_arg(args_.ap, QelChar16*), n + 1);
      } else {
        char* dst = va_arg(args_.ap, char*);
        std::memcpy(dst, t, static_cast<size_t>(n));
        dst[n] = 0;
      }
    } else {
      bool narrow = size == ScanSize::kH || size == ScanSize::kHH;
      if (type == 'S') {
        if (narrow) qel_detail::ScanStore(va_arg(args_.ap, QelStr8*), token, n);
        else qel_detail::ScanStore(va_arg(args_.ap, QelStr16*), token, n);
      } else if (narrow) {
        // One 16-bit unit becomes at most three bytes of UTF-8 (a surrogate pair takes four for
        // two units), plus the terminator.
        QelUtf16ToUtf8(token, n, va_arg(args_.ap, unsigned char*), 3 * n + 1);
      } else {
        QelChar16* dst = va_arg(args_.ap, QelChar16*);
        std::memcpy(dst, token, static_cast<size_t>(n) * sizeof(QelChar16));
        dst[n] = 0;
      }
    }
  }

  const U* in_;
  int inLen_;
  int pos_ = 0;
  int assigned_ = 0;
  // Advanced by each store, so a suppressed conversion must not touch it, or the later fields
  // would go to the wrong pointers.
  Args args_;
};

}  // namespace

// The lengths are counted, so neither text needs a terminator. A null or empty format stores
// nothing and gives 0.
int QelVScanfA(const unsigned char* in, int inLen, const unsigned char* fmt, int fmtLen, va_list args) {
  if (!fmt || fmtLen < 1) return 0;
  return Scanner<unsigned char>(in, inLen, args).Run(fmt, fmtLen);
}

int QelVScanfW(const QelChar16* in, int inLen, const QelChar16* fmt, int fmtLen, va_list args) {
  if (!fmt || fmtLen < 1) return 0;
  return Scanner<QelChar16>(in, inLen, args).Run(fmt, fmtLen);
}

// Both texts must be zero-terminated, since their lengths are measured here.
int QelSscanf(const char* in, const char* fmt, ...) {
  if (!in || !fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = QelVScanfA(reinterpret_cast<const unsigned char*>(in), static_cast<int>(std::strlen(in)),
                     reinterpret_cast<const unsigned char*>(fmt), static_cast<int>(std::strlen(fmt)), ap);
  va_end(ap);
  return r;
}

int QelSwcanf(const QelChar16* in, const QelChar16* fmt, ...) {
  if (!in || !fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = QelVScanfW(in, QelWcslen(in), fmt, QelWcslen(fmt), ap);
  va_end(ap);
  return r;
}
