// libqel's own formatted-output engine (printf family) and its floating-point routines.
//
// The engine is written here rather than on top of the C library so that the output is the same on
// every platform and can be written straight into a caller's buffer or a descriptor. Its dialect
// differs from C's printf on purpose:
// - sizes: 'h' (16-bit), 'hh' (8-bit), 'll' / 'I64' / 'I' (64-bit), 'I32' (32-bit), 'l' (a long
//   for integer conversions; 16-bit text for c, s and S), 'w' (16-bit text); 'F', 'L', 'N' are
//   accepted and ignored. 'I' before anything but 64, 32, d, i, o, u, x, X is printed as it stands.
// - types: d i u o x X p c C s U S e E f g G. 'p' is 16 upper-case hexadecimal digits. 'C' and 'U'
//   are 16-bit text unless 'h' is given; 'S' takes a pointer to a descriptor (QelDesC8, or with
//   'l'/'w' a QelDesC16). Any other character after '%' and its modifiers makes the call fail (-1).
// - exponents are written with three digits ("1.500000e+000") and rounding is half-up on the
//   decimal digits ("%.0f" of 2.5 is "3"). Infinities and NaN print "inf" / "nan" ("INF" / "NAN"
//   for E and G), with the sign rules of numbers and blank padding.
//
// Room semantics (A: bytes, W: 16-bit units): the result is always the full length of the output.
// Ordinary and fill characters are written one by one while they fit; a sign or "0x" prefix, the
// digits and native text are written whole or not at all; converted text sequence by sequence. A
// terminating zero is written only when the full length is below room. dst null counts only.
// A full length above INT_MAX is reported as -1, as is an invalid format.
#pragma once

#include <cstdarg>

#include "qel/QelCodec.h"

// Work-buffer sizes of the floating-point routines: room for the integer digits of the largest
// double (309), 33 more positions and the terminator.
inline constexpr int KQelCvtBufSize = 352;
inline constexpr int KQelCfltBufSize = 400;

int QelVfprintfA(unsigned char* dst, int room, const unsigned char* fmt, int fmtLen, va_list args);
int QelVfprintfW(QelChar16* dst, int room, const QelChar16* fmt, int fmtLen, va_list args);
int QelVfprintfCountLenA(const unsigned char* fmt, int fmtLen, va_list args);
int QelVfprintfCountLenW(const QelChar16* fmt, int fmtLen, va_list args);

int QelSnprintf(char* dst, int room, const char* fmt, ...);
int QelSwnprintf(QelChar16* dst, int room, const QelChar16* fmt, ...);
int QelSnprintfCountLen(const char* fmt, ...);
int QelSwnprintfCountLen(const QelChar16* fmt, ...);

// The decimal digit string of |value|: n (0..32) digits in e-mode, n digits after the decimal point
// otherwise, rounded half-up on the digit after the last one wanted. *decExp receives the position of
// the decimal point relative to the first digit (1.5 -> 1, 0.05 -> -1, 0 -> 0), *sign 1 for a
// negative value. Up to 33 positions below 1e34 (no rounding when more would be wanted); larger
// values keep all their integer digits. buf needs KQelCvtBufSize chars; returns the digit count.
// Infinities and NaN give no digits.
int QelPrintfCvt(double value, int n, int* decExp, int* sign, char* buf, int eMode);
// The text of value for type e, E, f, g or G with the given precision (0..32), as the engine prints
// it before padding; any other type gives "". buf needs KQelCfltBufSize chars; returns the length.
int QelCfltcvt(double value, char* buf, int type, int precision);
// Adds a decimal point before the exponent letter or at the end, when the text has none.
void QelForcdecpt(char* buf);
// Removes trailing zeros of the fraction, and the point when nothing is left of it; keeps the
// exponent.
void QelCropzeros(char* buf);

class QelDesC8;
class QelDesC16;

namespace qel_detail {
// The content of a descriptor, for the 'S' conversions (defined beside the descriptor classes).
void DescriptorContent(const QelDesC8* d, const unsigned char** data, int* len);
void DescriptorContent(const QelDesC16* d, const QelChar16** data, int* len);
}  // namespace qel_detail
