/*
 * Formats printf-style text into 8-bit or 16-bit units, with its own conversion of doubles. Engine
 * walks the format through a state table, gathers flags, width, precision and size in a Conv, then
 * fetches the matching argument and writes it, padded, to a sink. Doubles first become a bare
 * digit string, which is laid out in e or f form in a local buffer. The counting functions run the
 * same engine without a destination, so a count holds for a later print only with the same format
 * and arguments.
 */
#include "qel/QelFormat.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qel/QelTextSink.h"
#include "qel/QelVaArgs.h"

using qel_detail::TextSink;

// ---------------------------------------------------------------------------------------------
// Floating-point routines
// ---------------------------------------------------------------------------------------------

namespace {

// Values below 1e34 keep at most this many digit positions.
constexpr int kClassicPositions = 34;

int ClampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Produces digits without sign or point, to be read as 0.digits times 10^decExp, and returns how
// many there are. n counts all digits in eMode, otherwise those after the point: 12.5 with n = 1
// gives "125" and decExp 2.
int QelPrintfCvt(double value, int n, int* decExp, int* sign, char* buf, int eMode) {
  n = ClampInt(n, 0, 32);
  *sign = value < 0 ? 1 : 0;
  *decExp = 0;
  buf[0] = 0;
  // Infinities and NaN give no digits; QelCfltcvt writes them as words before getting here.
  if (!std::isfinite(value)) return 0;
  value = std::fabs(value);

  double intPart;
  double frac = std::modf(value, &intPart);
  int len = 0;
  int exp = 0;
  if (intPart != 0) {
    // Integer digits from the right: divide by ten and read the digit off the fraction.
    char rev[KQelCvtBufSize];
    int t = 0;
    while (intPart != 0 && t < 320) {
      double q;
      double fj = std::modf(intPart / 10, &q);
      intPart = q;
      // The added 0.03 keeps a fraction slightly below its digit from being cut to the digit
      // before: 7 / 10 leaves about 0.7, which becomes 7.3 and then 7.
      int d = static_cast<int>((fj + 0.03) * 10);
      rev[t++] = static_cast<char>('0' + ClampInt(d, 0, 9));
    }
    // The digits were collected last first, so they are turned round here.
    for (int i = 0; i < t; ++i) buf[i] = rev[t - 1 - i];
    len = t;
    exp = t;
  } else if (frac > 0) {
    double fj;
    // Skips zeros after the point so that the first digit kept is significant: 0.05 becomes 0.5
    // with exp -1. A value of zero never enters this loop, which could not end for it.
    while ((fj = frac * 10) < 1) {
      frac = fj;
      --exp;
    }
  }
  *decExp = exp;

  int wanted = n + (eMode ? 0 : exp);
  // The value lies too far below the last wanted place even to round up, as with 0.0005 at two
  // decimals; FForm then prints plain zeros.
  if (wanted < 0) {
    buf[0] = 0;
    return 0;
  }
  auto nextFractionDigit = [&frac]() {
    double d;
    frac = std::modf(frac * 10, &d);
    return static_cast<char>('0' + ClampInt(static_cast<int>(d), 0, 9));
  };
  if (exp < kClassicPositions && wanted >= kClassicPositions) {
    // More positions than the work buffer keeps: 33 digits, not rounded.
    while (len < kClassicPositions - 1) buf[len++] = nextFractionDigit();
    buf[kClassicPositions - 1] = 0;
    return kClassicPositions - 1;
  }
  // One digit beyond those wanted, then round half-up on it.
  while (len <= wanted) buf[len++] = nextFractionDigit();
  int end = wanted;
  int p = wanted;
  // In eMode a large integer part may hold more digits than wanted; the first surplus one then
  // decides the rounding.
  buf[p] = static_cast<char>(buf[p] + 5);
  while (buf[p] > '9') {
    // Carries run leftwards. For 9.96 with one decimal, "996" turns into zeros up to the front.
    buf[p] = '0';
    if (p > 0) {
      --p;
      buf[p] = static_cast<char>(buf[p] + 1);
    } else {
      // A carry out of the first digit makes the number ten times larger. Without eMode the string
      // also grows by a digit, so 9.96 ends as "100" with decExp 2, printed 10.0; in eMode the
      // digit count stays fixed.
      buf[0] = '1';
      ++*decExp;
      if (!eMode) {
        if (end > 0) buf[end] = '0';
        ++end;
      }
    }
  }
  buf[end] = 0;
  return end;
}

namespace {

// Appends the e-form of the digit string.
int EForm(char* out, const char* digits, int nDigits, int exponent, int precision, char letter) {
  int k = 0;
  out[k++] = nDigits > 0 ? digits[0] : '0';
  if (precision > 0) {
    out[k++] = '.';
    // Missing digits become zeros, so exactly precision decimals are written.
    for (int i = 1; i <= precision; ++i) out[k++] = i < nDigits ? digits[i] : '0';
  }
  out[k++] = letter;
  out[k++] = exponent < 0 ? '-' : '+';
  int mag = exponent < 0 ? -exponent : exponent;
  // The exponent takes three digits, which is enough for a double: 5 prints as e+005.
  out[k++] = static_cast<char>('0' + (mag / 100) % 10);
  out[k++] = static_cast<char>('0' + (mag / 10) % 10);
  out[k++] = static_cast<char>('0' + mag % 10);
  out[k] = 0;
  return k;
}

// Lays out three cases: no digits, a value below 1 that needs zeros after the point, and a value
// with integer digits.
int FForm(char* out, const char* digits, int nDigits, int decExp, int precision) {
  int k = 0;
  if (nDigits == 0) {
    out[k++] = '0';
    if (precision >= 1) {
      out[k++] = '.';
      for (int i = 0; i < precision; ++i) out[k++] = '0';
    }
  } else if (decExp <= 0) {
    out[k++] = '0';
    out[k++] = '.';
    int written = 0;
    // A decExp of -1 puts one zero before the digits, so "70" at three decimals prints 0.070.
    for (int i = 0; i < -decExp && written < precision; ++i, ++written) out[k++] = '0';
    for (int i = 0; i < nDigits && written < precision; ++i, ++written) out[k++] = digits[i];
    for (; written < precision; ++written) out[k++] = '0';
  } else {
    // Integer places beyond the digits supplied are filled with zeros, which keeps the magnitude
    // right.
    for (int i = 0; i < decExp; ++i) out[k++] = i < nDigits ? digits[i] : '0';
    if (precision > 0) {
      out[k++] = '.';
      for (int i = 0; i < precision; ++i) {
        int at = decExp + i;
        out[k++] = at < nDigits ? digits[at] : '0';
      }
    }
  }
  out[k] = 0;
  return k;
}

}  // namespace

// Writes the text and returns its length, 0 for an unknown type. buf must hold the longest f form:
// a sign, 309 integer digits, the point, 32 decimals and the terminator.
int QelCfltcvt(double value, char* buf, int type, int precision) {
  precision = ClampInt(precision, 0, 32);
  bool upper = type == 'E' || type == 'G';
  char* out = buf;
  buf[0] = 0;
  if (type != 'e' && type != 'E' && type != 'f' && type != 'g' && type != 'G') return 0;
  if (std::isnan(value)) {
    std::strcpy(buf, upper ? "NAN" : "nan");
    return 3;
  }
  if (std::isinf(value)) {
    const char* t = upper ? "INF" : "inf";
    if (value < 0) *out++ = '-';
    std::strcpy(out, t);
    return static_cast<int>(out - buf) + 3;
  }
  char digits[KQelCvtBufSize];
  int decExp = 0;
  int sign = 0;
  int k = 0;
  if (type == 'g' || type == 'G') {
    if (precision == 0) precision = 1;
    // This pass only finds the exponent after rounding; the digits are produced again by the call
    // chosen below.
    QelPrintfCvt(value, precision, &decExp, &sign, digits, 1);
    int x = decExp;
    // decExp is one above the usual decimal exponent, so these limits are the C rule of -4 up to
    // precision. At precision 6, 1234.5 has x = 4 and takes f with two decimals, while 999999.5
    // rounds up to x = 7 and takes e.
    if (x < -3 || x > precision) return QelCfltcvt(value, buf, upper ? 'E' : 'e', precision - 1);
    return QelCfltcvt(value, buf, 'f', precision - x);
  }
  if (type == 'e' || type == 'E') {
    int nd = QelPrintfCvt(value, precision + 1, &decExp, &sign, digits, 1);
    if (sign) out[k++] = '-';
    // Zero has decExp 0, which would otherwise print as e-001.
    int exponent = value == 0 ? 0 : decExp - 1;
    k += EForm(out + k, digits, nd, exponent, precision, upper ? 'E' : 'e');
    return k;
  }
  int nd = QelPrintfCvt(value, precision, &decExp, &sign, digits, 0);
  // The sign is kept even when all digits round away: -0.001 at two decimals prints -0.00.
  if (sign) out[k++] = '-';
  k += FForm(out + k, digits, nd, decExp, precision);
  return k;
}

// Puts a point before the exponent, or at the end when there is none: "5e+003" becomes "5.e+003".
// The buffer needs one spare character.
void QelForcdecpt(char* buf) {
  if (std::strchr(buf, '.')) return;
  const char* start = buf[0] == '-' ? buf + 1 : buf;
  if (*start < '0' || *start > '9') return;  // "inf", "nan"
  char* at = buf;
  while (*at && *at != 'e' && *at != 'E') ++at;
  std::memmove(at + 1, at, std::strlen(at) + 1);
  *at = '.';
}

// Drops the zeros that end the fraction, and the point when nothing follows it: "1.500e+003"
// becomes "1.5e+003" and "2.000" becomes "2". Text without a point is left alone, so the zeros of
// "100" survive.
void QelCropzeros(char* buf) {
  char* point = std::strchr(buf, '.');
  if (!point) return;
  char* end = point + 1;
  while (*end >= '0' && *end <= '9') ++end;  // end of the fraction: exponent letter or terminator
  char* cut = end;
  while (cut > point + 1 && cut[-1] == '0') --cut;
  if (cut == point + 1) cut = point;
  std::memmove(cut, end, std::strlen(end) + 1);
}

// ---------------------------------------------------------------------------------------------
// The output engine
// ---------------------------------------------------------------------------------------------

namespace {

// Character classes of the format characters 0x20-0x7A; every other character is class 0.
enum Cls : unsigned char { kOther, kPercent, kDot, kStar, kZero, kDigit, kFlag, kSize, kType };

// '0' has a class of its own because it is a flag before the width and a digit within it. 'F'
// counts as a size, so "%Ff" prints like "%f".
constexpr unsigned char ClassOf(unsigned int c) {
  switch (c) {
    case '%': return kPercent;
    case '.': return kDot;
    case '*': return kStar;
    case '0': return kZero;
    case ' ': case '#': case '+': case '-': return kFlag;
    case 'F': case 'I': case 'L': case 'N': case 'h': case 'l': case 'w': return kSize;
    case 'C': case 'E': case 'G': case 'S': case 'U': case 'X': case 'c': case 'd': case 'e':
    case 'f': case 'g': case 'i': case 'o': case 'p': case 's': case 'u': case 'x':
      return kType;
    default:
      return (c >= '1' && c <= '9') ? kDigit : kOther;
  }
}

// The values are the column numbers of kNext, as those of Cls are its rows, so reordering either
// breaks the table. "%-08.3f" passes through states 1, 2, 2, 3, 4, 5 and 7. After a type,
// characters are handled as in normal text.
enum State : unsigned char { kNormal, kPercentS, kFlagS, kWidthS, kDotS, kPrecS, kSizeS, kTypeS, kInvalid };

// kNext[class][state]
constexpr unsigned char kNext[9][9] = {
    /* other   */ {0, 8, 8, 8, 8, 8, 8, 0, 0},
    /* percent */ {1, 0, 8, 8, 8, 8, 8, 1, 0},
    /* dot     */ {0, 4, 4, 4, 8, 8, 8, 0, 0},
    /* star    */ {0, 3, 3, 8, 5, 8, 8, 0, 0},
    /* zero    */ {0, 2, 2, 3, 5, 5, 8, 0, 0},
    /* digit   */ {0, 3, 3, 3, 5, 5, 8, 0, 0},
    /* flag    */ {0, 2, 2, 8, 8, 8, 8, 0, 0},
    /* size    */ {0, 6, 6, 6, 6, 6, 6, 0, 0},
    /* type    */ {0, 7, 7, 7, 7, 7, 7, 0, 0},
};

enum class Size { kNone, kH, kHH, kL, kLL, kW, kI64, kI32 };

constexpr int kMaxField = 0x7FFFFFFF;
// Widths saturate far above what an int result can report, so that an absurd width gives -1
// rather than a wrong length.
constexpr int64_t kMaxWidth = int64_t{1} << 40;

// Describes one conversion and is reset at each '%'. A prec of -1 means none was given, which
// differs from 0.
struct Conv {
  bool blank = false, hash = false, plus = false, zero = false, minus = false;
  int64_t width = 0;
  int prec = -1;
  Size size = Size::kNone;
};

using Args = qel_detail::VaArgs;

// Tests before multiplying so that nothing overflows: 214748364 followed by 7 gives exactly the
// maximum, and followed by 8 it saturates.
int SaturatingDigit(int v, int digit) {
  if (v > (kMaxField - digit) / 10) return kMaxField;
  return v * 10 + digit;
}

int64_t SaturatingWidth(int64_t v, int digit) {
  if (v > (kMaxWidth - digit) / 10) return kMaxWidth;
  return v * 10 + digit;
}

template <class U>
class Engine {
 public:
  static constexpr bool kWide = sizeof(U) == 2;

