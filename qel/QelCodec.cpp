/*
 * Converts text between UTF-8 and UTF-16 and between raw bytes and Base64, URL and
 * quoted-printable forms. The converters share one shape: a null source gives 0, a negative length
 * means zero-terminated input, units go one by one or in pieces to a TextSink built on the
 * caller's buffer and room, and its Finish supplies the result. The UTF converters step through
 * their input with the single-character decoders, which consume at least one unit while input
 * remains, so malformed text cannot stall the loops.
 */
#include "qel/QelCodec.h"

#include <cstring>

#include "qel/QelTextSink.h"

using qel_detail::TextSink;

namespace {

constexpr unsigned int kReplacement = 0xFFFD;

// Windows-1252 characters of the bytes 0x80-0x9F; the five unassigned positions keep the C1 control
// of the same value.
constexpr unsigned short kCp1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }
bool IsSpace(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

// The value of an escape digit: a decimal digit, else the character with bit 5 cleared, minus 55
// ('a'-'f' and 'A'-'F' give 10-15; other characters are not refused and give other values).
int EscapeDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c & ~0x20) - 55;
}

// With an explicit length, zero bytes inside the data are processed like any others; only a
// negative length stops at the first zero.
int ByteLen(const void* src, int len) {
  if (len >= 0) return len;
  return static_cast<int>(std::strlen(static_cast<const char*>(src)));
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' lands here too, which is how padding ends the decoding.
  return -1;
}

// The shared decoder of URL and quoted-printable escapes.
int DecodeEscapes(const void* src, int len, void* dst, int room, unsigned char escape) {
  if (!src) return 0;
  const auto* s = static_cast<const unsigned char*>(src);
  int n = ByteLen(src, len);
  TextSink<unsigned char> out(static_cast<unsigned char*>(dst), room);
  int i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c != escape) {
      out.Put(c);
      ++i;
      continue;
    }
    // Tested before the cut-off check because it needs just one following byte: an escape and a
    // line end closing the input are dropped, not copied.
    if (i + 1 < n && (s[i + 1] == '\r' || s[i + 1] == '\n')) {
      // Soft line break: the escape, the line end and the white space after it vanish.
      i += 2;
      while (i < n && IsSpace(s[i])) ++i;
      continue;
    }
    // For "%4" at the end, '%' is copied here and '4' follows as an ordinary character on the next
    // pass.
    if (i + 2 >= n) {
      // Cut off by the end of the input: kept as it stands, nothing is read beyond it.
      out.Put(c);
      ++i;
      continue;
    }
    // "%4a" gives 4 * 16 + 10 = 74, the letter 'J'.
    out.Put(static_cast<unsigned char>(EscapeDigit(s[i + 1]) * 16 + EscapeDigit(s[i + 2])));
    i += 3;
  }
  return out.Finish();
}

}  // namespace