  Engine(U* dst, int room, va_list ap) : out_(dst, room), args_(ap) {}

  // Returns what the sink reports, or -1 at the first character the table refuses; output put
  // before that point is not taken back.
  int Run(const U* fmt, int fmtLen) {
    if (!fmt || fmtLen <= 0) return out_.Finish();
    unsigned state = kNormal;
    Conv conv;
    for (int i = 0; i < fmtLen; ++i) {
      unsigned int c = static_cast<unsigned int>(fmt[i]);
      unsigned cls = (c >= 0x20 && c <= 0x7A) ? ClassOf(c) : static_cast<unsigned>(kOther);
      state = kNext[cls][state];
      switch (state) {
        case kNormal:
          out_.Put(static_cast<U>(c));
          break;
        case kPercentS:
          // Flags and sizes must not leak from the previous conversion. For "%%" the second '%'
          // leads back to normal text and is written once.
          conv = Conv();
          break;
        case kFlagS:
          if (c == ' ') conv.blank = true;
          else if (c == '#') conv.hash = true;
          else if (c == '+') conv.plus = true;
          else if (c == '0') conv.zero = true;
          else if (c == '-') conv.minus = true;
          break;
        case kWidthS:
          if (c == '*') {
            int64_t w = va_arg(args_.ap, int);
            // A negative width argument means left-justified. It is held in 64 bits, so the
            // smallest int can be negated.
            if (w < 0) {
              conv.minus = true;
              w = -w;
            }
            conv.width = w;
          } else {
            conv.width = SaturatingWidth(conv.width, static_cast<int>(c - '0'));
          }
          break;
        case kDotS:
          // A point without digits means precision 0, so "%.f" prints no decimals.
          conv.prec = 0;
          break;
        case kPrecS:
          if (c == '*') {
            int p = va_arg(args_.ap, int);
            // A negative precision argument counts as none given.
            conv.prec = p < -1 ? -1 : p;
          } else {
            conv.prec = SaturatingDigit(conv.prec < 0 ? 0 : conv.prec, static_cast<int>(c - '0'));
          }
          break;
        case kSizeS:
          // Dropping back to normal text abandons the conversion: "%Iz" prints "Iz".
          if (!ReadSize(fmt, fmtLen, &i, &conv)) state = kNormal;
          break;
        case kTypeS:
          Convert(c, conv);
          break;
        default:
          return -1;
      }
    }
    return out_.Finish();
  }

 private:
  // Applies a size character; false when an 'I' turned out to be ordinary text.
  bool ReadSize(const U* fmt, int fmtLen, int* i, Conv* conv) {
    unsigned int c = static_cast<unsigned int>(fmt[*i]);
    // Looking past the end yields 0, which matches none of the tests, so fmt needs no terminator.
    auto at = [&](int k) -> unsigned int {
      return *i + k < fmtLen ? static_cast<unsigned int>(fmt[*i + k]) : 0u;
    };
    switch (c) {
      case 'h':
        conv->size = conv->size == Size::kH ? Size::kHH : Size::kH;
        return true;
      case 'l':
        conv->size = conv->size == Size::kL ? Size::kLL : Size::kL;
        return true;
      case 'w':
        conv->size = Size::kW;
        return true;
      case 'I': {
        unsigned int n1 = at(1), n2 = at(2);
        // i ends on the last digit and the loop in Run steps past it, so the type character comes
        // next.
        if (n1 == '6' && n2 == '4') {
          conv->size = Size::kI64;
          *i += 2;
          return true;
        }
        if (n1 == '3' && n2 == '2') {
          conv->size = Size::kI32;
          *i += 2;
          return true;
        }
        // The letter is only looked at here; Run reads it next as the type, so "%Id" takes a
        // 64-bit argument.
        if (n1 == 'd' || n1 == 'i' || n1 == 'o' || n1 == 'u' || n1 == 'x' || n1 == 'X') {
          conv->size = Size::kI64;
          return true;
        }
        out_.Put(static_cast<U>('I'));
        return false;
      }
      default:  // 'F', 'L', 'N'
        return true;
    }
  }