int QelWcslen(const QelChar16* s) {
  if (!s) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

int QelUtf8Decode(const unsigned char* p, int len, unsigned int* cp) {
  // The defaults serve the malformed cases: a branch that rejects its sequence leaves them alone,
  // so one byte is consumed and decoding resumes at the next. A truncated E2 82 therefore yields
  // U+FFFD, and then 82 is read by itself as U+201A.
  unsigned int code = kReplacement;
  int used = 1;
  if (!p || len <= 0) {
    if (cp) *cp = kReplacement;
    return 0;
  }
  unsigned char a = p[0];
  if (a < 0x80) {
    code = a;
  } else if (a <= 0x9F) {
    // A byte in this range cannot start a UTF-8 sequence, so it is read as Windows-1252: 0x80
    // gives U+20AC.
    code = kCp1252[a - 0x80];
  } else if (a <= 0xC1 || a > 0xF4 || len < 2 || !IsContinuation(p[1])) {
    // U+FFFD, one byte.
  } else if (a <= 0xDF) {
    code = ((a & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    used = 2;
  } else if (a <= 0xEF) {
    // After E0, a second byte below A0 would be an overlong form of a two-byte character.
    // Surrogates such as ED A0 80 do pass and come out as 0xD800; QelUtf8ToUtf16 replaces them
    // itself.
    if (len >= 3 && (a != 0xE0 || p[1] >= 0xA0) && IsContinuation(p[2])) {
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      code = ((a & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      used = 3;
    }
  } else {
    // The limits on the second byte reject overlong forms after F0 and values above 0x10FFFF after
    // F4.
    if (len >= 4 && (a != 0xF0 || p[1] >= 0x90) && (a != 0xF4 || p[1] < 0x90) &&
        IsContinuation(p[2]) && IsContinuation(p[3])) {
      code = ((a & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      used = 4;
    }
  }
  if (cp) *cp = code;
  return used;
}

int QelUtf16Decode(const QelChar16* p, int len, unsigned int* cp) {
  if (!p || len <= 0) {
    if (cp) *cp = kReplacement;
    return 0;
  }
  unsigned int u = p[0];
  if (u >= 0xD800 && u <= 0xDBFF && len >= 2 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp) *cp = 0x10000 + ((u - 0xD800) << 10) + (static_cast<unsigned int>(p[1]) - 0xDC00);
    return 2;
  }
  // A surrogate without its partner is returned unchanged as one unit, not replaced.
  if (cp) *cp = u;
  return 1;
}

// out needs room for up to four bytes; no terminator is written. A lone surrogate gets the
// ordinary three-byte form, so D800 becomes ED A0 80.
int QelUtf8Encode(unsigned char* out, unsigned int cp) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // Must precede the three-byte test, so that the replacement character is encoded by that branch.
  if (cp > 0x10FFFF) cp = kReplacement;
  if (cp <= 0xFFFF) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

int QelUtf16ToUtf8(const QelChar16* src, int len, unsigned char* dst, int room) {
  if (!src) return 0;
  int n = len >= 0 ? len : QelWcslen(src);
  TextSink<unsigned char> out(dst, room);
  unsigned char seq[4];
  int i = 0;
  while (i < n) {
    unsigned int cp;
    i += QelUtf16Decode(src + i, n - i, &cp);
    // seq is filled while the arguments are evaluated, before PutPiece can read it.
    out.PutPiece(seq, QelUtf8Encode(seq, cp));
  }
  return out.Finish();
}

int QelUtf8ToUtf16(const unsigned char* src, int len, QelChar16* dst, int room) {
  if (!src) return 0;
  int n = ByteLen(src, len);
  TextSink<QelChar16> out(dst, room);
  int i = 0;
  while (i < n) {
    unsigned char a = src[i];
    // ASCII maps to itself and skips the decoder.
    if (a < 0x80) {
      out.Put(a);
      ++i;
      continue;
    }
    unsigned int cp;
    i += QelUtf8Decode(src + i, n - i, &cp);
    if (cp > 0xFFFF) {
      // Splits the 20 bits left after the subtraction: 0x1F600 becomes 0xF600, whose upper ten
      // bits give D83D and lower ten DE00.
      cp -= 0x10000;
      QelChar16 pair[2] = {static_cast<QelChar16>(0xD800 + (cp >> 10)),
                           static_cast<QelChar16>(0xDC00 + (cp & 0x3FF))};
      out.PutPiece(pair, 2);
    } else {
      // Keeps an encoded surrogate from entering the UTF-16 output as an unpaired unit.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
      out.Put(static_cast<QelChar16>(cp));
    }
  }
  return out.Finish();
}

int QelEncodeBase64(const void* src, int len, void* dst, int room, int lineLen) {
  if (!src) return 0;
  const auto* s = static_cast<const unsigned char*>(src);
  int n = ByteLen(src, len);
  TextSink<unsigned char> out(static_cast<unsigned char*>(dst), room);
  int onLine = 0;
  int i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned int v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out.Put(kBase64[(v >> 18) & 63]);
    out.Put(kBase64[(v >> 12) & 63]);
    out.Put(kBase64[(v >> 6) & 63]);
    out.Put(kBase64[v & 63]);
    onLine += 4;
    // Breaks fall only between groups of four and only when input remains, so the output never
    // ends in one. With lineLen 76, a break follows every 57 input bytes. QelDecodeBase64 skips
    // the CR, LF and space.
    if (onLine >= lineLen && i + 3 < n) {
      out.Put('\r');
      out.Put('\n');
      out.Put(' ');
      onLine = 0;
    }
  }
  int rest = n - i;
  // One byte fills two symbols, the second padded with zero bits: 'M' (0x4D) gives "TQ==".
  if (rest == 1) {
    unsigned int v = s[i] << 16;
    out.Put(kBase64[(v >> 18) & 63]);
    out.Put(kBase64[(v >> 12) & 63]);
    out.Put('=');
    out.Put('=');
  } else if (rest == 2) {
    unsigned int v = (s[i] << 16) | (s[i + 1] << 8);
    out.Put(kBase64[(v >> 18) & 63]);
    out.Put(kBase64[(v >> 12) & 63]);
    out.Put(kBase64[(v >> 6) & 63]);
    out.Put('=');
  }
  return out.Finish();
}

int QelDecodeBase64(const void* src, int len, void* dst, int room) {
  if (!src) return 0;
  const auto* s = static_cast<const unsigned char*>(src);
  int n = ByteLen(src, len);
  TextSink<unsigned char> out(static_cast<unsigned char*>(dst), room);
  unsigned int group = 0;
  int symbols = 0;
  for (int i = 0; i < n; ++i) {
    if (IsSpace(s[i])) continue;
    int v = Base64Value(s[i]);
    // Padding or any foreign character ends the input without an error; what was decoded so far is
    // kept.
    if (v < 0) break;
    group = (group << 6) | static_cast<unsigned int>(v);
    if (++symbols == 4) {
      out.Put(static_cast<unsigned char>(group >> 16));
      out.Put(static_cast<unsigned char>(group >> 8));
      out.Put(static_cast<unsigned char>(group));
      group = 0;
      symbols = 0;
    }
  }
  // An incomplete group still yields its whole bytes, with or without '=' signs: two symbols carry
  // 12 bits, of which the low 4 are dropped, and three carry 18, of which the low 2 are. "TQ"
  // gives 1232 >> 4 = 77, or 'M'. A single leftover symbol has too few bits for a byte and is
  // ignored.
  if (symbols == 2) {
    out.Put(static_cast<unsigned char>(group >> 4));
  } else if (symbols == 3) {
    out.Put(static_cast<unsigned char>(group >> 10));
    out.Put(static_cast<unsigned char>(group >> 2));
  }
  return out.Finish();
}

int QelEncodeUrlString(const void* src, int len, void* dst, int room) {
  if (!src) return 0;
  const auto* s = static_cast<const unsigned char*>(src);
  int n = ByteLen(src, len);
  TextSink<unsigned char> out(static_cast<unsigned char*>(dst), room);
  for (int i = 0; i < n; ++i) {
    unsigned char c = s[i];
    // Everything but ASCII letters and digits is escaped, so a space becomes %20 and '-' becomes
    // %2D; the output can reach three times the input size.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.Put(c);
    } else {
      unsigned char esc[3] = {'%', static_cast<unsigned char>(kHexUpper[c >> 4]),
                              static_cast<unsigned char>(kHexUpper[c & 15])};
      out.PutPiece(esc, 3);
    }
  }
  return out.Finish();
}

int QelDecodeUrlString(const void* src, int len, void* dst, int room) {
  // '+' is copied as it stands, not turned into a space.
  return DecodeEscapes(src, len, dst, room, '%');
}

int QelEncodeQuotedPrintable(const void* src, int len, void* dst, int room, int lineLen) {
  if (!src) return 0;
  const auto* s = static_cast<const unsigned char*>(src);
  int n = ByteLen(src, len);
  TextSink<unsigned char> out(static_cast<unsigned char*>(dst), room);
  static const unsigned char kSoftBreak[3] = {'=', '\r', '\n'};
  int onLine = 0;
  for (int i = 0; i < n; ++i) {
    unsigned char c = s[i];
    // Spaces and line ends are escaped as well. This matters for the round trip, because
    // DecodeEscapes swallows raw white space after a soft break.
    bool escape = c < '!' || c > '~' || c == '/' || c == ':' || c == ';' || c == '<' || c == '=' ||
                  c == '>' || c == '\\';
    if (escape) {
      unsigned char esc[3] = {'=', static_cast<unsigned char>(kHexUpper[c >> 4]),
                              static_cast<unsigned char>(kHexUpper[c & 15])};
      out.PutPiece(esc, 3);
      onLine += 3;
    } else {
      out.Put(c);
      onLine += 1;
    }
    // Checked after the character is written, so a line can pass lineLen: with 76, an escape begun
    // at 75 ends at 78, and the '=' of the break follows. The break is also written when the last
    // input byte fills the line; decoding removes it.
    if (onLine >= lineLen) {
      out.PutPiece(kSoftBreak, 3);
      onLine = 0;
    }
  }
  return out.Finish();
}

int QelDecodeQuotedPrintable(const void* src, int len, void* dst, int room) {
  return DecodeEscapes(src, len, dst, room, '=');
}

// Both GBK conversions return the error without reading or writing through their pointers.
int QelGbkToUcs(const unsigned char*, int, QelChar16*, int) { return KQelErrNotSupported; }
int QelUcsToGbk(const QelChar16*, int, unsigned char*, int) { return KQelErrNotSupported; }