  // Decides whether the argument is 16-bit text. In the 16-bit engine it is, unless h says
  // otherwise, and c and C ignore even that. In the 8-bit engine C and U are 16-bit unless h is
  // given, while c and s need l or w. A wrong answer would read the argument at the wrong width.
  bool Text16(const Conv& s, unsigned int type) const {
    bool h = s.size == Size::kH || s.size == Size::kHH;
    bool lw = s.size == Size::kL || s.size == Size::kLL || s.size == Size::kW;
    if (kWide) {
      if (type == 'c' || type == 'C') return true;
      return !h;
    }
    if (type == 'C' || type == 'U') return !h;
    return lw;
  }

  void Convert(unsigned int type, const Conv& s) {
    switch (type) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
        ConvertInteger(type, s);
        break;
      case 'e': case 'E': case 'f': case 'g': case 'G':
        ConvertFloat(type, s);
        break;
      case 'c': case 'C': {
        // Characters arrive as int through the variable arguments, so the mask cuts them to one
        // unit. A zero character is written like any other.
        int v = va_arg(args_.ap, int);
        if (Text16(s, type)) {
          QelChar16 u = static_cast<QelChar16>(v & 0xFFFF);
          EmitText16(&u, 1, s);
        } else {
          unsigned char b = static_cast<unsigned char>(v & 0xFF);
          EmitText8(&b, 1, s);
        }
        break;
      }
      case 's': case 'U': {
        if (Text16(s, type)) {
          const QelChar16* p = va_arg(args_.ap, const QelChar16*);
          // A null string writes nothing, not even the padding of its width, but its argument has
          // been consumed.
          if (!p) break;
          EmitText16(p, BoundedLen(p, s.prec), s);
        } else {
          const unsigned char* p = va_arg(args_.ap, const unsigned char*);
          if (!p) break;
          EmitText8(p, BoundedLen(p, s.prec), s);
        }
        break;
      }
      case 'S': {
        // S takes a pointer to a descriptor, not to characters. Its content is written in full, as
        // the precision is not applied.
        bool wide = kWide ? !(s.size == Size::kH || s.size == Size::kHH)
                          : (s.size == Size::kL || s.size == Size::kLL || s.size == Size::kW);
        if (wide) {
          const QelDesC16* d = va_arg(args_.ap, const QelDesC16*);
          if (!d) break;
          const QelChar16* p = nullptr;
          int n = 0;
          qel_detail::DescriptorContent(d, &p, &n);
          if (p) EmitText16(p, n, s);
        } else {
          const QelDesC8* d = va_arg(args_.ap, const QelDesC8*);
          if (!d) break;
          const unsigned char* p = nullptr;
          int n = 0;
          qel_detail::DescriptorContent(d, &p, &n);
          if (p) EmitText8(p, n, s);
        }
        break;
      }
      default:
        break;
    }
  }

  // Length of a zero-terminated string, stopping after prec units when a precision is given.
  template <class T>
  static int BoundedLen(const T* p, int prec) {
    // The precision is tested before the unit is read, so text without a terminator is fine when a
    // precision bounds it. It counts source units, not output units.
    int n = 0;
    if (prec < 0) {
      while (p[n]) ++n;
    } else {
      while (n < prec && p[n]) ++n;
    }
    return n;
  }

  // For number text and prefixes, which are plain ASCII and can be widened unit by unit. In the
  // 16-bit engine n must not exceed KQelCfltBufSize.
  void PutAscii(const char* p, int n) {
    if (n <= 0) return;
    if constexpr (kWide) {
      U tmp[KQelCfltBufSize];
      for (int i = 0; i < n; ++i) tmp[i] = static_cast<U>(static_cast<unsigned char>(p[i]));
      out_.PutPiece(tmp, n);
    } else {
      out_.PutPiece(reinterpret_cast<const U*>(p), n);
    }
  }

  // Writes prefix and body into the width: blanks, prefix, zeros, body, or left-justified.
  void Justify(const char* prefix, int prefixLen, int64_t bodyLen, bool zeroFill, const Conv& s,
               void (Engine::*body)(const void*, int), const void* bodyArg, int bodyArgLen) {
    // Zeros go between prefix and body so that the sign stays in front: "%+06d" with 42 has pad 6
    // - 1 - 2 = 3 and prints +00042. bodyLen must be the length in output units.
    int64_t pad = s.width - prefixLen - bodyLen;
    if (pad < 0) pad = 0;
    if (!s.minus && !zeroFill) out_.Fill(' ', pad);
    PutAscii(prefix, prefixLen);
    if (!s.minus && zeroFill) out_.Fill('0', pad);
    (this->*body)(bodyArg, bodyArgLen);
    if (s.minus) out_.Fill(' ', pad);
  }

  void BodyAscii(const void* p, int n) { PutAscii(static_cast<const char*>(p), n); }

  void ConvertInteger(unsigned int type, const Conv& s) {
    bool isSigned = type == 'd' || type == 'i';
    uint64_t mag = 0;
    bool negative = false;
    if (type == 'p') {
      // Pointers are always read at full width; a size prefix has no effect.
      mag = reinterpret_cast<uintptr_t>(va_arg(args_.ap, const void*));
    } else if (isSigned) {
      int64_t v;
      switch (s.size) {
        case Size::kHH: v = static_cast<signed char>(va_arg(args_.ap, int)); break;
        case Size::kH: v = static_cast<short>(va_arg(args_.ap, int)); break;
        case Size::kL: v = va_arg(args_.ap, long); break;
        case Size::kLL: case Size::kI64: v = va_arg(args_.ap, long long); break;
        // No size, w and I32 all read a plain int.
        default: v = va_arg(args_.ap, int); break;
      }
      negative = v < 0;
      // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude
      // has no signed form.
      mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
      switch (s.size) {
        case Size::kHH: mag = static_cast<unsigned char>(va_arg(args_.ap, unsigned int)); break;
        case Size::kH: mag = static_cast<unsigned short>(va_arg(args_.ap, unsigned int)); break;
        case Size::kL: mag = va_arg(args_.ap, unsigned long); break;
        case Size::kLL: case Size::kI64: mag = va_arg(args_.ap, unsigned long long); break;
        default: mag = va_arg(args_.ap, unsigned int); break;
      }
    }

    int prec = s.prec;
    bool zeroFill = s.zero;
    // Pointers always show 16 digits, whatever precision was given.
    if (type == 'p') prec = 16;
    if (prec < 0) {
      prec = 1;
    } else {
      // A precision switches the 0 flag off: "%08.3d" with 5 gives five blanks and 005.
      zeroFill = false;
      // The cap keeps the digits inside the 72-character buffers; a 64-bit number needs at most
      // 22, in octal.
      if (prec > 32) prec = 32;
    }
    unsigned base = type == 'o' ? 8 : (type == 'x' || type == 'X' || type == 'p') ? 16 : 10;
    const char* alphabet = (type == 'x') ? "0123456789abcdef" : "0123456789ABCDEF";

    char rev[72];
    int n = 0;
    // Zero yields no digits here. The padding to prec then writes one 0 by default, and nothing
    // for "%.0d".
    for (uint64_t v = mag; v != 0; v /= base) rev[n++] = alphabet[v % base];
    while (n < prec) rev[n++] = '0';
    if (type == 'o' && s.hash) rev[n++] = '0';
    char digits[72];
    for (int i = 0; i < n; ++i) digits[i] = rev[n - 1 - i];

    char prefix[2];
    int prefixLen = 0;
    if (isSigned) {
      if (negative) prefix[prefixLen++] = '-';
      else if (s.plus) prefix[prefixLen++] = '+';
      else if (s.blank) prefix[prefixLen++] = ' ';
    } else if ((type == 'x' || type == 'X' || type == 'p') && s.hash && mag != 0) {
      // Only a nonzero value gets the base prefix: "%#x" turns 255 into 0xff and 0 into 0.
      prefix[prefixLen++] = '0';
      prefix[prefixLen++] = type == 'x' ? 'x' : 'X';
    }
    Justify(prefix, prefixLen, n, zeroFill && !s.minus, s, &Engine::BodyAscii, digits, n);
  }

  // Converts to text first, then takes the sign off so that zero filling can go behind it.
  void ConvertFloat(unsigned int type, const Conv& s) {
    double v = va_arg(args_.ap, double);
    int prec = s.prec < 0 ? 6 : (s.prec > 32 ? 32 : s.prec);
    if ((type == 'g' || type == 'G') && prec == 0) prec = 1;
    char text[KQelCfltBufSize + 2];
    QelCfltcvt(v, text, static_cast<int>(type), prec);
    bool finite = std::isfinite(v);
    // The # flag keeps the point even without decimals: "%#.0f" with 3 prints "3.".
    if (s.hash && prec == 0 && finite) QelForcdecpt(text);
    // For g, QelCfltcvt pads to the full precision, so "1234.50" is cut to "1234.5" here unless #
    // asks for the zeros.
    if ((type == 'g' || type == 'G') && !s.hash) QelCropzeros(text);
    const char* body = text;
    bool negative = false;
    if (*body == '-') {
      negative = true;
      ++body;
    }
    char prefix[1];
    int prefixLen = 0;
    if (negative) prefix[prefixLen++] = '-';
    else if (s.plus) prefix[prefixLen++] = '+';
    else if (s.blank) prefix[prefixLen++] = ' ';
    int n = static_cast<int>(std::strlen(body));
    // Infinities and NaN are padded with blanks even under the 0 flag. A finite -3.14159 with
    // "%08.2f" prints -0003.14.
    Justify(prefix, prefixLen, n, s.zero && finite && !s.minus, s, &Engine::BodyAscii, body, n);
  }

  // ---- text ----
  // 8-bit text: native in A; in W each UTF-8 sequence becomes one unit (or a surrogate pair).
  void Body8(const void* p, int n) {
    const auto* t = static_cast<const unsigned char*>(p);
    if constexpr (!kWide) {
      out_.PutPiece(t, n);
    } else {
      ForEachUnit8(t, n, [this](const QelChar16* u, int k) { out_.PutPiece(u, k); });
    }
  }
  // 16-bit text: native in W; in A each code point becomes its UTF-8 sequence.
  void Body16(const void* p, int n) {
    const auto* t = static_cast<const QelChar16*>(p);
    if constexpr (kWide) {
      out_.PutPiece(t, n);
    } else {
      ForEachSeq16(t, n, [this](const unsigned char* b, int k) { out_.PutPiece(b, k); });
    }
  }

  // Serves both measuring and writing, so the padding and the text agree on the length. Progress
  // depends on QelUtf8Decode consuming at least one byte.
  template <class F>
  static void ForEachUnit8(const unsigned char* t, int n, F f) {
    int i = 0;
    while (i < n) {
      unsigned int cp;
      i += QelUtf8Decode(t + i, n - i, &cp);
      if (cp > 0xFFFF) {
        // Splits a code point above 0xFFFF into a surrogate pair: U+1F600 leaves 0xF600, giving
        // 0xD83D and 0xDE00.
        cp -= 0x10000;
        QelChar16 pair[2] = {static_cast<QelChar16>(0xD800 + (cp >> 10)),
                             static_cast<QelChar16>(0xDC00 + (cp & 0x3FF))};
        f(pair, 2);
      } else {
        // A decoded value in the surrogate range becomes U+FFFD, so no lone surrogate is written.
        QelChar16 u = static_cast<QelChar16>(cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
        f(&u, 1);
      }
    }
  }

  template <class F>
  static void ForEachSeq16(const QelChar16* t, int n, F f) {
    int i = 0;
    unsigned char seq[4];
    while (i < n) {
      unsigned int cp;
      i += QelUtf16Decode(t + i, n - i, &cp);
      // The encoder fills seq while the arguments are evaluated, so f finds the bytes ready. Four
      // bytes hold the longest sequence.
      f(seq, QelUtf8Encode(seq, cp));
    }
  }

  // Left padding is written before the text, so the output length has to be measured first. A
  // two-byte "é" is one 16-bit unit, and "%5s" puts four blanks before it. Text ignores the 0
  // flag.
  void EmitText8(const unsigned char* p, int n, const Conv& s) {
    int64_t len = n;
    if constexpr (kWide) {
      len = 0;
      ForEachUnit8(p, n, [&len](const QelChar16*, int k) { len += k; });
    }
    Justify(nullptr, 0, len, false, s, &Engine::Body8, p, n);
  }

  // The opposite case: one 16-bit unit such as U+20AC becomes three bytes in 8-bit output, and the
  // width counts those bytes.
  void EmitText16(const QelChar16* p, int n, const Conv& s) {
    int64_t len = n;
    if constexpr (!kWide) {
      len = 0;
      ForEachSeq16(p, n, [&len](const unsigned char*, int k) { len += k; });
    }
    Justify(nullptr, 0, len, false, s, &Engine::Body16, p, n);
  }

  TextSink<U> out_;
  Args args_;
};

}  // namespace

// A null format returns before a sink exists, so dst is untouched; an empty one still goes through
// Finish. The call uses up args, so a caller who needs them again must pass a copy.
int QelVfprintfA(unsigned char* dst, int room, const unsigned char* fmt, int fmtLen, va_list args) {
  if (!fmt) return 0;
  return Engine<unsigned char>(dst, room, args).Run(fmt, fmtLen);
}

int QelVfprintfW(QelChar16* dst, int room, const QelChar16* fmt, int fmtLen, va_list args) {
  if (!fmt) return 0;
  return Engine<QelChar16>(dst, room, args).Run(fmt, fmtLen);
}

// With no destination and no room the engine only counts, still reading every argument, so they
// must be valid here too.
int QelVfprintfCountLenA(const unsigned char* fmt, int fmtLen, va_list args) {
  if (!fmt || fmtLen <= 0) return 0;
  return Engine<unsigned char>(nullptr, 0, args).Run(fmt, fmtLen);
}

int QelVfprintfCountLenW(const QelChar16* fmt, int fmtLen, va_list args) {
  if (!fmt || fmtLen <= 0) return 0;
  return Engine<QelChar16>(nullptr, 0, args).Run(fmt, fmtLen);
}

// Unlike the functions taking fmtLen, this one needs a zero-terminated format.
int QelSnprintf(char* dst, int room, const char* fmt, ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = QelVfprintfA(reinterpret_cast<unsigned char*>(dst), room,
                       reinterpret_cast<const unsigned char*>(fmt),
                       static_cast<int>(std::strlen(fmt)), ap);
  va_end(ap);
  return r;
}

// Here "%s" expects 16-bit text and "%hs" 8-bit text, the reverse of the default in QelSnprintf.
int QelSwnprintf(QelChar16* dst, int room, const QelChar16* fmt, ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = QelVfprintfW(dst, room, fmt, QelWcslen(fmt), ap);
  va_end(ap);
  return r;
}

int QelSnprintfCountLen(const char* fmt, ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = QelVfprintfCountLenA(reinterpret_cast<const unsigned char*>(fmt),
                               static_cast<int>(std::strlen(fmt)), ap);
  va_end(ap);
  return r;
}

// Returns -1 for an invalid format, so check the result before sizing a buffer with it.
int QelSwnprintfCountLen(const QelChar16* fmt, ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = QelVfprintfCountLenW(fmt, QelWcslen(fmt), ap);
  va_end(ap);
  return r;
}
